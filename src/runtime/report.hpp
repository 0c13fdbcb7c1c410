// The implementer's delivery report: the schema handed to the coding tools,
// and the check of a report against the task's acceptance items.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::runtime::worker {

struct ReportOutcome {
  std::string summary;
  std::vector<std::string> problems;
};

json::Json report_schema();

// A list of texts: a JSON array of strings only.
Result<std::vector<std::string>> value_to_list(const json::Json& value);

// The text without a leading "1.", "(1)", "-" and the like.
std::string strip_list_marker(std::string_view text);

ReportOutcome check_report(const json::Json& structured, const std::vector<std::string>& acceptance);
ReportOutcome missing_report_outcome(std::string_view text, std::size_t acceptance_count);

}  // namespace kovra::runtime::worker
