// A scripted phone: runs the steps of a plan (argv[2], JSON) against the
// gateway and prints what each socket received as one JSON object.
//
// Steps: {open, url, origin?}, {send, text}, {count, n} (wait until socket
// `count` holds n messages), {data, tab, holds} (wait until the decoded
// output of tab holds the text), {typed, type, n} (wait until n messages of
// that type arrived), {closed} (wait until the socket closes),
// {binaries, n} (wait until n binary messages arrived), {sleep: ms}. A binary
// message is recorded as its length and its first 12 bytes in hex. `waited`
// holds, for each socket, the milliseconds from the start of its open step
// to the end of its last count step.
import WebSocket from 'ws';

const plan = JSON.parse(process.argv[2]);
const limitMs = plan.limitMs ?? 20000;
const sockets = {};
const out = { received: {}, closed: {}, waited: {}, failed: null };
const openedAt = {};

function waitFor(test) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      if (test()) return resolve();
      if (Date.now() - start > limitMs) return reject(new Error('timed out'));
      setTimeout(tick, 10);
    };
    tick();
  });
}

function output(name, tab) {
  return (out.received[name] ?? [])
    .filter((m) => m.type === 'data' && m.tabId === tab)
    .map((m) => Buffer.from(m.data, 'base64').toString('utf8'))
    .join('');
}

async function run() {
  for (const step of plan.steps) {
    if (step.open) {
      openedAt[step.open] = Date.now();
      const ws = new WebSocket(step.url, step.origin ? { origin: step.origin } : {});
      out.received[step.open] = [];
      sockets[step.open] = ws;
      ws.on('message', (data, binary) => {
        out.received[step.open].push(
          binary ? { binary: data.length, head: data.subarray(0, 12).toString('hex') } : JSON.parse(data.toString()),
        );
      });
      ws.on('close', (code) => (out.closed[step.open] = code));
      ws.on('error', () => (out.closed[step.open] ??= -1));
      await new Promise((resolve) => {
        ws.on('open', resolve);
        ws.on('close', resolve);
        ws.on('error', resolve);
      });
    } else if (step.send) {
      sockets[step.send].send(typeof step.text === 'string' ? step.text : JSON.stringify(step.text));
    } else if (step.count) {
      await waitFor(() => out.received[step.count].length >= step.n || out.closed[step.count] !== undefined);
      out.waited[step.count] = Date.now() - openedAt[step.count];
    } else if (step.typed) {
      await waitFor(() => out.received[step.typed].filter((m) => m.type === step.type).length >= step.n);
    } else if (step.binaries) {
      await waitFor(() => out.received[step.binaries].filter((m) => m.binary !== undefined).length >= step.n);
    } else if (step.data) {
      await waitFor(() => output(step.data, step.tab).includes(step.holds));
    } else if (step.closed) {
      await waitFor(() => out.closed[step.closed] !== undefined);
    } else if (step.sleep) {
      await new Promise((r) => setTimeout(r, step.sleep));
    }
  }
}

try {
  await run();
} catch (e) {
  out.failed = String(e.message ?? e);
}
for (const ws of Object.values(sockets)) ws.terminate();
process.stdout.write(JSON.stringify(out));
