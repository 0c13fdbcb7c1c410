// The scheduler's database, scheduler.sqlite in the data folder.
#pragma once

#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace kovra::scheduler {

// Opens (creating when absent) the store with its schema and a 4000 ms busy
// timeout. Each caller opens its own connection.
Result<core::sqlite::Database> scheduler_store_open();

}  // namespace kovra::scheduler
