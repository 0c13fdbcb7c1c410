/*
 * Turns tasks and runs into compact JSON text and back, driven by the field lists the record types
 * declare. Both readers share one template that parses the text, maps the node to a record and
 * words the errors. Both task writers go through one value builder, so the stored text and the
 * front end's answers keep the same shape.
 */
#include "scheduler/records.hpp"

#include <fmt/format.h>

namespace kovra::scheduler {

namespace {

// Line and column (1-based, in bytes) of the value's last character: where a
// reader that has consumed the whole object stands.
std::string end_position(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// The parser's complaint about text after the value, in the records' words.
std::string parse_failure(const std::string& error) {
  constexpr std::string_view kAt = "parse error at line ";
  const size_t at = error.find(kAt);
  if (error.find("expected end of input") == std::string::npos || at == std::string::npos) return error;
  const size_t comma = error.find(", column ", at);
  const size_t colon = error.find(':', comma);
  if (comma == std::string::npos || colon == std::string::npos) return error;
  const std::string line = error.substr(at + kAt.size(), comma - at - kAt.size());
  const std::string column = error.substr(comma + 9, colon - comma - 9);
  return "trailing characters at line " + line + " column " + column;
}

template <class R>
Result<R> read_positioned(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return fail(parse_failure(node.error()));
  auto record = json::read<R>(*node);
  // A parser error goes out without this suffix; only a failed mapping to the record gets the end
  // of the text as its position.
  if (!record) return fail(record.error() + end_position(text));
  return record;
}

}  // namespace

json::Json task_value(const ScheduledTask& task) {
  json::Json value = json::Codec<ScheduledTask>::write(task, json::Context{});
  if (task.retryCount == 0) value.erase("retryCount");
  return value;
}

std::string serialize_task(const ScheduledTask& task) { return json::dump_compact(task_value(task)); }

Result<std::string> run_to_json(const ScheduledRun& run) {
  auto value = KOVRA_TRY(json::write(run));
  return json::dump_compact(value);
}

Result<ScheduledTask> task_from_json(std::string_view text) { return read_positioned<ScheduledTask>(text); }

Result<ScheduledRun> run_from_json(std::string_view text) { return read_positioned<ScheduledRun>(text); }

}  // namespace kovra::scheduler
