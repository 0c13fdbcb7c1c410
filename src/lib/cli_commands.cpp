#include "lib/app_state.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "runtime/cli.hpp"

namespace kovra::app {

namespace {

namespace cli = runtime::cli;

std::string agy_path_of(AppState& state) {
  return state.with_config([](const Config& c) { return c.settings.agyPath; });
}

}  // namespace

void register_cli_commands(CommandTable& table) {
  table.add(command("agy_path_info", Mode::Sync, params(state<AppState>("state")),
                    [](AppState& s) { return cli::describe_agy_path(agy_path_of(s)); }));
  table.add(command("agy_path_test", Mode::Async, params(state<AppState>("state")),
                    [](AppState& s) { return cli::run_agy(agy_path_of(s), {"--version"}); }));
  table.add(command("agy_env_conflicts", Mode::Sync, params(), [] { return cli::agy_env_conflicts(); }));
  table.add(command("cli_set_path", Mode::Sync, params(arg<std::string>("id"), arg<std::string>("path")),
                    [](const std::string& id, const std::string& path) {
                      return cli::set_engine_path(cli::engine_overrides_file(), id, path);
                    }));
  table.add(command("cli_engines", Mode::Async, params(state<AppState>("state")), [](AppState& s) {
    std::string agy_path = agy_path_of(s);
    return cli::list_engines(agy_path, cli::engine_overrides_file());
  }));
}

}  // namespace kovra::app
