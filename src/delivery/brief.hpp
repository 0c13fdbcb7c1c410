// The texts a delivery run hands to its tools: the implementer's brief, the
// task summary of every check and review, and the repair requests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/record.hpp"
#include "engineering/checks.hpp"
#include "index/context_pack.hpp"

namespace kovra::delivery {

// The brief of one coding pass, with the record's current feedback.
std::string implementer_brief(const Record& record, const std::filesystem::path& worktree,
                              const index::ContextPack& pack);

// Goal, allowed paths, commands, acceptance items and the hand-over note.
// The allowed paths start at `folder`, the project's folder relative to the
// top of the worktree the review reads.
std::string review_summary(const Request& request, const std::optional<std::string>& handoff,
                           const std::filesystem::path& folder = {});

// The commands as a list of lists of quoted arguments.
std::string command_list_text(const std::vector<Command>& commands);

// The lead lines of the repair requests, each above what is to be repaired.
inline constexpr std::string_view kReportGapsLead = "交付报告显示以下验收条目没有落实，请补齐并给出证据：";
inline constexpr std::string_view kAcceptanceFailedLead = "验收失败，修复下列问题，保持批准范围：";
inline constexpr std::string_view kBlockingFindingsLead = "请只修复以下已核对引用的阻断问题：";

std::string report_gaps_request(const std::vector<std::string>& problems);
std::string acceptance_failed_request(std::string_view detail);
// Only the blocking findings, in their order.
std::string blocking_findings_request(const std::vector<engineering::Finding>& findings);

}  // namespace kovra::delivery
