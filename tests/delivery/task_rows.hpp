// Rows of delivery.sqlite written as the starts write them, for tests that
// begin from a stored task.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "delivery/record.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery::test_support {

inline void insert_task_text(const std::string& id, const std::string& project, const std::string& key,
                             const std::string& data) {
  auto db = delivery_store_open();
  ASSERT_TRUE(db) << db.error();
  auto stmt = db->prepare("INSERT INTO tasks(id, project, request_key, data) VALUES(?1, ?2, ?3, ?4)").value();
  for (int i = 1; const std::string* value : {&id, &project, &key, &data})
    ASSERT_TRUE(stmt.bind(i++, std::string_view(*value)));
  ASSERT_TRUE(stmt.step());
}

inline void insert_task(const Record& r, const std::string& key) {
  insert_task_text(r.task.id, r.task.projectPath, key, serialize_record(r).value());
}

}  // namespace kovra::delivery::test_support
