#include "delivery/feedback.hpp"

#include <optional>
#include <ranges>
#include <string_view>
#include <vector>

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
  const std::string words = own_words(task.detail);
  std::vector<std::string_view> lines;
  for (const auto line : std::views::split(core::trim_unicode_space(words), '\n'))
    lines.emplace_back(line.begin(), line.end());
  if (lines.empty()) return {};
  // The first line (of a failed check, its command and exit code) is the cluster key:
  // left out or cut, unrelated failures would share the next line as theirs.
  const auto key = review::check_sensitive_text(lines.front());
  if (!key || *key == review::kRedacted) return {};
  const auto guarded = review::guard_lines(lines, {.leave_out_sensitive = true, .cut_at_limit = true});
  return guarded ? std::string(core::trim_unicode_space(*guarded)) : std::string();
}

}  // namespace kovra::delivery
