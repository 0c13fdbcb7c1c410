#include <fmt/format.h>

#include "app/app_state.hpp"
#include "codex/delegation.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "prompt_opt.hpp"
#include "pty/session.hpp"
#include "runtime/cli.hpp"
#include "tarvik.hpp"

namespace kovra::app {

namespace {

namespace cli = runtime::cli;

std::string agy_path_of(AppState& state) {
  return state.with_config([](const Config& c) { return c.settings.agyPath; });
}

// The optimiser's settings, copied under the configuration lock.
Result<std::string> optimize_prompt(AppState& state, const prompt_opt::OptimizeReq& req) {
  struct Copied {
    std::string model, agy_path, token;
    std::optional<std::string> gateway;
  };
  const Copied c = state.with_config([](const Config& config) {
    const Settings& s = config.settings;
    return Copied{s.promptOptimizerModel, s.agyPath, s.tarvik.token,
                  s.tarvik.enabled ? std::optional(tarvik::base_url(s.tarvik.baseUrl)) : std::nullopt};
  });
  return prompt_opt::optimize(req, c.model, c.agy_path, c.gateway, c.token);
}

// Refused while a terminal session may hold the executable open.
Result<std::string> agy_update(pty::PtyState& sessions, AppState& state) {
  if (const std::size_t n = pty::session_count(*sessions.tables.sessions); n != 0)
    return fail(fmt::format("仍有 {} 个会话在运行，请先关闭所有终端标签再执行更新（agy 可执行文件被占用时无法替换）", n));
  std::string out = KOVRA_TRY(cli::run_agy(agy_path_of(state), {"update"}));
  return out.empty() ? std::string("更新完成") : out;
}

}  // namespace

void register_cli_commands(CommandTable& table) {
  table.add(command("agy_path_info", Mode::Sync, params(state<AppState>("state")),
                    [](AppState& s) { return cli::describe_agy_path(agy_path_of(s)); }));
  table.add(command("agy_path_test", Mode::Async, params(state<AppState>("state")),
                    [](AppState& s) { return cli::run_agy(agy_path_of(s), {"--version"}); }));
  table.add(command("agy_update", Mode::Async, params(state<pty::PtyState>("sessions"), state<AppState>("state")),
                    agy_update));
  table.add(command("agy_env_conflicts", Mode::Sync, params(), [] { return cli::agy_env_conflicts(); }));
  table.add(command("cli_set_path", Mode::Sync, params(arg<std::string>("id"), arg<std::string>("path")),
                    [](const std::string& id, const std::string& path) {
                      return cli::set_engine_path(cli::engine_overrides_file(), id, path);
                    }));
  table.add(command("cli_engines", Mode::Async, params(state<AppState>("state")), [](AppState& s) {
    std::string agy_path = agy_path_of(s);
    return cli::list_engines(agy_path, cli::engine_overrides_file());
  }));
  table.add(command("optimize_prompt", Mode::Async,
                    params(state<AppState>("state"), arg<prompt_opt::OptimizeReq>("req")), optimize_prompt));
  table.add(command("prepare_agy_delegation", Mode::Sync,
                    params(state<codex::CodexRuns>("state"), arg<std::string>("tabId"), arg<codex::CodingTask>("task")),
                    [](codex::CodexRuns& runs, const std::string& tab, const codex::CodingTask& task) {
                      return runs.prepare(tab, task);
                    }));
  table.add(command("finish_agy_delegation", Mode::Sync,
                    params(state<codex::CodexRuns>("state"), arg<std::string>("tabId"), arg<std::string>("draftId"),
                           arg<bool>("submitted")),
                    [](codex::CodexRuns& runs, const std::string& tab, const std::string& id, bool submitted) {
                      return runs.finish(tab, id, submitted);
                    }));
}

}  // namespace kovra::app
