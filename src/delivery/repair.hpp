// The repair decision of a failed pass, the cancellation check, and the
// short texts of a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery {

inline constexpr std::string_view kCanceledText = "用户取消了运行";
// The lead lines of a run's stops, each above the failure it quotes.
inline constexpr std::string_view kBreakerLead = "检测到重复失败，已触发同错熔断并停止返修：";
inline constexpr std::string_view kLimitLead = "自动返修已达上限。最后一次结果：";
inline constexpr std::string_view kBothModelsLead = "主模型与备用模型均未完成：";

// "repair:" and the failure's words joined by single blanks, 240 characters at most.
std::string failure_fingerprint(std::string_view failure);
// Nothing when a repair is planned (record changed and saved, stage
// "queued"), else the text that ends the run.
Status plan_repair(Record& record, std::string failure);
Status ensure_not_canceled(const std::atomic<bool>& cancel);
// The first non-blank line trimmed, cut to `limit` characters with "…".
std::string first_line_clipped(std::string_view text, std::size_t limit);
std::string goal_refused_text(std::string goal);
// Nothing without a step; empty without dependencies; else the note naming the input tree.
std::optional<std::string> handoff_note(const std::optional<Step>& step);

}  // namespace kovra::delivery
