/*
 * Runs one image task from the queue to its recorded outcome on its own thread. The task takes a
 * run slot, is marked running, makes its channel request with task_mu free, and gives the slot
 * back before any picture is written to disk. The outcome is then stored under task_mu and
 * announced from a copy. Because the lock is free in between, the task is looked up again by id
 * each time and may have been canceled or removed meanwhile.
 */
#include "imagen/worker.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/clock.hpp"
#include "imagen/agent.hpp"
#include "imagen/image_info.hpp"
#include "imagen/images_api.hpp"
#include "platform/fs.hpp"
#include "platform/thread_name.hpp"

namespace kovra::imagen {
namespace {

namespace fs = std::filesystem;

// A type not listed here gets "png", which agrees with the "image/png" that run_task fills in for
// an empty type.
std::string extension_for(std::string_view mime) {
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// Deletion errors are dropped, so one file that cannot be removed does not stop the rest.
void remove_files(const std::vector<ImagenImage>& images) {
  std::error_code ec;
  for (const ImagenImage& image : images) fs::remove(image.path, ec);
}

bool application_ending(ImagenState& state) {
  std::lock_guard lock(state.gate_mu);
  return state.ending;
}

}  // namespace

// Returns a reference, so assigning to it changes the request made by tasks that read it
// afterwards.
ChannelCall& channel_call() {
  static ChannelCall call = call_images_api;
  return call;
}

void start_worker(app::App& app, ImagenState& state, std::string task_id, ImagenChannel channel) {
  // The thread owns its id and channel but only refers to app and state, so both must outlive it.
  app.spawn_long([&app, &state, id = std::move(task_id), ch = std::move(channel)] {
    platform::set_current_thread_name(fmt::format("imagen-{}", id));
    run_task(app, state, id, ch);
  });
}

void run_task(app::App& app, ImagenState& state, const std::string& task_id, const ImagenChannel& channel) {
  // An application that is ending starts no call: the task stays queued and
  // the next start-up marks it interrupted, as for a task the exit cut off.
  if (!acquire_run_slot(state)) return;
  {
    std::lock_guard lock(state.task_mu);
    auto it = std::find_if(state.tasks.begin(), state.tasks.end(), [&](const ImagenTask& t) { return t.id == task_id; });
    if (it == state.tasks.end() || it->status != kQueued) {
      // The normal release comes only after the request, so this early exit has to give the slot
      // back itself.
      release_run_slot(state);
      return;
    }
    it->status = std::string(kRunning);
  }
  save_and_report(state);
  if (auto copy = get_task(state, task_id)) emit_task_event(app, *copy);

  const ChannelCall call = channel_call();
  ChannelResult result = [&] {
    const CallStopScope stopping(state.stop_calls);
    return call(channel, state, task_id);
  }();
  release_run_slot(state);
  // A call that returns after the window has gone records nothing: the
  // application started again may own tasks.json by now, and reads this task,
  // still running in the file, as cut off by the exit.
  if (application_ending(state)) return;

  std::vector<ImagenImage> saved;
  if (auto* images = std::get_if<std::vector<ChannelImage>>(&result)) {
    std::error_code ec;
    const fs::path dir = images_dir();
    fs::create_directories(dir, ec);
    std::optional<std::string> failure;
    if (ec) failure = ec.message();
    for (size_t i = 0; !failure && i < images->size(); ++i) {
      const ChannelImage& picture = (*images)[i];
      ImagenImage image;
      image.mime = picture.mime.empty() ? "image/png" : picture.mime;
      // The index starts at 0: the second picture of task "t7", a JPEG, becomes "t7-1.jpg".
      const fs::path file = dir / fmt::format("{}-{}.{}", task_id, i, extension_for(image.mime));
      if (auto written = platform::write_file_synced(file, picture.bytes); !written) {
        failure = written.error();
        break;
      }
      image.path = file.string();
      image.revisedPrompt = picture.revisedPrompt;
      image.bytes = picture.bytes.size();
      if (auto size = read_image_size(picture.bytes)) {
        image.width = size->width;
        image.height = size->height;
      }
      saved.push_back(std::move(image));
    }
    // Pictures are kept all or none: if the third of four cannot be written, the first two are
    // deleted and the task fails. Assigning to result ends the list that images points to.
    if (failure) {
      remove_files(saved);
      saved.clear();
      result = ChannelFailure{*failure, {}};
    }
  }

  // Read only now, because a failed write has turned a successful result into a failure.
  const bool succeeded = std::holds_alternative<std::vector<ChannelImage>>(result);
  std::optional<ImagenTask> copy;
  bool kept = false;
  {
    std::lock_guard lock(state.task_mu);
    auto it = std::find_if(state.tasks.begin(), state.tasks.end(), [&](const ImagenTask& t) { return t.id == task_id; });
    if (it != state.tasks.end()) {
      // A cancellation made during the request stands: neither status nor pictures are
      // overwritten.
      if (it->status != kCanceled) {
        if (succeeded) {
          it->status = std::string(kSucceeded);
          it->images = saved;
          kept = true;
        } else {
          auto& failure = std::get<ChannelFailure>(result);
          it->status = std::string(kFailed);
          it->error = failure.message;
          it->resultUrls = failure.resultUrls;
        }
        it->finishedAt = core::now_ms();
      }
      copy = *it;
    }
  }
  save_and_report(state);
  // No task refers to these files when it was canceled or removed, so they are deleted.
  if (succeeded && !kept) remove_files(saved);
  if (copy) emit_task_event(app, *copy);
}

}  // namespace kovra::imagen
