// When a schedule fires: its check and its next fire time after an instant,
// in the schedule's IANA time zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "scheduler/records.hpp"

namespace kovra::scheduler {

// The first fire time strictly later than `after` (epoch milliseconds); none
// for a one-time schedule whose moment is not later. Fails with the text of
// the first rule the schedule breaks. Reads no clock.
Result<std::optional<int64_t>> parse_schedule(const Schedule& schedule, int64_t after);

// One five-field cron field: its values, sorted and distinct, or
// "Cron 字段或步长无效".
Result<std::vector<uint32_t>> check_cron_field(std::string_view field, uint32_t minimum, uint32_t maximum);

}  // namespace kovra::scheduler
