// Reference pictures added from a file, bytes or a link; previews of stored
// references and of task pictures, the latter with a thumbnail cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/tasks.hpp"

namespace kovra::imagen {

struct PictureData {
  std::string base64;
  std::string mime;
  std::string path;

  static constexpr std::string_view json_name = "struct PictureData";
  static constexpr auto json_fields() {
    using P = PictureData;
    return std::tuple{json::field("base64", &P::base64), json::field("mime", &P::mime), json::field("path", &P::path)};
  }
};

Result<ImagenRefImage> add_ref_file(std::string_view path);
Result<ImagenRefImage> add_ref_bytes(std::string_view name, std::string_view base64);
Result<ImagenRefImage> add_ref_url(std::string_view url);

Result<PictureData> read_ref_image(std::string_view path);
Result<std::string> ref_thumbnail(std::string_view path);
Result<PictureData> read_task_image(ImagenState& state, std::string_view task_id, uint64_t index);
// A data URL of the cached thumbnail, made on the first request.
Result<std::string> task_thumbnail(ImagenState& state, std::string_view task_id, uint64_t index);

// The cache files one picture's thumbnail may have, by the type they hold;
// none for a task id that is not a plain name (a record edited by hand).
std::optional<std::filesystem::path> thumbnail_file(std::string_view task_id, uint64_t index, std::string_view mime);
void remove_thumbnails(std::string_view task_id, uint64_t index);

}  // namespace kovra::imagen
