#include "lib/index_commands.hpp"

#include "index/indexer.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"

namespace kovra::app {

namespace {

json::Json index_status(index::IndexState& state, const std::string& project_path) {
  return index::status_json(state.table().get(project_path));
}

}  // namespace

void register_index_commands(CommandTable& table) {
  table.add(command("index_status", Mode::Sync,
                    params(state<index::IndexState>("state"), arg<std::string>("projectPath")), index_status));
}

}  // namespace kovra::app
