// delivery.sqlite in the data folder: one row per delivery task with its whole
// record as JSON, beside the tables of task groups and dispatched revisions.
// Every operation opens its own connection (busy time-out 3000 ms).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "delivery/record.hpp"

namespace kovra::delivery {

// Creates `folder` and the file when missing, and any missing table.
Result<core::sqlite::Database> delivery_store_open(const std::filesystem::path& folder);
// The store of the data folder.
Result<core::sqlite::Database> delivery_store_open();

// A list of records, newest first, and a text for each row that could not be
// read (it is left out, so that one bad row never hides the others).
struct StoreList {
  std::vector<Record> records;
  std::vector<std::string> skipped;
};

// The tasks outside groups of one project, or of every project.
Result<StoreList> delivery_store_list(const std::optional<std::string>& project);

Result<Record> load_task(const std::string& id);
// The task's `data` exactly as stored.
Result<std::string> load_task_data(const std::string& id);

// Writes the whole record over its row; fails when the row is gone.
Status save_record(const Record& record);

}  // namespace kovra::delivery
