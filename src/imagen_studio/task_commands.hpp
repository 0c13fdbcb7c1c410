// The front end's actions on image tasks: submit, list, size preview, cancel,
// and deletion of a task or one picture with their files and thumbnails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/submit.hpp"
#include "imagen/tasks.hpp"

namespace kovra::app {
class App;
}

namespace kovra::imagen {

std::filesystem::path thumbs_dir();

Result<ImagenTask> submit_from_page(app::App& app, ImagenState& state, const SubmitReq& req);
// Newest first; 100 when no limit is given, never more than 500.
std::vector<ImagenTask> list_for_page(ImagenState& state, std::optional<uint64_t> limit);
// {pixels, w, h, clamped}, or null for a text that is not a size.
json::Json size_answer(std::string_view input);

Result<ImagenTask> cancel_from_page(app::App& app, ImagenState& state, std::string_view task_id);
Status delete_task_files(app::App& app, ImagenState& state, std::string_view task_id);
Result<ImagenTask> delete_picture(app::App& app, ImagenState& state, std::string_view task_id, uint64_t index);

}  // namespace kovra::imagen
