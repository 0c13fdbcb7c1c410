// Stage changes of a delivery task: the stage and detail of its task view,
// a fresh review key when a plain task succeeds, and the save of the record.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery {

// A task outside any group that was not started by the scheduler.
bool is_plain_task(const Record& record);

// Sets stage and detail (a plain task reaching "ready" or "completed" gets a
// new review key) and saves the record. The record keeps the change when the
// save fails.
Status set_stage(Record& record, std::string_view stage, std::string_view detail);
// As set_stage, but only "completed" gives a new review key.
Status save_stage(Record& record, std::string_view stage, std::string detail);

}  // namespace kovra::delivery
