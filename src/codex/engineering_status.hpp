// The fields of a tab's engineering status that delegation drafts and the
// engineering view share: the mode, the approval mode and the step records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kovra::codex {

// `mode`: the text unchanged.
void write_mode(json::Json& view, std::string_view mode);
// `approvalMode`: "ENG", "LITE" or null.
void write_approval_mode(json::Json& view, std::optional<std::string_view> mode);
// A step record {status, detail, findings, revision}; `findings` is an array
// of findings in their written form.
json::Json step_record(std::string_view status, std::string_view detail, json::Json findings,
                       const std::optional<std::string>& revision);

}  // namespace kovra::codex
