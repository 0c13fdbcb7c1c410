/*
 * Turns a request into one run of the agy command line and its output into a result. `optimize`
 * picks the model, decides whether the run goes through the gateway, and then combines the text
 * from `build_prompt` with the JSON from `run_settings` into the arguments. The optional
 * `custom_models` carries the routing decision: when it is set, the settings name a provider and
 * the environment gets the gateway's address and token. Failures come back as messages for the
 * user.
 */
#include "prompt_opt.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/dirs.hpp"
#include "platform/run.hpp"
#include "runtime/cli.hpp"
#include "tarvik.hpp"

namespace kovra::prompt_opt {

namespace {

constexpr std::string_view kSystem =
    "你是 Antigravity 的提示词优化器。用户是开发者，正在终端中使用 AI "
    "编程助手。请把用户的原始想法改写为一条高质量开发指令：保留原意、不臆造需求；补齐目标、涉及范围（文件/"
    "模块）、约束条件与验收标准；信息不足时做出合理假设并在指令中显式说明；使用与用户相同的语言，精炼直接、命令式语"
    "气。重要约束：严禁调用任何工具、读取文件或执行命令；只输出优化后的指令正文，不要解释、不要前后缀、不要引号或 "
    "Markdown 代码块包裹。";

constexpr std::size_t kContextChars = 12000;
constexpr std::size_t kDetailChars = 240;
constexpr const char* kDeniedTools[] = {"read_file",   "write_file", "edit_file",       "run_command",
                                        "manage_task", "search_web", "invoke_subagent", "call_mcp_tool"};

std::string trimmed(std::string_view s) { return std::string(core::trim_unicode_space(s)); }

// Where the runs start; nothing is written into it.
std::filesystem::path work_dir() {
  auto base = platform::private_temp_dir();
  std::filesystem::path dir = (base ? *base : std::filesystem::temp_directory_path()) / "prompt-opt";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace

// Blank parts leave out their whole block, tags included. The previous draft is used only together
// with feedback, because the closing sentence asks for that draft to be adjusted.
std::string build_prompt(const OptimizeReq& req) {
  const std::string raw = trimmed(req.raw), context = trimmed(req.context), feedback = trimmed(req.feedback),
                    previous = trimmed(req.previous);
  std::string out(kSystem);
  out += "\n\n";
  // Only the context is shortened, to 12000 characters; the idea, the draft and the feedback go in
  // at full length.
  if (!context.empty()) out += "<当前对话上下文>\n" + core::first_chars(context, kContextChars) + "\n</当前对话上下文>\n\n";
  out += "<原始想法>\n" + raw + "\n</原始想法>";
  if (!feedback.empty()) {
    if (!previous.empty()) out += "\n\n<上一版优化稿>\n" + previous + "\n</上一版优化稿>";
    out += "\n\n<修改反馈>\n" + feedback + "\n</修改反馈>\n\n请按<修改反馈>调整上面的优化稿，仍只输出调整后的指令正文：";
  }
  return out;
}

json::Json run_settings(const std::optional<json::Json>& custom_models) {
  json::Json deny = json::Json::array();
  // Each tool is listed in two spellings, first "read_file(*)" and later plain "read_file", so the
  // 8 names give 16 entries.
  for (const char* tool : kDeniedTools) deny.push_back(std::string(tool) + "(*)");
  for (const char* tool : kDeniedTools) deny.push_back(tool);
  // Written in ascending key order.
  json::Json settings = json::Json::object();
  if (custom_models) settings["customModelsConfig"] = *custom_models;
  if (custom_models) settings["modelProvider"] = "gemini";
  settings["permissions"] = json::Json{{"deny", deny}};
  return settings;
}

Result<std::string> optimize(const OptimizeReq& req, const std::string& default_model, const std::string& agy_path,
                             const std::optional<std::string>& gateway, const std::string& token) {
  // Checked first, so a blank idea neither contacts the gateway nor starts a process.
  if (trimmed(req.raw).empty()) return fail("请先填写原始想法");
  const runtime::cli::AgyCommand agy = runtime::cli::resolve_agy_path(agy_path);
  const std::filesystem::path dir = work_dir();

  std::string model = trimmed(req.model);
  // If the default is blank too, no --model argument is added below and the choice is left to agy.
  if (model.empty()) model = trimmed(default_model);

  // The route: through the gateway only for one of its models.
  std::optional<json::Json> custom_models;
  // An unreadable model list is fatal only when the model carries the gateway's prefix. Any other
  // model, and one the list does not resolve, leaves `custom_models` empty and the run bypasses
  // the gateway.
  if (gateway) {
    auto models = tarvik::list_models(*gateway);
    if (!models) {
      if (model.starts_with(tarvik::kModelPrefix)) return fail(models.error());
    } else if (auto qualified = tarvik::resolve_model(model, *models)) {
      model = *qualified;
      custom_models = tarvik::custom_models_config(*models);
    }
  }

  platform::RunOptions run;
  run.program = agy.program;
  // The leading arguments that belong to the resolved program must stay in front of the ones added
  // here.
  run.args = agy.args;
  for (std::string arg : {std::string("-p"), build_prompt(req), std::string("--disable-slash-commands"),
                          std::string("--output-format"), std::string("text"), std::string("--print-timeout"),
                          std::string("90s"), std::string("--settings")})
    run.args.push_back(std::move(arg));
  run.args.push_back(json::dump_compact(run_settings(custom_models)));
  if (!model.empty()) {
    run.args.push_back("--model");
    run.args.push_back(model);
  }
  run.cwd = dir;
  // `custom_models` is set only inside the gateway branch above, so dereferencing `gateway` here
  // is valid. The token travels in the environment and not on the command line.
  if (custom_models) {
    run.env_set["GEMINI_API_KEY"] = token;
    run.env_set["GOOGLE_GEMINI_BASE_URL"] = tarvik::base_url(*gateway);
  }
  // agy stops itself after 90 s in print mode; this only keeps a hung child
  // from holding a worker for ever.
  run.time_limit = runtime::cli::kAgyTimeLimit;
  run.output_wait_after_exit = runtime::cli::kOutputWaitAfterExit;

  auto ran = platform::run_detailed(run);
  if (!ran) {
    if (ran.error().stage == platform::RunError::Stage::kStart)
      return fail(fmt::format("无法启动 agy CLI（{}）：{}", agy.program, ran.error().message));
    return fail(ran.error().message);
  }
  const std::string out = trimmed(core::utf8_lossy(ran->stdout));
  const std::string err = trimmed(core::utf8_lossy(ran->stderr));
  // A run that ended without an exit code becomes -1 and so takes the failure path.
  const int code = ran->exit_code.value_or(-1);
  // A run that hit the time limit counts as failed even if it reports code 0.
  if (code == 0 && !ran->timed_out) {
    if (out.empty()) return fail("agy 未返回优化文本，请确认已完成 Google 账号登录");
    return out;
  }
  // Standard error explains the failure when there is any, otherwise standard output does; either
  // is cut to 240 characters.
  return fail(fmt::format("agy 优化调用失败（退出码 {}）：{}", code, core::first_chars(err.empty() ? out : err, kDetailChars)));
}

}  // namespace kovra::prompt_opt
