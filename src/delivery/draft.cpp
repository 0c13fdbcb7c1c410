#include "delivery/draft.hpp"

#include <atomic>

#include "core/text.hpp"
#include "delivery/validate.hpp"
#include "git/roots.hpp"

namespace kovra::delivery {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kGoalLimit = 32768;
constexpr std::size_t kAnswerLimit = 131072;

constexpr std::string_view kPromptHead =
    "只读勘察目录 {} 中的项目，你没有写入权限，不要尝试修改任何文件。把以下需求整理成可确认的任务草稿：goal "
    "说明预期行为，scope 列项目相对文件或目录（目录以 / 结尾），commands 给本地验收命令的参数数组，acceptance "
    "把验收标准拆成可逐条核对的行为级条目。优先复用项目已有命令，不运行会修改数据或外部写入的命令。"
    "仅当产品取舍会影响交付结果且无法从项目推断时，把用户需要回答的问题集中放进 questions，否则返回空列表。";

json::Json string_list() {
  return {{"type", "array"}, {"items", {{"type", "string"}}}};
}

// The answer without the key the reply always fills itself.
Result<Draft> read_answer(json::Json answer) {
  if (answer.is_object()) answer.erase("base");
  return json::read_text<Draft>(json::dump_compact(answer));
}

}  // namespace

json::Json draft_schema() {
  json::Json properties = json::Json::object();
  properties["goal"] = {{"type", "string"}};
  properties["scope"] = string_list();
  properties["commands"] = {{"type", "array"}, {"items", string_list()}};
  properties["questions"] = string_list();
  properties["acceptance"] = string_list();
  json::Json schema = json::Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["required"] = {"goal", "scope", "commands", "questions", "acceptance"};
  schema["properties"] = std::move(properties);
  return schema;
}

std::string draft_prompt(const fs::path& folder, std::string_view goal) {
  std::string prompt(kPromptHead);
  prompt.replace(prompt.find("{}"), 2, folder.string());
  prompt += "\n\n需求：";
  prompt += goal;
  return prompt;
}

Result<Draft> draft_request(const fs::path& source, const std::string& goal, bool manual,
                            const engineering::agy_headless::RunSettings& settings) {
  // 1 to 3.
  if (core::trim_unicode_space(goal).empty() || goal.size() > kGoalLimit) return fail("请填写任务需求");
  const fs::path folder = KOVRA_TRY(git::canonical_work_dir(source));
  const std::string head = KOVRA_TRY(check_base_commit(folder, std::nullopt));
  // 4.
  if (manual) return Draft{goal, {}, {}, {}, {}, head};
  // 5 to 9. The runner keeps its own run folder and removes it.
  engineering::agy_headless::AgyTask task;
  task.read_only = true;
  task.task_folder = folder;
  task.working_folder = folder;
  task.brief = draft_prompt(folder, goal);
  task.output_schema = draft_schema();
  const std::atomic<bool> never{false};
  auto ran = engineering::agy_headless::run_agy(task, settings, never);
  if (!ran) return fail("整理需求失败：" + ran.error());
  if (!ran->structured_output) return fail("整理需求失败：模型没有返回结构化草稿");
  // 10, 11.
  if (json::dump_compact(*ran->structured_output).size() > kAnswerLimit) return fail("整理结果超过大小上限");
  Draft draft = KOVRA_TRY(read_answer(std::move(*ran->structured_output)));
  // 12, 13.
  KOVRA_TRY(check_base_commit(folder, head));
  draft.base = head;
  return draft;
}

}  // namespace kovra::delivery
