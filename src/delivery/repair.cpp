#include "delivery/repair.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "delivery/proofs.hpp"
#include "delivery/stages.hpp"

namespace kovra::delivery {

namespace {

constexpr std::size_t kFingerprintChars = 240;
constexpr std::uint8_t kRepairLimit = 2;

}  // namespace

std::string failure_fingerprint(std::string_view failure) {
  return "repair:" + core::first_chars(core::collapse_white_space(failure), kFingerprintChars);
}

Status plan_repair(Record& record, std::string failure) {
  std::string fingerprint = failure_fingerprint(failure);
  // The breaker comes before the limit: a repeated failure names itself.
  if (record.last_failure_fingerprint == fingerprint) return fail(std::string(kBreakerLead) + "\n" + failure);
  if (record.repairs >= kRepairLimit) return fail(std::string(kLimitLead) + "\n" + failure);
  record.last_failure_fingerprint = std::move(fingerprint);
  ++record.repairs;
  record.task.repairs = record.repairs;
  record.feedback = std::move(failure);
  record.implemented = false;
  return set_stage(record, "queued", "准备自动返修");
}

Status ensure_not_canceled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return fail(std::string(kCanceledText));
  return {};
}

std::string first_line_clipped(std::string_view text, std::size_t limit) {
  const std::string found = first_nonblank_line(text).value_or("");
  const std::string_view line = core::trim_unicode_space(found);
  std::string out = core::first_chars(line, limit);
  if (core::char_count(line) > limit) out += "…";
  return out;
}

std::string goal_refused_text(std::string /*goal*/) {
  return "[目标过长，请查看原任务]";
}

std::optional<std::string> handoff_note(const std::optional<Step>& step) {
  if (!step) return std::nullopt;
  if (step->dependencies.empty()) return std::string();
  return fmt::format(
      "\n【前置任务交接】暂存区包含已审核的前置改动，输入树为 {}。请保留暂存区，以该树为基准核对本次增量及未跟踪文件，"
      "只在本任务允许范围内工作。",
      step->input);
}

}  // namespace kovra::delivery
