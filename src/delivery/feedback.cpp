#include "delivery/feedback.hpp"

#include <optional>
#include <string_view>

#include "core/json.hpp"
#include "core/text.hpp"
#include "delivery/brief.hpp"
#include "delivery/repair.hpp"
#include "review/store.hpp"

namespace kovra::delivery {

namespace {

// The text below `lead` when `lead` is the whole first line of `text`.
std::optional<std::string_view> below(std::string_view text, std::string_view lead) {
  if (!text.starts_with(lead)) return std::nullopt;
  text.remove_prefix(lead.size());
  if (text.empty()) return text;
  if (text.front() != '\n') return std::nullopt;
  return text.substr(1);
}

// The titles of a findings list, one a line; empty when the list does not read.
std::string finding_titles(std::string_view findings) {
  const auto list = json::parse(findings);
  if (!list || !list->is_array()) return {};
  std::string out;
  for (const auto& finding : list->items) {
    const json::Node* title = finding.find("title");
    if (!title || !title->is_string()) continue;
    const std::string line = core::collapse_white_space(title->text);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A stop by the breaker or the limit quotes the repair request, which quotes
// the failure; the both-models stop quotes the two attempts.
std::string own_words(std::string_view detail) {
  for (const std::string_view lead :
       {kBreakerLead, kLimitLead, kReportGapsLead, kAcceptanceFailedLead, kBothModelsLead})
    detail = below(detail, lead).value_or(detail);
  if (const auto findings = below(detail, kBlockingFindingsLead)) return finding_titles(*findings);
  return std::string(detail);
}

}  // namespace

std::string episode_feedback(const Task& task) {
  // Only a pause stops on a failure of the work itself.
  if (task.stage != "paused") return {};
  const auto checked = review::check_sensitive_text(own_words(task.detail));
  return checked && *checked != review::kRedacted ? *checked : std::string();
}

}  // namespace kovra::delivery
