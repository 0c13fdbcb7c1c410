// The one road from a confirmed request to a stored, queued delivery task:
// the workspace, request, proposal, flag and base checks, the insert under
// the request key, and the hand-over to the queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/record.hpp"
#include "delivery/service.hpp"

namespace kovra::delivery {

struct StartInput {
  std::string project;
  std::string source;
  Request request;
  std::optional<std::string> expected_base;
  std::optional<std::string> proposal_id;
  // Codes the user acknowledged in the window; other callers leave it empty.
  std::vector<std::string> ack_flags;
  // Given only by the approval of a scheduled run.
  std::optional<std::string> scheduled_id;
};

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_task_id();

// A record in stage "queued" for a confirmed request; nothing is stored.
Record new_task(const std::string& id, const std::string& project, const std::string& source, const std::string& base,
                const Request& request, bool scheduled);

// The compact JSON of [projectPath, source, base, request].
Result<std::string> request_key_of(const Record& record);

// The stored data of the row with this request key.
Result<std::string> find_by_request_key(core::sqlite::Database& db, const std::string& key);

// The new or already stored task. Blocking: runs git and SQLite.
Result<Task> start_task(app::App& app, Delivery& state, StartInput input);

}  // namespace kovra::delivery
