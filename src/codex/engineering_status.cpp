/*
 * Fills fields of a JSON status view and builds step records, writing null for an absent value so
 * that the key is there either way.
 */
#include "codex/engineering_status.hpp"

namespace kovra::codex {

void write_mode(json::Json& view, std::string_view mode) {
  view["mode"] = std::string(mode);
}

void write_approval_mode(json::Json& view, std::optional<std::string_view> mode) {
  view["approvalMode"] = mode ? json::Json(std::string(*mode)) : json::Json(nullptr);
}

json::Json step_record(std::string_view status, std::string_view detail, json::Json findings,
                       const std::optional<std::string>& revision) {
  json::Json r = json::Json::object();
  r["status"] = std::string(status);
  r["detail"] = std::string(detail);
  r["findings"] = std::move(findings);
  // An empty revision stays an empty string; an unset one becomes null.
  r["revision"] = revision ? json::Json(*revision) : json::Json(nullptr);
  return r;
}

}  // namespace kovra::codex
