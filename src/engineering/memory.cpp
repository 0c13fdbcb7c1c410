#include "engineering/memory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace kovra::engineering::memory {

namespace {

std::string short_id(const std::string& id) {
  if (id.size() > 8 && (static_cast<unsigned char>(id[8]) & 0xC0) != 0x80) return id.substr(0, 8);
  return id;
}

}  // namespace

std::vector<vault::CandidateLesson> batch_lessons(const EngineeringTab& tab) {
  std::vector<vault::CandidateLesson> out;
  if (!tab.batch) return out;
  const auto& b = *tab.batch;
  const std::string s = short_id(b.batchId);
  auto add = [&](std::string lesson, std::string_view kind) {
    out.push_back({out.size(), std::move(lesson), fmt::format("batch:{}/{}", s, kind)});
  };
  const auto& v = b.verification.status;
  const auto& r = b.review.status;
  if (b.approval)
    add(fmt::format("批次 {} 已锁定 {} 项授权路径与 {} 条验收命令；后续改动须先对齐路径白名单再执行。", s,
                    b.approval->scope.size(), b.approval->commands.size()),
        "scope");
  if (v == "failed") {
    std::vector<int32_t> codes;
    for (const auto& c : b.verification.exit_codes)
      if (c && *c != 0) codes.push_back(*c);
    const std::string reason = codes.empty() ? "命令异常退出" : fmt::format("非零退出码 {}", fmt::join(codes, ","));
    add(fmt::format("批次 {} 验收失败（{}）；下次改动前先复现该失败命令并在修复后重跑整组验收。", s, reason),
        "verify-failed");
  } else if (v == "passed" || r == "completed") {
    add(fmt::format("批次 {} 已通过 {} 条真实命令验收并完成独立只读评审；交付前保持先验收后评审顺序。", s,
                    b.verification.exit_codes.size()),
        "verified");
  }
  if (v == "stale" || r == "stale")
    add(fmt::format("批次 {} 检查期间检测到工作树变更导致证据过期；任何二次修改后必须重跑验收与复审。", s), "stale");
  if (!b.review.findings.empty()) {
    const auto blocking =
        static_cast<std::size_t>(std::count_if(b.review.findings.begin(), b.review.findings.end(),
                                               [](const Finding& f) { return f.severity == Severity::Blocking; }));
    add(fmt::format("批次 {} 独立评审检出阻断 {} 项、建议 {} 项；提交前需按精确行号逐条核对修复。", s, blocking,
                    b.review.findings.size() - blocking),
        "review-findings");
  }
  return out;
}

}  // namespace kovra::engineering::memory
