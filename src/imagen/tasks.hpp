// Image tasks: the records, the shared store mirrored to tasks.json, the
// run slots of the workers and the views the local service answers with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class App;
}

namespace kovra::imagen {

// A generic value: keys come out in ascending byte order.
using Value = nlohmann::json;

struct ImagenImage {
  std::string path;
  std::string mime;
  std::string revisedPrompt{};
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
  bool deleted = false;

  static constexpr std::string_view json_name = "struct ImagenImage";
  static constexpr auto json_fields() {
    using I = ImagenImage;
    return std::tuple{json::required("path", &I::path),   json::required("mime", &I::mime),
                      json::field("revisedPrompt", &I::revisedPrompt), json::field("width", &I::width),
                      json::field("height", &I::height), json::field("bytes", &I::bytes),
                      json::field("deleted", &I::deleted)};
  }
  bool operator==(const ImagenImage&) const = default;
};

struct ImagenRefImage {
  std::string id;
  std::string name;
  std::string path;
  std::string url;
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;

  static constexpr std::string_view json_name = "struct ImagenRefImage";
  static constexpr auto json_fields() {
    using R = ImagenRefImage;
    return std::tuple{json::field("id", &R::id),       json::field("name", &R::name),
                      json::field("path", &R::path),   json::field("url", &R::url),
                      json::field("mime", &R::mime),   json::field("width", &R::width),
                      json::field("height", &R::height)};
  }
  bool operator==(const ImagenRefImage&) const = default;
};

struct ImagenTask {
  std::string id;
  std::string prompt;
  std::string model;
  std::string size;
  std::string quality;
  uint32_t n = 0;
  std::string status;
  std::vector<ImagenImage> images;
  std::string error;
  std::string source;
  uint64_t createdAt = 0;
  uint64_t finishedAt = 0;
  std::string resolvedSize;
  bool sizeAdjusted = false;
  std::vector<std::string> resultUrls;
  std::vector<ImagenRefImage> refImages;
  std::string styleName;
  std::string conversationId;
  std::optional<std::string> ownerId;

  static constexpr std::string_view json_name = "struct ImagenTask";
  static constexpr auto json_fields() {
    using T = ImagenTask;
    return std::tuple{json::required("id", &T::id),
                      json::required("prompt", &T::prompt),
                      json::required("model", &T::model),
                      json::required("size", &T::size),
                      json::required("quality", &T::quality),
                      json::required("n", &T::n),
                      json::required("status", &T::status),
                      json::field("images", &T::images),
                      json::field("error", &T::error),
                      json::required("source", &T::source),
                      json::required("createdAt", &T::createdAt),
                      json::field("finishedAt", &T::finishedAt),
                      json::field("resolvedSize", &T::resolvedSize),
                      json::field("sizeAdjusted", &T::sizeAdjusted),
                      json::field("resultUrls", &T::resultUrls),
                      json::field("refImages", &T::refImages),
                      json::field("styleName", &T::styleName),
                      json::field("conversationId", &T::conversationId),
                      json::field("ownerId", &T::ownerId).unless_empty()};
  }
  bool operator==(const ImagenTask&) const = default;
};

inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kSucceeded = "succeeded";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCanceled = "canceled";

inline constexpr std::string_view kRestartError = "应用重启导致生成中断";

std::filesystem::path imagen_dir();
std::filesystem::path tasks_file();
std::filesystem::path images_dir();
std::filesystem::path refs_dir();

// Pictures are read only inside refs and images, compared on canonical paths
// (links, "." and ".." resolved): a task record edited by hand must not make
// a reader serve another file.
inline constexpr std::string_view kOutsideMaterial = "拒绝访问：目标路径不在文生图素材目录内";
// The canonical path of the existing file `path` inside refs or images.
// Failures: "参考图不存在: {}" when it does not resolve, else kOutsideMaterial.
Result<std::filesystem::path> check_material_path(std::string_view path);
// The same for a task's picture, whose file not resolving fails as its read
// would: "读取图片失败: {}" with the system's text.
Result<std::filesystem::path> check_picture_path(std::string_view path);

// The one store of image tasks, managed by the application.
class ImagenState {
 public:
  explicit ImagenState(std::vector<ImagenTask> loaded) : tasks(std::move(loaded)) {}

  std::mutex task_mu;  // the task lock
  std::vector<ImagenTask> tasks;
  std::mutex gate_mu;  // the run-slot gate lock
  unsigned running = 0;
  std::condition_variable slot_freed;
  // The application is ending (under the gate lock): a task still waiting
  // for a slot no longer starts, and stays queued for the next start-up.
  bool ending = false;
  // Set with `ending`: the channel calls in flight drop their requests.
  std::atomic<bool> stop_calls{false};

  // Set by the load when tasks.json had to be set aside: the next save copies
  // the file there first.
  std::optional<std::filesystem::path> bad_copy;
};

struct LoadOutcome {
  std::vector<ImagenTask> tasks;
  // The damaged file's copy to make before the next save, when one was skipped.
  std::optional<std::filesystem::path> bad_copy;
};

// Reads tasks.json: unfinished tasks become failed (saved once); a malformed
// record is skipped and the file kept aside as tasks.json.bad-{ms}.
LoadOutcome load_tasks();
std::unique_ptr<ImagenState> make_state();

// Writes the whole list; fails with the write's message (the list in memory
// is kept either way).
Status save_tasks(ImagenState& state);
// The same, a failure written to the error output.
void save_and_report(ImagenState& state);

// No queued task starts from now on, and the calls already running stop
// (their tasks record nothing).
void end_queued_tasks(ImagenState& state);

std::optional<ImagenTask> get_task(ImagenState& state, std::string_view id);
std::vector<ImagenTask> list_tasks(ImagenState& state, uint64_t limit);

enum class CancelOutcome { missing, canceled, already_finished };
// Marks a queued or running task canceled and saves; a finished one is left
// as it is (and saved likewise).
CancelOutcome cancel_task_outcome(ImagenState& state, std::string_view id);
bool cancel_task(ImagenState& state, std::string_view id);
// The task is canceled or no longer in the store.
bool is_task_canceled(ImagenState& state, std::string_view id);

void emit_task_event(app::App& app, const ImagenTask& task);

std::string serialize_task(const ImagenTask& task);
// tasks.json's indented form of the list.
std::string write_tasks_file_text(const std::vector<ImagenTask>& tasks);

Value task_view(const ImagenTask& task);
Value task_list_view(const std::vector<ImagenTask>& tasks);
uint64_t query_limit(std::string_view query);

std::string write_ref_images(const std::vector<ImagenRefImage>& refs);
std::string serialize_ref_images(const std::vector<ImagenRefImage>& refs);
std::string serialize_ref_image(const ImagenRefImage& ref);
Result<std::vector<ImagenRefImage>> deserialize_ref_image(const json::Node& array);

// Waits for one of the four run slots; false once the application is ending.
[[nodiscard]] bool acquire_run_slot(ImagenState& state);
void release_run_slot(ImagenState& state);

}  // namespace kovra::imagen
