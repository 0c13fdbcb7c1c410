// Client of the local model gateway Tarvik: its address, its model list, the
// gateway namespace of model ids, and one authorised exchange with a limit.
// Every operation blocks, keeps no state and may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::app {
class CommandTable;
}

namespace kovra::tarvik {

inline constexpr std::string_view kDefaultBaseUrl = "http://127.0.0.1:3425";
inline constexpr std::string_view kModelPrefix = "tarvik/";

struct TarvikModel {
  std::string id;
  std::string display_name;
  std::string owned_by;
  std::vector<std::string> efforts;

  bool operator==(const TarvikModel&) const = default;
};


// Trimmed, without trailing slashes; the default address when nothing is left.
std::string base_url(std::string_view configured);

// The model list of the gateway at that (raw) address; never empty.
Result<std::vector<TarvikModel>> list_models(std::string_view configured);

// The id in the gateway namespace ("tarvik/" in front, unless already there).
std::string qualify_model_id(std::string_view model);

// The prefixed id for a user's model name, when it is prefixed already or
// names one of the listed models exactly.
std::optional<std::string> resolve_model(std::string_view name, const std::vector<TarvikModel>& models);

// {"customModels": {prefixed id: {"apiProvider": ..., "modelName": id}}},
// members in ascending byte order.
json::Json custom_models_config(const std::vector<TarvikModel>& models);

// GET without a body, POST with the bearer token and the body as JSON. The
// whole exchange must finish within `limit`. The answer's body (at most 256 KiB).
Result<std::string> http_request(std::string_view url, std::string_view token, const std::optional<json::Json>& body,
                                 std::chrono::milliseconds limit);

// The version named by GET {base}/api/hello, or "unknown".
Result<std::string> probe(std::string_view configured);

// The gateway commands of the front end.
void register_tarvik_commands(app::CommandTable& table);

}  // namespace kovra::tarvik
