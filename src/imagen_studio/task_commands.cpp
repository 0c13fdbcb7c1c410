/*
 * Carries out the page's actions on image tasks, which live in the shared ImagenState. The two
 * deletions follow one order: change the list under task_mu, release the lock, save, remove files
 * and thumbnails, then send an event. What the file work needs is moved or copied out while the
 * lock is held.
 */
#include "imagen_studio/task_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "app/app.hpp"
#include "fsx/paths.hpp"
#include "imagen_studio/pictures.hpp"

namespace kovra::imagen {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kDefaultLimit = 100;
constexpr uint64_t kMaxLimit = 500;

std::string missing(std::string_view id) {
  return fmt::format("任务不存在: {}", id);
}

// Only a file below the pictures folder is removed: a task record edited by
// hand must not make deletion reach elsewhere.
void remove_picture_file(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  // Both paths are resolved before they are compared, so ".." parts and links cannot make an
  // outside file look as if it lay below the folder. weakly_canonical also accepts a path whose
  // end does not exist.
  const fs::path folder = fs::weakly_canonical(images_dir(), ec);
  if (ec) return;
  const fs::path target = fs::weakly_canonical(fs::path(path), ec);
  if (ec || target == folder || !fsx::lies_within(target, folder)) return;
  fs::remove(target, ec);
}

}  // namespace

fs::path thumbs_dir() {
  return imagen_dir() / "thumbs";
}

Result<ImagenTask> submit_from_page(app::App& app, ImagenState& state, const SubmitReq& req) {
  return submit_task(app, state, req, "gui");
}

std::vector<ImagenTask> list_for_page(ImagenState& state, std::optional<uint64_t> limit) {
  // No limit gives 100, 900 gives 500 and 0 stays 0.
  return list_tasks(state, std::min(limit.value_or(kDefaultLimit), kMaxLimit));
}

json::Json size_answer(std::string_view input) {
  const auto size = resolve_size(input);
  if (!size) return json::Json(nullptr);
  json::Json out = json::Json::object();
  out["pixels"] = size->pixels;
  out["w"] = size->width;
  out["h"] = size->height;
  out["clamped"] = size->clamped;
  return out;
}

Result<ImagenTask> cancel_from_page(app::App& app, ImagenState& state, std::string_view task_id) {
  // Only a missing task is an error; with every other outcome the page gets the task as it now
  // stands.
  if (cancel_task_outcome(state, task_id) == CancelOutcome::missing) return fail(missing(task_id));
  auto task = get_task(state, task_id);
  if (!task) return fail(missing(task_id));
  emit_task_event(app, *task);
  return *task;
}

Status delete_task_files(app::App& app, ImagenState& state, std::string_view task_id) {
  ImagenTask removed;
  {
    std::lock_guard lock(state.task_mu);
    auto it =
        std::find_if(state.tasks.begin(), state.tasks.end(), [&](const ImagenTask& t) { return t.id == task_id; });
    if (it == state.tasks.end()) return fail(missing(task_id));
    removed = std::move(*it);
    state.tasks.erase(it);
  }
  save_and_report(state);
  for (const ImagenImage& image : removed.images) remove_picture_file(image.path);
  // Tries at least indexes 0 to 3, even for a task with fewer pictures; a task with 6 tries 0 to
  // 5.
  const uint64_t count = std::max<uint64_t>(removed.images.size(), 4);
  for (uint64_t i = 0; i < count; ++i) remove_thumbnails(removed.id, i);
  json::Json notice = json::Json::object();
  notice["deleted"] = true;
  notice["id"] = removed.id;
  (void)app.emit_json_text("imagen-task", json::dump_compact(notice));
  return {};
}

Result<ImagenTask> delete_picture(app::App& app, ImagenState& state, std::string_view task_id, uint64_t index) {
  std::optional<std::string> taken;
  {
    std::lock_guard lock(state.task_mu);
    auto it =
        std::find_if(state.tasks.begin(), state.tasks.end(), [&](const ImagenTask& t) { return t.id == task_id; });
    if (it == state.tasks.end()) return fail(missing(task_id));
    // An index out of range or a picture already deleted takes nothing, yet the call still
    // succeeds and reports the task.
    if (index < it->images.size() && !it->images[index].deleted) {
      taken = it->images[index].path;
      // The entry is marked and not erased, so later pictures keep their index, which also names
      // their thumbnails.
      it->images[index].deleted = true;
    }
  }
  save_and_report(state);
  if (taken) {
    remove_picture_file(*taken);
    remove_thumbnails(task_id, index);
  }
  auto task = get_task(state, task_id);
  if (!task) return fail(missing(task_id));
  emit_task_event(app, *task);
  return *task;
}

}  // namespace kovra::imagen
