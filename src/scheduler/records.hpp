// The scheduler's two records, a scheduled task with its schedule and one run
// of it, in their stored JSON form (the `data` column and the front end's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/flags.hpp"
#include "delivery/request.hpp"

namespace kovra::scheduler {

using delivery::Flag;
using delivery::Request;

struct Schedule {
  std::string kind;  // "once", "daily", "weekly" or "cron"
  std::string timezone;
  std::string value;
  std::optional<uint32_t> weekday;

  bool operator==(const Schedule&) const = default;

  static constexpr std::string_view json_name = "struct Schedule";
  static constexpr auto json_fields() {
    using S = Schedule;
    return std::tuple{json::required("kind", &S::kind), json::required("timezone", &S::timezone),
                      json::required("value", &S::value), json::field("weekday", &S::weekday)};
  }
};

struct ScheduledTask {
  std::string id;
  int64_t version = 0;
  std::string name;
  std::string projectPath;
  std::string workDir;
  std::string kind;  // "todo" or "delivery"
  std::optional<std::string> expertId;
  std::optional<Request> request;
  Schedule schedule;
  bool paused = false;
  std::optional<int64_t> nextAt;
  bool retryOnFailure = false;
  uint32_t graceMinutes = 0;
  std::optional<int64_t> retryAt;
  uint32_t retryCount = 0;
  std::optional<int64_t> retrySlot;

  bool operator==(const ScheduledTask&) const = default;

  static constexpr std::string_view json_name = "struct ScheduledTask";
  static constexpr auto json_fields() {
    using T = ScheduledTask;
    using json::field;
    using json::required;
    return std::tuple{required("id", &T::id),
                      required("version", &T::version),
                      required("name", &T::name),
                      required("projectPath", &T::projectPath),
                      required("workDir", &T::workDir),
                      required("kind", &T::kind),
                      field("expertId", &T::expertId),
                      field("request", &T::request),
                      required("schedule", &T::schedule),
                      required("paused", &T::paused),
                      field("nextAt", &T::nextAt),
                      field("retryOnFailure", &T::retryOnFailure),
                      field("graceMinutes", &T::graceMinutes),
                      field("retryAt", &T::retryAt).unless_empty(),
                      field("retryCount", &T::retryCount),
                      field("retrySlot", &T::retrySlot).unless_empty()};
  }
};

struct ScheduledRun {
  std::string id;
  std::string taskId;
  int64_t version = 0;
  std::string name;
  std::string projectPath;
  std::string workDir;
  std::string status;
  int64_t scheduledAt = 0;
  std::optional<int64_t> finishedAt;
  std::string detail;
  std::optional<std::string> deliveryId;
  std::optional<std::string> base;
  std::vector<Flag> flags;
  std::optional<Request> request;
  std::optional<std::string> expertId;
  std::optional<json::Json> expert;  // an expert preset as it stood, kept whole

  bool operator==(const ScheduledRun&) const = default;

  static constexpr std::string_view json_name = "struct ScheduledRun";
  static constexpr auto json_fields() {
    using R = ScheduledRun;
    using json::field;
    using json::required;
    return std::tuple{required("id", &R::id),
                      required("taskId", &R::taskId),
                      required("version", &R::version),
                      required("name", &R::name),
                      required("projectPath", &R::projectPath),
                      required("workDir", &R::workDir),
                      required("status", &R::status),
                      required("scheduledAt", &R::scheduledAt),
                      field("finishedAt", &R::finishedAt),
                      required("detail", &R::detail),
                      field("deliveryId", &R::deliveryId),
                      field("base", &R::base),
                      required("flags", &R::flags),
                      field("request", &R::request),
                      field("expertId", &R::expertId),
                      field("expert", &R::expert)};
  }
};

// Compact JSON, keys in field order. A task leaves out `retryAt` and
// `retrySlot` when none and `retryCount` when 0; a run writes all its keys.
std::string serialize_task(const ScheduledTask& task);
// The same as a JSON value, for answers that carry tasks.
json::Json task_value(const ScheduledTask& task);
Result<std::string> run_to_json(const ScheduledRun& run);

// Exactly one JSON object; a failure is the reader's message followed by
// " at line L column C".
Result<ScheduledTask> task_from_json(std::string_view text);
Result<ScheduledRun> run_from_json(std::string_view text);

}  // namespace kovra::scheduler
