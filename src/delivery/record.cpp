/*
 * Converts records, tasks and steps to and from JSON through their codecs, and holds the tests for
 * stages and ids. task_branch builds a name only from an id that passes is_task_id, so nothing but
 * hex digits ends up in the ref.
 */
#include "delivery/record.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace kovra::delivery {

// The match is exact; "paused", "interrupted" and "completed" are not active.
bool is_active_stage(std::string_view stage) {
  static constexpr std::array<std::string_view, 5> active = {"queued", "coding", "verifying", "reviewing",
                                                             "committing"};
  return std::find(active.begin(), active.end(), stage) != active.end();
}

Result<Record> parse_record(std::string_view text) { return json::read_text<Record>(text); }

Result<std::string> serialize_record(const Record& record) {
  // A source path with invalid bytes is refused before anything is written.
  if (!core::is_valid_utf8(record.source)) return fail("path contains invalid UTF-8 characters");
  return json::dump_compact(json::Codec<Record>::write(record, json::Context{}));
}

json::Json serialize_task(const Task& task) { return json::Codec<Task>::write(task, json::Context{}); }

Result<Task> deserialize_task(const json::Node& value) { return json::read<Task>(value); }

Result<Step> deserialize_step(const json::Node& value) { return json::read<Step>(value); }

namespace {

// An empty text passes here, so the length tests of both callers are needed. Uppercase digits are
// refused.
bool lower_hex(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool is_task_id(std::string_view id) { return id.size() == 32 && lower_hex(id); }

// Full SHA-1 or SHA-256 length; abbreviated ids fail.
bool is_object_id(std::string_view id) { return (id.size() == 40 || id.size() == 64) && lower_hex(id); }

Result<std::string> task_branch(std::string_view id) {
  if (!is_task_id(id)) return fail("任务编号无效：" + std::string(id));
  return "kovra/delivery-" + std::string(id);
}

}  // namespace kovra::delivery
