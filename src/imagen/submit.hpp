// Task submission: the request checked against the image settings, its size
// resolved, its references taken in, the channel snapshot taken, the task
// stored and its worker started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/imagen_settings.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "imagen/channel.hpp"
#include "imagen/tasks.hpp"

namespace kovra::app {
class App;
}

namespace kovra::imagen {

struct SubmitReq {
  std::string prompt;
  std::string model;
  std::string size;
  uint32_t n = 0;
  std::vector<std::string> refImages;
  std::string stylePresetId;
  std::string conversationId;

  static constexpr std::string_view json_name = "struct SubmitReq";
  static constexpr auto json_fields() {
    using S = SubmitReq;
    return std::tuple{json::field("prompt", &S::prompt),       json::field("model", &S::model),
                      json::field("size", &S::size),           json::field("n", &S::n),
                      json::field("refImages", &S::refImages), json::field("stylePresetId", &S::stylePresetId),
                      json::field("conversationId", &S::conversationId)};
  }
};

Result<ImagenTask> submit_task(app::App& app, ImagenState& state, const SubmitReq& req, std::string_view source);

// The checks and the snapshot, without storing anything (steps before the
// task enters the store).
struct Prepared {
  ImagenTask task;
  ImagenChannel channel;
};
Result<Prepared> prepare_task(const ImagenSettings& settings, const SubmitReq& req, std::string_view source);

struct SizeResult {
  std::string pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  bool clamped = false;
};
std::optional<SizeResult> resolve_size(std::string_view text);

Result<ImagenRefImage> store_ref_image(std::string_view bytes, std::string_view source_path);

std::string images_api_base(std::string_view text);
std::string gemini_base(std::string_view text);
Result<std::optional<Value>> parse_extra_body(std::string_view text);

}  // namespace kovra::imagen
