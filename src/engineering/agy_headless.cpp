#include "engineering/agy_headless.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "account_switch/identity.hpp"
#include "app/app.hpp"
#include "app/app_state.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "engineering/checks.hpp"
#include "platform/process.hpp"
#include "runtime/cli.hpp"
#include "runtime/worker.hpp"

namespace kovra::engineering::agy_headless {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBriefLimit = 28000;
constexpr std::size_t kAnswerCap = 4194304;

bool has_prefix(std::string_view model) {
  return core::trim_unicode_space(model).starts_with(tarvik::kModelPrefix);
}

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(core::trim_unicode_space(*text)) : std::string();
}

// The last `cap` bytes of a file, starting at a character boundary.
Result<std::string> read_answer_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail("无法读取 agy 输出：" + system_error_text(errno ? errno : ENOENT));
  const std::streamoff size = in.tellg();
  const std::streamoff from = size > static_cast<std::streamoff>(kAnswerCap) ? size - kAnswerCap : 0;
  in.seekg(from);
  std::string bytes(static_cast<std::size_t>(size - from), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!in && !in.eof()) return fail("无法读取 agy 输出：" + system_error_text(EIO));
  std::size_t skip = 0;
  if (from > 0)
    while (skip < bytes.size() && skip < 3 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
  bytes.erase(0, skip);
  if (!core::is_valid_utf8(bytes)) return fail("无法读取 agy 输出：stream did not contain valid UTF-8");
  return bytes;
}

// The task folder's forms in the permission rules, each once.
std::vector<std::string> folder_forms(const fs::path& folder) {
  std::vector<std::string> forms;
  auto add = [&](std::string text) {
    if (text.starts_with("\\\\?\\") && text.size() > 6 && std::isalpha(static_cast<unsigned char>(text[4])) &&
        text[5] == ':' && text[6] == '\\')
      text.erase(0, 4);
    std::string slashed = text;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (auto& form : {text, slashed})
      if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
  };
  add(folder.string());
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (!ec) add(canonical.string());
  return forms;
}

}  // namespace

RunSettings snapshot_settings(app::App& app) {
  RunSettings s;
  s.app = &app;
  std::string agy_path;
  if (auto* state = app.try_state<app::AppState>()) {
    state->with_config([&](app::Config& c) {
      if (c.settings.tarvik.enabled)
        s.gateway = GatewaySettings{tarvik::base_url(c.settings.tarvik.baseUrl), c.settings.tarvik.model,
                                    c.settings.tarvik.token};
      agy_path = c.settings.agyPath;
    });
  }
  auto agy = runtime::cli::resolve_agy_path(agy_path);
  s.agy_program = agy.program;
  s.agy_args = agy.args;
  s.list_models = [](std::string_view base) { return tarvik::list_models(base); };
  s.run_guard = [&app] { return account_switch::agy_run_guard(&app); };
  return s;
}

std::string normalize_model_name(std::string_view name) {
  std::string_view t = core::trim_unicode_space(name);
  if (t.ends_with(")")) {
    if (auto open = t.rfind('('); open != std::string_view::npos) t = core::trim_unicode_space(t.substr(0, open));
  }
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<ModelChoice> check_gateway_models(const RunSettings& settings, const std::optional<std::string>& model,
                                         const std::optional<std::string>& session_model) {
  const std::string m = trimmed(model);
  // 1. No gateway.
  if (!settings.gateway) {
    if (m.empty()) return ModelChoice{};
    if (has_prefix(m)) return fail("所选模型来自 Tarvik，但设置里没有启用 Tarvik");
    return ModelChoice{{}, m, false};
  }
  // 2. The list.
  auto listed = settings.list_models ? settings.list_models(settings.gateway->base_url)
                                     : tarvik::list_models(settings.gateway->base_url);
  if (!listed) {
    if (m.empty() || has_prefix(m)) return fail(fmt::format("Tarvik 网关不可用：{}", listed.error()));
    return ModelChoice{{}, m, false};
  }
  const auto& list = *listed;
  // 3. The candidate.
  std::string candidate = m;
  if (candidate.empty() && session_model) {
    const std::string s = normalize_model_name(*session_model);
    if (!s.empty())
      for (const auto& entry : list)
        if (normalize_model_name(entry.id) == s || normalize_model_name(tarvik::qualify_model_id(entry.id)) == s ||
            normalize_model_name(entry.display_name.empty() ? entry.id : entry.display_name) == s) {
          candidate = tarvik::qualify_model_id(entry.id);
          break;
        }
  }
  if (candidate.empty()) candidate = std::string(core::trim_unicode_space(settings.gateway->model));
  // 4 to 8.
  if (auto resolved = tarvik::resolve_model(candidate, list)) return ModelChoice{list, *resolved, true};
  if (!m.empty()) return ModelChoice{{}, m, false};
  if (!candidate.empty())
    return fail(fmt::format("设置里的 Tarvik 默认模型“{}”不在网关清单中，请在设置里重新选择", candidate));
  if (!list.empty()) return ModelChoice{list, tarvik::qualify_model_id(list.front().id), true};
  return fail("Tarvik 模型清单为空，请在设置里检查网关与密钥");
}

std::string write_settings(const AgyTask& task, const ModelChoice& choice) {
  json::Json s = json::Json::object();
  if (choice.through_gateway) {
    s["customModelsConfig"] = tarvik::custom_models_config(choice.models);
    s["modelProvider"] = "gemini";
  }
  json::Json permissions = json::Json::object();
  if (task.read_only) {
    permissions["deny"] = json::Json::array({"write_file(*)", "edit_file(*)"});
  } else {
    json::Json allow = json::Json::array();
    for (const auto& p : folder_forms(task.task_folder))
      for (const char* tool : {"write_file", "edit_file"}) {
        allow.push_back(fmt::format("{}({}/**)", tool, p));
        allow.push_back(fmt::format("{}({})", tool, p));
      }
    permissions["allow"] = std::move(allow);
  }
  s["permissions"] = std::move(permissions);
  return json::dump_compact(s);
}

Result<AgyResult> parse_agy_output(std::string_view text) {
  const std::string_view t = core::trim_unicode_space(text);
  auto node = json::parse(t);
  if (!node) {
    std::optional<json::Node> found;
    std::string_view rest = t;
    while (!rest.empty() && !found) {
      std::size_t start = rest.rfind('\n');
      std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
      rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start);
      line = core::trim_unicode_space(line);
      if (!line.starts_with("{")) continue;
      auto parsed = json::parse(line);
      if (!parsed) break;
      found = std::move(*parsed);
    }
    if (!found) return fail(fmt::format("agy 输出无法解析：{}", core::first_chars(t, 200)));
    node = std::move(*found);
  }
  const json::Json v = json::to_json(*node);
  AgyResult r;
  if (!v.is_object()) return r;
  if (auto it = v.find("status"); it != v.end() && it->is_string()) r.status = it->get<std::string>();
  if (auto it = v.find("response"); it != v.end() && it->is_string()) r.response = it->get<std::string>();
  if (auto it = v.find("denied_actions"); it != v.end() && it->is_array())
    for (const auto& d : *it)
      if (d.is_object() && d.contains("action") && d["action"].is_string()) {
        auto action = d["action"].get<std::string>();
        if (std::find(r.denied_actions.begin(), r.denied_actions.end(), action) == r.denied_actions.end())
          r.denied_actions.push_back(std::move(action));
      }
  if (auto it = v.find("structured_output"); it != v.end() && !it->is_null()) r.structured_output = *it;
  return r;
}

Result<std::string> build_search_path() {
  const auto path = platform::environment_get(platform::current_environment(), "PATH");
  std::string out;
  if (!path) return out;
  std::size_t from = 0;
  while (from <= path->size()) {
    std::size_t colon = path->find(':', from);
    if (colon == std::string::npos) colon = path->size();
    std::string_view entry = std::string_view(*path).substr(from, colon - from);
    if (entry.starts_with("/")) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    from = colon + 1;
  }
  return out;
}

std::string denied_actions_text(const std::vector<std::string>& actions) {
  return fmt::format("agy 拒绝了以下动作：{}", fmt::join(actions, "、"));
}

Result<AgyResult> run_agy(const AgyTask& task, const RunSettings& settings, const std::atomic<bool>& cancel) {
  // 1 to 3. What cannot be handed to agy safely.
  if (core::iequals_ascii(settings.agy_program, "cmd.exe"))
    return fail(
        "agy 当前以 .cmd 垫片方式启动，任务书无法安全传递。请在设置中把 agy 路径指向其原生可执行文件（agy.exe）");
  // Every form of the folder goes into a rule, so every form is checked.
  const auto forms = folder_forms(task.task_folder);
  const std::string folder = forms.empty() ? task.task_folder.string() : forms.front();
  for (const auto& form : forms)
    if (form.find_first_of("()*?[]{}") != std::string::npos)
      return fail("任务目录路径含有括号或通配符，无法写入权限规则。请把项目放到不含这些字符的目录");
  if (core::char_count(task.brief) > kBriefLimit)
    return fail("任务书超过 agy 命令行长度限制，请精简目标或验收条目");
  // 4, 5. The model and the route; agy's own account only outside a switch.
  const ModelChoice choice = KOVRA_TRY(check_gateway_models(settings, task.model, task.session_model));
  if (auto model = runtime::worker::checked_model(choice.model, "agy 模型名称无效"); !model) return fail(model.error());
  if (!choice.through_gateway && settings.run_guard) KOVRA_TRY(settings.run_guard());
  // 6, 7.
  auto dir = KOVRA_TRY(runtime::worker::create_run_dir("agy"));
  std::vector<std::string> args = {"-p",     task.brief,     "--output-format",           "json",
                                   "--mode", "accept-edits", "--disable-slash-commands",  "--print-timeout",
                                   "29m",    "--settings",   write_settings(task, choice)};
  if (choice.model) args.insert(args.end(), {"--model", *choice.model});
  if (task.output_schema) {
    const fs::path schema = dir / "schema.json";
    std::ofstream f(schema, std::ios::binary | std::ios::trunc);
    f << task.output_schema->dump();
    f.close();
    if (!f) return fail(system_error_text(errno ? errno : EIO));
    args.insert(args.end(), {"--json-schema", schema.string()});
  }
  if (task.read_only) args.insert(args.end(), {"--add-dir", folder});
  // 9.
  platform::SpawnOptions cmd;
  cmd.program = settings.agy_program;
  cmd.args = settings.agy_args;
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.cwd = task.working_folder;
  platform::Environment env = platform::current_environment();
  platform::environment_set(env, "PATH", KOVRA_TRY(build_search_path()));
  if (choice.through_gateway && settings.gateway) {
    platform::environment_set(env, "GEMINI_API_KEY", settings.gateway->token);
    platform::environment_set(env, "GOOGLE_GEMINI_BASE_URL", settings.gateway->base_url);
  }
  cmd.env = std::move(env);
  // 10, 11.
  auto code = KOVRA_TRY(checks::wait_with_timeout(std::move(cmd), cancel, dir / "agy.stdout", dir / "agy.stderr",
                                                  {settings.poll, settings.time_limit}));
  if (!code) return fail("用户取消了运行");
  if (*code != 0)
    return fail(fmt::format("agy 执行失败（{}）\n{}", *code, runtime::worker::read_log_tail(dir / "agy.stderr")));
  // 12, 13.
  const std::string answer = KOVRA_TRY(read_answer_tail(dir / "agy.stdout"));
  AgyResult result = KOVRA_TRY(parse_agy_output(answer));
  if (result.status != "SUCCESS") return fail(fmt::format("agy 返回状态 {}：{}", result.status, result.response));
  return result;
}

}  // namespace kovra::engineering::agy_headless
