/*
 * Holds the image tasks in memory, mirrors them to tasks.json and limits how many run at once.
 * make_state builds the store from load_tasks, after which lookups, cancellation and saving work
 * on the one list under task_mu. The run slots use a separate lock, gate_mu, so waiting for a slot
 * does not block access to the list. Functions here that take task_mu must be called without it,
 * as the mutex is not recursive. The remaining code checks picture paths and turns records into
 * JSON for the file, events and replies.
 */
#include "imagen/tasks.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"

namespace kovra::imagen {
namespace {

namespace fs = std::filesystem;

// Ordered (record) form of a value.
json::Json record_json(const ImagenTask& task) {
  auto written = json::write(task);
  return written ? std::move(*written) : json::Json::object();
}

// Moves a generic value's keys into ascending order, recursively.
Value sorted(const json::Json& value) { return Value::parse(value.dump()); }

}  // namespace

fs::path imagen_dir() { return app::data_dir() / "imagen"; }
fs::path tasks_file() { return imagen_dir() / "tasks.json"; }
fs::path images_dir() { return imagen_dir() / "images"; }
fs::path refs_dir() { return imagen_dir() / "refs"; }

namespace {

// The canonical path inside refs or images; the error when it does not
// resolve; an empty path when it lies elsewhere.
std::expected<fs::path, std::error_code> place_in_material(std::string_view path) {
  std::error_code ec;
  // Resolving requires the file to exist, so a missing one ends here with the system's error
  // instead of counting as outside the folders.
  const fs::path canonical = fs::canonical(fs::absolute(fs::path(path), ec), ec);
  if (ec) return std::unexpected(ec);
  for (const fs::path& folder : {refs_dir(), images_dir()}) {
    // A separate error code, because a folder not created yet is merely passed over and must not
    // fail the lookup in the other one.
    std::error_code fec;
    const fs::path root = fs::canonical(folder, fec);
    if (!fec && fsx::lies_within(canonical, root)) return canonical;
  }
  return fs::path();
}

}  // namespace

Result<fs::path> check_material_path(std::string_view path) {
  auto placed = place_in_material(path);
  if (!placed) return fail(fmt::format("参考图不存在: {}", placed.error().message()));
  if (placed->empty()) return fail(std::string(kOutsideMaterial));
  return std::move(*placed);
}

Result<fs::path> check_picture_path(std::string_view path) {
  auto placed = place_in_material(path);
  if (!placed) return fail(fmt::format("读取图片失败: {}", system_error_text(placed.error().value())));
  if (placed->empty()) return fail(std::string(kOutsideMaterial));
  return std::move(*placed);
}

// Only reads: bad_copy names a copy that save_tasks makes later. A file that does not exist gives
// an empty list and no bad_copy.
LoadOutcome load_tasks() {
  LoadOutcome out;
  const fs::path file = tasks_file();
  auto text = core::read_utf8_file(file);
  if (!text) {
    std::error_code ec;
    // Present but not readable as text: kept aside like a damaged one.
    if (fs::is_regular_file(file, ec)) out.bad_copy = fs::path(file.string() + fmt::format(".bad-{}", core::now_ms()));
    return out;
  }
  auto node = json::parse(*text);
  bool damaged = !node || !node->is_array();
  if (!damaged) {
    for (const json::Node& item : node->items) {
      // One malformed record does not cost the others: with the second of three damaged, two are
      // loaded and the whole file is still marked for copying.
      auto task = json::read<ImagenTask>(item);
      if (task) {
        out.tasks.push_back(std::move(*task));
      } else {
        damaged = true;
      }
    }
  }
  if (damaged) out.bad_copy = fs::path(file.string() + fmt::format(".bad-{}", core::now_ms()));
  return out;
}

std::unique_ptr<ImagenState> make_state() {
  LoadOutcome loaded = load_tasks();
  bool changed = false;
  const uint64_t now = core::now_ms();
  for (ImagenTask& task : loaded.tasks) {
    // The work behind these tasks ended with the previous process, so they are closed as failed
    // instead of staying unfinished for good.
    if (task.status == kQueued || task.status == kRunning) {
      task.status = std::string(kFailed);
      task.error = std::string(kRestartError);
      task.finishedAt = now;
      changed = true;
    }
  }
  auto state = std::make_unique<ImagenState>(std::move(loaded.tasks));
  // Has to be set before the save below, which would otherwise overwrite the damaged file with no
  // copy made.
  state->bad_copy = std::move(loaded.bad_copy);
  if (changed) save_and_report(*state);
  return state;
}

std::string write_tasks_file_text(const std::vector<ImagenTask>& tasks) {
  json::Json list = json::Json::array();
  for (const ImagenTask& task : tasks) list.push_back(record_json(task));
  return json::dump_file(list);
}

// The lock is held through the write, so concurrent saves go one after another and an older list
// cannot replace a newer one on disk.
Status save_tasks(ImagenState& state) {
  std::lock_guard lock(state.task_mu);
  const fs::path file = tasks_file();
  if (state.bad_copy) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // An existing copy is kept, so a repeated attempt neither fails on it nor overwrites it.
    fs::copy_file(file, *state.bad_copy, fs::copy_options::skip_existing, ec);
    // If the copy fails while the file is there, the save is refused and bad_copy stays set for
    // the next attempt. With no file there is nothing to keep, and the save goes on.
    if (ec && fs::exists(file)) return fail(fmt::format("保存任务列表失败（无法留存损坏的 tasks.json）: {}", ec.message()));
    state.bad_copy.reset();
  }
  auto written = app::atomic_write(file, write_tasks_file_text(state.tasks));
  if (!written) return fail(fmt::format("保存任务列表失败: {}", written.error()));
  return {};
}

void save_and_report(ImagenState& state) {
  if (auto saved = save_tasks(state); !saved) std::fputs((saved.error() + "\n").c_str(), stderr);
}

// Returns a copy, since a reference into the vector could be invalidated once the lock is
// released.
std::optional<ImagenTask> get_task(ImagenState& state, std::string_view id) {
  std::lock_guard lock(state.task_mu);
  for (const ImagenTask& task : state.tasks)
    if (task.id == id) return task;
  return std::nullopt;
}

// Walks from the back, so the most recently appended tasks come first; a limit of 0 gives an empty
// list.
std::vector<ImagenTask> list_tasks(ImagenState& state, uint64_t limit) {
  std::lock_guard lock(state.task_mu);
  std::vector<ImagenTask> out;
  for (auto it = state.tasks.rbegin(); it != state.tasks.rend() && out.size() < limit; ++it) out.push_back(*it);
  return out;
}

// Changes the record only; is_task_canceled is how running work can learn of it. The lock's block
// closes before the save, which takes the same lock.
CancelOutcome cancel_task_outcome(ImagenState& state, std::string_view id) {
  CancelOutcome outcome = CancelOutcome::missing;
  {
    std::lock_guard lock(state.task_mu);
    for (ImagenTask& task : state.tasks) {
      if (task.id != id) continue;
      if (task.status == kQueued || task.status == kRunning) {
        task.status = std::string(kCanceled);
        task.finishedAt = core::now_ms();
        outcome = CancelOutcome::canceled;
      } else {
        outcome = CancelOutcome::already_finished;
      }
      break;
    }
  }
  if (outcome == CancelOutcome::missing) return outcome;
  save_and_report(state);
  return outcome;
}

// True also for a task that had already finished: it tells whether the id was found, not whether
// anything was stopped.
bool cancel_task(ImagenState& state, std::string_view id) {
  return cancel_task_outcome(state, id) != CancelOutcome::missing;
}

bool is_task_canceled(ImagenState& state, std::string_view id) {
  std::lock_guard lock(state.task_mu);
  for (const ImagenTask& task : state.tasks)
    if (task.id == id) return task.status == kCanceled;
  return true;
}

void emit_task_event(app::App& app, const ImagenTask& task) {
  (void)app.emit_json_text("imagen-task", serialize_task(task));
}

std::string serialize_task(const ImagenTask& task) { return json::dump_compact(record_json(task)); }

// Unlike serialize_task, which keeps the order of json_fields, this sorts the keys, so "createdAt"
// comes before "id".
Value task_view(const ImagenTask& task) {
  auto written = json::write(task);
  if (!written) return Value::object();
  return sorted(*written);
}

Value task_list_view(const std::vector<ImagenTask>& tasks) {
  Value list = Value::array();
  for (const ImagenTask& task : tasks) list.push_back(task_view(task));
  return list;
}

// The first "limit=" piece decides, even when its value is bad. "a=1&limit=+250" gives 100,
// "limit=0" gives 0, and "limit=" or "limit=5x" gives the default 20.
uint64_t query_limit(std::string_view query) {
  constexpr uint64_t kDefault = 20;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    if (piece.starts_with("limit=")) {
      std::string_view value = piece.substr(6);
      if (value.starts_with('+')) value.remove_prefix(1);
      if (value.empty()) return kDefault;
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return kDefault;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n cannot wrap. A number too large for 64 bits gives the
        // default 20, whereas a large one that fits is cut to 100.
        if (n > (UINT64_MAX - digit) / 10) return kDefault;
        n = n * 10 + digit;
      }
      return std::min<uint64_t>(n, 100);
    }
    start = end + 1;
  }
  return kDefault;
}

std::string write_ref_images(const std::vector<ImagenRefImage>& refs) {
  auto written = json::write(refs);
  return json::dump_file(written ? *written : json::Json::array());
}

std::string serialize_ref_images(const std::vector<ImagenRefImage>& refs) {
  auto written = json::write(refs);
  return json::dump_compact(written ? *written : json::Json::array());
}

std::string serialize_ref_image(const ImagenRefImage& ref) {
  auto written = json::write(ref);
  return json::dump_compact(written ? *written : json::Json::object());
}

// Takes the node of the whole array, not of a single reference.
Result<std::vector<ImagenRefImage>> deserialize_ref_image(const json::Node& array) {
  return json::read<std::vector<ImagenRefImage>>(array);
}

bool acquire_run_slot(ImagenState& state) {
  std::unique_lock lock(state.gate_mu);
  // The condition is checked again under gate_mu after each wake-up, so a stray one takes no slot.
  // Each true result must be paired with one release_run_slot, or the slot stays taken.
  state.slot_freed.wait(lock, [&] { return state.ending || state.running < 4; });
  // Ending wins even when a slot is free, and no slot is counted, so the caller has none to
  // release.
  if (state.ending) return false;
  ++state.running;
  return true;
}

void end_queued_tasks(ImagenState& state) {
  {
    std::lock_guard lock(state.gate_mu);
    // Set under gate_mu so that a waiter between its check and its sleep cannot miss the change.
    // All waiters are then woken, as each has to leave.
    state.ending = true;
  }
  state.stop_calls = true;
  state.slot_freed.notify_all();
}

void release_run_slot(ImagenState& state) {
  {
    std::lock_guard lock(state.gate_mu);
    // The count is unsigned: going below zero would wrap to a huge number and block every later
    // acquire.
    if (state.running > 0) --state.running;
  }
  // One freed slot can serve one waiter, so waking a single one is enough.
  state.slot_freed.notify_one();
}

}  // namespace kovra::imagen
