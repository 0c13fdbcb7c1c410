// The MCP server commands: list, save, delete and switch off entries.
#pragma once

namespace kovra::app {

class CommandTable;

void register_mcp_commands(CommandTable& table);

}  // namespace kovra::app
