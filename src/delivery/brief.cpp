#include "delivery/brief.hpp"

#include <cstdio>

#include "core/text.hpp"
#include "delivery/changes.hpp"
#include "delivery/repair.hpp"
#include "engineering/delivery.hpp"
#include "engineering/implementer.hpp"

namespace kovra::delivery {

namespace {

// clang-format off
constexpr std::string_view kDiscipline =
    "\n【工作纪律】\n"
    "1. 先读后写：改动前阅读相关代码与现有用法，沿用项目已有写法与结构，不凭记忆假设接口。\n"
    "2. 证据优先：任何“已完成”“已通过”的说法，必须来自你实际读到的代码或实际运行的命令输出；没有运行过就写没有运行过。\n"
    "3. 范围克制：只修改允许路径内、完成需求所必需的内容。发现范围外的问题或隐患，只记录进报告，不要顺手修改。\n"
    "4. 不偷换：不得通过删除、弱化、跳过测试或验收来“通过”，不得把需求改小来迎合现有实现。\n"
    "5. 卡住就停：遇到需求矛盾、缺少权限、必须改动范围外文件才能完成时，停止该项并在报告里如实说明，不要硬凑。\n"
    "6. 不碰版本控制：不要执行 git commit、checkout、reset、stash、branch、push 等会改变提交或分支的操作，也不要修改 .git。\n"
    "7. 不接触外部：不要联网安装依赖，不要写入任务工作区之外的路径，不要读取或输出密钥与凭据。\n"
    "8. 如实汇报：报告里的每一条结论都要能被核对。\n";

constexpr std::string_view kReport =
    "\n【交付报告】\n"
    "完成后只返回规定的 JSON：\n"
    "- summary：做了什么、为什么这样做，简明扼要。\n"
    "- acceptance：对每条验收条目给出 item（条目原文）、status（done、partial 或 not_done）、evidence（对应的文件与行号，或你运行的命令及其结果）。没有验收条目时返回空数组。\n"
    "- out_of_scope：发现但未处理的范围外问题。\n"
    "- notes：风险与未验证的部分。\n";
// clang-format on

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// A double-quoted argument with backslash escapes.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char code[16];
      std::snprintf(code, sizeof code, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += code;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string implementer_brief(const Record& record, const std::filesystem::path& worktree,
                              const index::ContextPack& pack) {
  const Request& request = record.request;
  std::string brief = "你是自动任务的实现者，在隔离的任务工作区内完成下面的需求。任务工作区是 " + worktree.string() +
                      "，也是当前工作目录。\n\n【需求】\n" + std::string(core::trim_unicode_space(request.goal)) +
                      "\n\n【允许修改的路径】（项目相对路径，目录以 / 结尾）\n";
  for (const auto& entry : request.scope) brief += "- " + entry + "\n";

  const auto items = engineering::delivery::acceptance_items(request.goal, request.acceptance);
  if (!items.empty()) {
    brief += "\n【验收条目】（交付报告须逐条对照）\n";
    for (std::size_t i = 0; i < items.size(); ++i)
      brief += std::to_string(i + 1) + ". " + std::string(core::trim_unicode_space(items[i])) + "\n";
  }

  brief += "\n【已批准的验收命令】（交付后由 KOVRA 执行；你可以先自行运行同样的命令）\n";
  for (const auto& command : request.commands) brief += "- " + joined(command, " ") + "\n";
  brief += kDiscipline;

  const std::string_view feedback = core::trim_unicode_space(record.feedback);
  if (!feedback.empty()) brief += "\n【返工反馈】\n" + engineering::delivery::clip_text(feedback, 8000) + "\n";
  brief += kReport;

  if (!pack.text.empty())
    brief += "\n\n【预注入代码结构上下文】（Tree-sitter 符号索引，约 " + std::to_string(pack.estimatedTokens) +
             " tokens，耗时 " + std::to_string(pack.elapsedMs) + " ms）\n" + pack.text + "\n";
  if (record.dag && !record.dag->dependencies.empty()) brief += handoff_note(record.dag).value_or("");
  return brief;
}

std::string command_list_text(const std::vector<Command>& commands) {
  std::vector<std::string> lists;
  for (const auto& command : commands) {
    std::vector<std::string> args;
    for (const auto& arg : command) args.push_back(debug_quoted(arg));
    lists.push_back("[" + joined(args, ", ") + "]");
  }
  return "[" + joined(lists, ", ") + "]";
}

std::string review_summary(const Request& request, const std::optional<std::string>& handoff,
                           const std::filesystem::path& folder) {
  std::vector<std::string> scope = request.scope;
  if (!folder.empty() && folder != ".")
    for (std::string& entry : scope) entry = folder.generic_string() + "/" + entry;
  std::string summary =
      request.goal + "\n允许路径：" + joined(scope, ", ") + "\n验收命令：" + command_list_text(request.commands);
  if (!request.acceptance.empty()) summary += "\n验收条目：\n- " + joined(request.acceptance, "\n- ");
  return summary + handoff.value_or("");
}

std::string report_gaps_request(const std::vector<std::string>& problems) {
  return std::string(kReportGapsLead) + "\n- " + joined(problems, "\n- ");
}

std::string acceptance_failed_request(std::string_view detail) {
  return std::string(kAcceptanceFailedLead) + "\n" + std::string(detail);
}

std::string blocking_findings_request(const std::vector<engineering::Finding>& findings) {
  std::vector<engineering::Finding> blocking;
  for (const auto& f : findings)
    if (f.severity == engineering::Severity::Blocking) blocking.push_back(f);
  return std::string(kBlockingFindingsLead) + "\n" + pretty_findings(blocking);
}

}  // namespace kovra::delivery
