#include "delivery/stages.hpp"

#include "core/uuid.hpp"
#include "delivery/store.hpp"

namespace kovra::delivery {

bool is_plain_task(const Record& record) { return !record.group_id && !record.task.scheduled; }

namespace {

void new_review_key(Record& record) { record.review_key = "rev-" + core::random_uuid(); }

}  // namespace

Status set_stage(Record& record, std::string_view stage, std::string_view detail) {
  if ((stage == "ready" || stage == "completed") && is_plain_task(record)) new_review_key(record);
  record.task.stage = std::string(stage);
  record.task.detail = std::string(detail);
  return save_record(record);
}

Status save_stage(Record& record, std::string_view stage, std::string detail) {
  if (stage == "completed" && is_plain_task(record)) new_review_key(record);
  record.task.stage = std::string(stage);
  record.task.detail = std::move(detail);
  return save_record(record);
}

}  // namespace kovra::delivery
