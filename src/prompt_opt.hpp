// The prompt optimiser: one print-mode run of agy, every tool denied, that
// rewrites a rough idea into one development instruction.
#pragma once

#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::prompt_opt {

struct OptimizeReq {
  std::string raw;
  std::string context{};
  std::string feedback{};
  std::string previous{};
  std::string model{};

  static constexpr std::string_view json_name = "struct OptimizeReq";
  static constexpr auto json_fields() {
    using R = OptimizeReq;
    return std::tuple{json::required("raw", &R::raw), json::field("context", &R::context),
                      json::field("feedback", &R::feedback), json::field("previous", &R::previous),
                      json::field("model", &R::model)};
  }
};

// The prompt of the run; pure.
std::string build_prompt(const OptimizeReq& req);

// The run settings passed with --settings: the deny list, and on a gateway
// run the provider and the gateway's custom models.
json::Json run_settings(const std::optional<json::Json>& custom_models);

// Runs agy once and answers its trimmed output. `gateway` is the gateway's
// base address when it is switched on; `token` its access token.
Result<std::string> optimize(const OptimizeReq& req, const std::string& default_model, const std::string& agy_path,
                             const std::optional<std::string>& gateway, const std::string& token);

}  // namespace kovra::prompt_opt
