// Token usage and recorded cost of the agy conversations on this machine,
// counted afresh from the conversation transcripts on every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kovra::quota {

// --- where the transcripts are -------------------------------------------

struct DataRoot {
  std::string source;  // "cli" or "app"
  std::filesystem::path folder;
};

// ("cli", ~/.gemini/antigravity-cli), then ("app", ~/.gemini/antigravity)
// when `include_app`. Not checked for existence.
std::vector<DataRoot> agy_data_roots(bool include_app);

// Milliseconds since 1970 of "YYYY-MM-DD{T|t| }hh:mm:ss[.digits][Z|z|±hh|±hhmm|±hh:mm]"
// (trimmed; UTC without a zone; a time before 1970 gives 0); none otherwise.
std::optional<uint64_t> parse_timestamp_ms(std::string_view text);

// brain/<conversation>/.system_generated/logs/transcript.jsonl of a root.
std::filesystem::path transcript_of(const std::filesystem::path& conversation);

// --- records and sums ------------------------------------------------------

// What one model-call line of a transcript contributes.
struct UsageRecord {
  uint64_t timeMs = 0;
  std::string model;  // trimmed
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
  uint64_t cacheReadTokens = 0;
  uint64_t cacheCreationTokens = 0;
  double costUsd = 0;
};

// The record of one transcript line; none for a line that is not a
// model-call record, has no readable time, or counts no input, output or
// cache-read token.
std::optional<UsageRecord> parse_usage_line(std::string_view line);

struct UsageTotals {
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
  uint64_t cacheReadTokens = 0;
  uint64_t cacheCreationTokens = 0;
  double costUsd = 0;
  double cacheHitRate = 0;  // set by finish()

  void add(const UsageRecord& r);
  // cacheReadTokens / (inputTokens + cacheReadTokens), 0 for an empty sum.
  void finish();

  static constexpr std::string_view json_name = "struct UsageTotals";
  static constexpr auto json_fields() {
    using U = UsageTotals;
    return std::tuple{json::field("inputTokens", &U::inputTokens),
                      json::field("outputTokens", &U::outputTokens),
                      json::field("cacheReadTokens", &U::cacheReadTokens),
                      json::field("cacheCreationTokens", &U::cacheCreationTokens),
                      json::field("costUsd", &U::costUsd),
                      json::field("cacheHitRate", &U::cacheHitRate)};
  }
};

struct ModelUsageRow {
  std::string model;  // the group key
  std::string label;
  UsageTotals totals;
};

// (group key, label) of a trimmed model text: "（未知模型）" for none, "tarvik"
// / "自定义网关（Tarvik）" for the gateway's models, else the text itself.
std::pair<std::string, std::string> model_group(std::string_view model);

// Sums per model group, sorted by input plus output tokens descending, then label.
class ModelGroups {
 public:
  void add(const UsageRecord& r);
  std::vector<ModelUsageRow> rows() const;

 private:
  std::vector<ModelUsageRow> rows_;  // in ascending key order
};

// Calls `count` for every record of every transcript of the roots (the app's
// folder too when `merge_app_sessions`) dated at or after `threshold_ms`.
// Transcripts last modified before the threshold are not opened; unreadable
// folders, files and lines are skipped.
void scan_usage(bool merge_app_sessions, uint64_t threshold_ms, const std::function<void(const UsageRecord&)>& count);

// --- the three reports -----------------------------------------------------

json::Json totals_json(const UsageTotals& t);
json::Json rows_json(const std::vector<ModelUsageRow>& rows);

// {day, week, month, dayByModel, weekByModel, monthByModel}
json::Json usage_stats(bool merge_app_sessions, uint64_t day_start_ms, uint64_t week_start_ms, uint64_t month_start_ms);
// {total, byModel}; `end_ms` 0 means no end, both ends inclusive.
json::Json usage_range(bool merge_app_sessions, uint64_t start_ms, uint64_t end_ms);
// One total per day, oldest first: `days` (1 for 0, at most 366) fixed 24 h
// steps back from `today_start_ms`, later records in the last day.
json::Json usage_trend(bool merge_app_sessions, uint64_t today_start_ms, uint32_t days);

}  // namespace kovra::quota
