/*
 * Prepares everything a terminal session needs before its process starts: program, arguments,
 * folder, environment and, for agy, a private settings file. `build_agy_launch` works in a fixed
 * order, because the expert preset replaces the arguments that later steps inspect and the
 * generation number goes into the file name, the status-line command and the environment.
 * `build_external_launch` is the short route for the other engines, with no settings file, gateway
 * or token. A process-wide map from generation to tab lets a status-line message be traced back to
 * its tab; `end_launch_files` removes both the map entry and the file when the session ends.
 */
#include "pty/launch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "core/text.hpp"
#include "git/worktree.hpp"
#include "platform/dynlib.hpp"
#include "platform/dirs.hpp"
#include "platform/private_file.hpp"
#include "pty/session.hpp"
#include "runtime/cli.hpp"

namespace kovra::pty {

namespace fs = std::filesystem;

namespace {

// A supplied source of generations takes precedence over the shared counter.
std::uint64_t take_generation(const LaunchServices& sv) {
  return sv.take_generation ? sv.take_generation() : next_generation();
}

// The full argument reads "--kovra-expert=<id>:<revision>" and is consumed by `apply_expert`; it
// is not passed on to agy.
constexpr std::string_view kExpertPrefix = "--kovra-expert=";
constexpr std::string_view kSettingsFolder = "session-settings";
constexpr std::string_view kPreferredSearchModel = "codex/gpt-6.2-sol";
constexpr std::string_view kTerm = "xterm-256color";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }


// Where the model argument sits: its index, whether it is the "--model=" form,
// and its value (none for a trailing "--model").
struct ModelArg {
  std::size_t index = 0;
  bool inline_form = false;
  std::optional<std::string> value;
};

// The first match wins and later ones are ignored. {"-p", "--model", "x"} gives index 1 and value
// "x"; "--model=x" gives the inline form, its value starting after the 8 characters of "--model=".
std::optional<ModelArg> find_model_arg(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model") {
      ModelArg m{i, false, std::nullopt};
      if (i + 1 < args.size()) m.value = args[i + 1];
      return m;
    }
    if (starts_with(args[i], "--model=")) return ModelArg{i, true, args[i].substr(8)};
  }
  return std::nullopt;
}

// Puts the gateway model id into the copied arguments.
void put_model(std::vector<std::string>& args, const std::optional<ModelArg>& model, const std::string& id) {
  // The index comes from `find_model_arg`, so `args` must not have changed since that call. With
  // {"--model", "x"} the index is 0 and the id replaces element 1.
  if (!model) {
    args.push_back("--model");
    args.push_back(id);
  } else if (model->inline_form) {
    args[model->index] = "--model=" + id;
  } else if (model->value) {
    args[model->index + 1] = id;
  } else {
    // A trailing "--model" had no value, so the appended id becomes its value.
    args.push_back(id);
  }
}

// When the caller brings settings of its own, no session file is written and the gateway is not
// used, since its model configuration would have to go into that file.
bool user_settings_given(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& a) { return a == "--settings" || starts_with(a, "--settings="); });
}

// The status-line mapping: generation -> (sanitised tab, real tab).
struct StatusTabs {
  // Guards `by_gen`, which launches, lookups and session ends may touch from different threads.
  std::mutex mu;
  std::map<std::uint64_t, std::pair<std::string, std::string>> by_gen;
};

StatusTabs& status_tabs() {
  // Initialised once on first use, even when several threads arrive together.
  static StatusTabs tabs;
  return tabs;
}

void remember_status_line_tab(std::string_view tab_id, std::uint64_t pty_gen) {
  auto& tabs = status_tabs();
  std::lock_guard lock(tabs.mu);
  // The real id is stored because sanitising cannot be undone: "a.b" and "a/b" both become "a_b".
  tabs.by_gen[pty_gen] = {sanitize_tab_id(tab_id), std::string(tab_id)};
}

// The expert step: the arguments and working folder that replace the given ones.
struct ExpertLaunch {
  std::vector<std::string> args;
  std::string cwd;
  bool strict = false;
};

// An empty optional means no expert was asked for and the request stands as it is. A failure stops
// the launch, so a bad or outdated preset does not fall back to an ordinary session.
Result<std::optional<ExpertLaunch>> apply_expert(const AgyLaunchRequest& req, const LaunchServices& sv) {
  auto it = std::ranges::find_if(req.args, [](const std::string& a) { return starts_with(a, kExpertPrefix); });
  if (it == req.args.end()) return std::optional<ExpertLaunch>{};
  // The preset supplies the whole argument list, so its marker must be the only argument.
  if (req.account_login || req.args.size() > 1) return fail("专家不能与其他启动参数混用");
  std::string_view rest = std::string_view(*it).substr(kExpertPrefix.size());
  // Splits at the first colon: "a:b:c" gives id "a" and revision "b:c", so an id cannot contain a
  // colon.
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return fail("专家标识无效");
  std::string_view id = rest.substr(0, colon);
  std::string_view revision = rest.substr(colon + 1);
  if (!sv.find_expert) return fail("专家不存在或已删除，请重新选择");
  auto expert = sv.find_expert(req.cwd, id);
  if (!expert) return fail(expert.error());
  // The revision is the one the user selected; a mismatch means the expert's contents changed
  // since then.
  if (expert->revision != revision) return fail("专家已更新，请重新选择");

  ExpertLaunch out;
  // "plan" becomes an argument, while "strict" travels as a flag into the settings file. Other
  // permission values add neither.
  if (expert->permission == "plan") out.args.insert(out.args.end(), {"--mode", "plan"});
  if (!expert->model.empty()) out.args.insert(out.args.end(), {"--model", expert->model});
  out.args.insert(out.args.end(), {"--prompt-interactive", expert->instruction});
  out.strict = expert->permission == "strict";
  out.cwd = expert->working_dir;
  return std::optional<ExpertLaunch>(std::move(out));
}

// Routing of a session through the gateway: the gateway model id and the models.
struct Routing {
  std::string model_id;
  std::vector<tarvik::TarvikModel> models;
};

// Decides between three outcomes: a routing, no routing (an empty optional), or failure. A failed
// model list is an error only if the wanted model has the gateway prefix; for other names the
// session starts without the gateway.
Result<std::optional<Routing>> decide_routing(const GatewayChoice& gateway, const std::optional<ModelArg>& model_arg,
                                              const LaunchServices& sv) {
  // A model named in the arguments wins over the gateway's configured one; a trailing "--model"
  // without a value falls back to the latter.
  std::string candidate = model_arg && model_arg->value ? *model_arg->value : gateway.model;
  auto models = sv.list_models ? sv.list_models(gateway.base_url)
                               : Result<std::vector<tarvik::TarvikModel>>(fail("无法读取 Tarvik 模型清单"));
  if (!models) {
    if (starts_with(core::trim_unicode_space(candidate), tarvik::kModelPrefix)) return fail(models.error());
    return std::optional<Routing>{};
  }
  std::optional<std::string> id = sv.resolve_model ? sv.resolve_model(candidate, *models) : std::nullopt;
  if (!id) return std::optional<Routing>{};
  return std::optional<Routing>(Routing{std::move(*id), std::move(*models)});
}

// Writes the settings file; nothing when the folder, the executable path or
// the write fails.
std::optional<fs::path> write_settings_file(const AgyLaunchRequest& req, std::uint64_t gen,
                                            const std::optional<Routing>& routing, const LaunchServices& sv,
                                            bool strict) {
  auto dir = session_settings_dir();
  if (!dir) return std::nullopt;
  std::optional<std::string> status;
  // Port 0 means there is no hook listener, so the file gets no status line and the executable
  // path is not needed.
  if (req.hook_port != 0) {
    auto exe = platform::executable_path();
    if (!exe) return std::nullopt;
    status = status_line_command(*exe, req.hook_port, req.tab_id, gen);
  }
  // Stays empty without routing. With routing it is set even if no service builds the
  // configuration, and it is this presence that makes `settings_file_json` name the provider.
  std::optional<json::Json> custom;
  if (routing)
    custom = sv.custom_models_config ? sv.custom_models_config(routing->models) : json::Json::object();
  fs::path file = settings_file_path(*dir, req.tab_id, gen);
  if (!platform::write_new_private_file(file, settings_file_json(req.color_scheme, status, custom, strict)))
    return std::nullopt;
  return file;
}

}  // namespace

// --- agy --------------------------------------------------------------------

Result<Launch> build_agy_launch(const AgyLaunchRequest& req, const LaunchServices& sv) {
  // 1. Expert preset.
  auto expert = KOVRA_TRY(apply_expert(req, sv));
  // Later steps read these copies and not the request, so a model from the expert preset takes
  // part in the routing like one typed by the user.
  std::vector<std::string> args = expert ? expert->args : req.args;
  std::string cwd = expert ? expert->cwd : req.cwd;
  const bool strict = expert && expert->strict;

  // 2. Generation.
  Launch launch;
  launch.pty_gen = take_generation(sv);

  // 3. Program and its leading arguments.
  runtime::cli::AgyCommand agy = runtime::cli::resolve_agy_path(req.agy_path);

  // 4-6. User settings, model argument, routing.
  const bool user_settings = user_settings_given(args);
  // Its index stays valid because `args` is left untouched until `put_model` runs in step 9.
  const std::optional<ModelArg> model_arg = find_model_arg(args);
  std::optional<Routing> routing;
  // An account login must talk to the real service, so it is not routed even when the gateway is
  // on.
  if (!user_settings && req.gateway && !req.account_login) {
    routing = KOVRA_TRY(decide_routing(*req.gateway, model_arg, sv));
  }

  // 7. Search proxy.
  if (routing) {
    std::string search_model = search_model_of(routing->models);
    // Dereferencing the gateway is valid here, since a routing exists only when the request
    // carried one.
    launch.search_proxy = sv.start_proxy ? sv.start_proxy(req.gateway->base_url, std::move(search_model))
                                         : start_search_proxy(req.gateway->base_url, std::move(search_model));
  }

  // 8. Session settings file.
  if (!req.account_login && !user_settings) {
    launch.settings_file = write_settings_file(req, launch.pty_gen, routing, sv, strict);
    // Strict approval exists only in the file, so starting without it would drop the restriction.
    // For other sessions a failed write is tolerated and the launch goes on without --settings.
    if (!launch.settings_file && strict) return fail("无法应用专家逐项审批配置");
    // The entry is needed only when the file contains a status-line command, which requires a hook
    // port.
    if (launch.settings_file && req.hook_port != 0) remember_status_line_tab(req.tab_id, launch.pty_gen);
  }

  // 9. Arguments.
  std::vector<std::string> argv = agy.args;
  // The file's arguments go after the program's own leading ones and before the user's.
  if (launch.settings_file) {
    argv.push_back("--settings");
    argv.push_back(launch.settings_file->string());
  }
  launch.resume_id = resume_id_of(args);
  if (routing) put_model(args, model_arg, routing->model_id);
  argv.insert(argv.end(), args.begin(), args.end());

  // 10. Environment.
  platform::Environment env = sv.base_env ? *sv.base_env : platform::current_environment();
  // One token goes both to the child's environment and into the Launch, so that the two sides can
  // be matched.
  const std::string token = new_engineering_token();
  platform::environment_set(env, "TERM", kTerm);
  platform::environment_set(env, "KOVRA_TAB_ID", req.tab_id);
  platform::environment_set(env, "KOVRA_PTY_GEN", std::to_string(launch.pty_gen));
  if (req.hook_port != 0) {
    platform::environment_set(env, "KOVRA_HOOK_PORT", std::to_string(req.hook_port));
    platform::environment_set(env, "KOVRA_MCP_POOL_TOKEN", sv.mcp_pool_token);
  }
  platform::environment_set(env, "KOVRA_ENGINEERING_HOOK_TOKEN", token);
  // The child talks to the search proxy if one was started, otherwise directly to the gateway; the
  // token is the gateway's in both cases.
  if (routing) {
    platform::environment_set(env, "GEMINI_API_KEY", req.gateway->token);
    platform::environment_set(env, "GOOGLE_GEMINI_BASE_URL",
                              launch.search_proxy ? launch.search_proxy->address() : req.gateway->base_url);
  }
  // The environment is normally inherited from this process. A key or address left in it could
  // override the account being logged in.
  if (req.account_login) {
    for (std::string_view name : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"})
      platform::environment_unset(env, name);
  }

  // 11. What the start takes.
  launch.tab_id = req.tab_id;
  launch.cwd = cwd;
  launch.cols = req.cols;
  launch.rows = req.rows;
  // Moves `argv` and `env` away, so nothing below may use them.
  launch.command = PtyCommand{agy.program, std::move(argv), fs::path(cwd), std::move(env)};
  launch.local_agy = true;
  launch.account_login = req.account_login;
  launch.engineering_token = token;
  launch.engine_label = "agy";
  return launch;
}

// --- Claude Code and Codex --------------------------------------------------

Result<Launch> build_external_launch(std::string_view tab_id, std::string_view cwd, std::uint16_t cols,
                                     std::uint16_t rows, std::string_view engine, const LaunchServices& sv) {
  // An unknown engine is refused before any path lookup, and the label doubles as the display
  // name.
  std::string label;
  if (engine == "claude")
    label = "Claude Code";
  else if (engine == "codex")
    label = "Codex";
  else
    return fail(fmt::format("不支持的外部执行引擎：{}", engine));

  fs::path exe = KOVRA_TRY(runtime::cli::engine_path(engine));
  runtime::cli::LaunchCommand cmd = runtime::cli::command_for_path(exe);

  platform::Environment env = sv.base_env ? *sv.base_env : platform::current_environment();
  platform::environment_set(env, "TERM", kTerm);
  if (engine == "claude") platform::environment_set(env, "DISABLE_AUTOUPDATER", "1");

  Launch launch;
  // Taken only after the engine was found, so a failed lookup uses up no generation.
  launch.pty_gen = take_generation(sv);
  launch.tab_id = std::string(tab_id);
  launch.cwd = std::string(cwd);
  launch.cols = cols;
  launch.rows = rows;
  launch.command = PtyCommand{std::move(cmd.program), std::move(cmd.args), fs::path(std::string(cwd)), std::move(env)};
  launch.engine_label = std::move(label);
  return launch;
}

// --- settings file ----------------------------------------------------------

std::string sanitize_tab_id(std::string_view tab_id) {
  // Works byte by byte, so the length is kept: "a/b.1" becomes "a_b_1", and a character of three
  // UTF-8 bytes becomes three underscores. The result has no separator, space or quote, which the
  // file name and the unquoted command argument rely on.
  std::string out(tab_id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

Result<fs::path> session_settings_dir() {
  fs::path base = KOVRA_TRY(platform::private_temp_dir());
  return platform::ensure_private_subdir(base, kSettingsFolder);
}

fs::path settings_file_path(const fs::path& dir, std::string_view tab_id, std::uint64_t pty_gen) {
  // Tab "a/b" with generation 7 gives "a_b-7.json". The generation keeps apart successive sessions
  // of one tab, and tabs whose sanitised ids coincide.
  return dir / fmt::format("{}-{}.json", sanitize_tab_id(tab_id), pty_gen);
}

std::string settings_file_json(std::string_view color_scheme, const std::optional<std::string>& status_command,
                               const std::optional<json::Json>& custom_models, bool strict) {
  // Members are inserted in ascending byte order; the JSON keeps that order.
  json::Json out = json::Json::object();
  // Any value other than "light", including an empty one, selects the dark scheme.
  out["colorScheme"] = color_scheme == "light" ? "light" : "dark";
  if (custom_models) {
    // An empty object still counts as present here and sets the provider as well.
    out["customModelsConfig"] = *custom_models;
    out["modelProvider"] = "gemini";
  }
  if (status_command) {
    json::Json line = json::Json::object();
    line["command"] = *status_command;
    line["enabled"] = true;
    line["stack_with_default"] = true;
    line["type"] = "command";
    out["statusLine"] = std::move(line);
  }
  if (strict) out["toolPermission"] = "strict";
  return json::dump_compact(out);
}

std::string status_line_command(const fs::path& exe, std::uint16_t hook_port, std::string_view tab_id,
                                std::uint64_t pty_gen) {
  // Only the executable path is quoted, as it may contain spaces; the tab id has been reduced to
  // plain characters and the rest are numbers.
  return fmt::format("{} --statusline-relay --port {} --tab {} --gen {}", core::shell_quote(exe.string()), hook_port,
                     sanitize_tab_id(tab_id), pty_gen);
}

void remove_settings_file(const fs::path& file) {
  // The error code overload does not throw, and a file that is already gone is no error, so
  // removing twice does no harm.
  std::error_code ec;
  fs::remove(file, ec);
}

// --- status-line tabs -------------------------------------------------------

std::optional<std::string> status_line_tab(std::string_view sanitised_tab, std::uint64_t pty_gen) {
  auto& tabs = status_tabs();
  std::lock_guard lock(tabs.mu);
  auto it = tabs.by_gen.find(pty_gen);
  // Both parts must match. An ended session, or a message that pairs a generation with the wrong
  // tab, gets nothing.
  if (it == tabs.by_gen.end() || it->second.first != sanitised_tab) return std::nullopt;
  return it->second.second;
}

void forget_status_line_tab(std::uint64_t pty_gen) {
  auto& tabs = status_tabs();
  std::lock_guard lock(tabs.mu);
  tabs.by_gen.erase(pty_gen);
}

void end_launch_files(const std::optional<fs::path>& settings_file, std::uint64_t pty_gen,
                      const std::optional<fs::path>& keep) {
  // A file equal to `keep` stays on disk, but the tab mapping is dropped in either case.
  if (settings_file && !(keep && *keep == *settings_file)) remove_settings_file(*settings_file);
  forget_status_line_tab(pty_gen);
}

// --- small pieces -----------------------------------------------------------

std::optional<std::string> resume_id_of(const std::vector<std::string>& args) {
  // The first usable form wins. A "--resume" in last place has no id and is passed over, while
  // "--resume=" with nothing after its 9 characters yields an empty id, not a missing one.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--resume" && i + 1 < args.size()) return args[i + 1];
    if (starts_with(args[i], "--resume=")) return args[i].substr(9);
  }
  return std::nullopt;
}

std::string search_model_of(const std::vector<tarvik::TarvikModel>& models) {
  // Also protects the front() call below, which needs at least one model.
  if (models.empty()) return {};
  auto it = std::ranges::find_if(models, [](const tarvik::TarvikModel& m) { return m.id == kPreferredSearchModel; });
  // Prefers the named model and otherwise takes the first in the list. The view points into
  // `models`; the loop below strips the prefix as often as it repeats, and only the return makes a
  // copy.
  std::string_view id = it != models.end() ? std::string_view(it->id) : std::string_view(models.front().id);
  while (starts_with(id, tarvik::kModelPrefix)) id.remove_prefix(tarvik::kModelPrefix.size());
  return std::string(id);
}

std::string new_engineering_token() {
  // A generator object must not be used by two threads at once, so each thread has its own, seeded
  // once and then reused.
  static thread_local boost::uuids::random_generator gen;
  boost::uuids::uuid u = gen();
  std::string out;
  out.reserve(32);
  // Two digits per byte, leading zero included, turn the 16 bytes into exactly 32 characters
  // without dashes.
  for (std::uint8_t b : u) out += fmt::format("{:02x}", b);
  return out;
}

std::string project_dir_error(std::string_view resolver_error) {
  return fmt::format("项目目录不可用：{}", resolver_error);
}

std::string session_dir_error(std::string_view resolver_error) {
  return fmt::format("会话工作目录不可用：{}", resolver_error);
}

// `folder` must already be canonical, because only the listed paths are resolved here.
bool worktree_list_contains(std::string_view porcelain, const fs::path& folder) {
  for (const git::WorktreeInfo& worktree : git::parse_worktree_porcelain(porcelain)) {
    std::error_code ec;
    // Resolving removes symbolic links and dot segments before the comparison. A listed worktree
    // whose folder no longer exists sets `ec` and is skipped.
    fs::path resolved = fs::canonical(fs::path(worktree.path), ec);
    if (!ec && resolved == folder) return true;
  }
  return false;
}

}  // namespace kovra::pty
