// Drives an MCP server over stdio with the SDK's own client. The plan comes
// as JSON in argv[2]: {command, args, env, calls: [{name, arguments}]}; the
// outcome goes to standard output as one JSON object.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const plan = JSON.parse(process.argv[2]);
// The transport passes only a few variables on by default: the plan names
// every one the server needs (HOME and the XDG folders among them).
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: plan.env,
  stderr: 'inherit',
});
const client = new Client({ name: 'kovra-mcp-test', version: '1.0.0' });
await client.connect(transport);

const out = {
  serverInfo: client.getServerVersion(),
  instructions: client.getInstructions(),
  capabilities: client.getServerCapabilities(),
  tools: (await client.listTools()).tools,
  ping: await client.ping(),
  calls: [],
};
for (const call of plan.calls) {
  try {
    const result = await client.callTool({ name: call.name, arguments: call.arguments });
    out.calls.push({ name: call.name, result });
  } catch (e) {
    out.calls.push({ name: call.name, error: { code: e.code, message: e.message } });
  }
}
await client.close();
process.stdout.write(JSON.stringify(out));
