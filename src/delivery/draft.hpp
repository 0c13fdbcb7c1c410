// A model's draft of a delivery request: a read-only headless agy run in the
// project that answers in a fixed schema, read strictly, with the verified
// HEAD as its base. Nothing is stored.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/app.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "delivery/request.hpp"
#include "engineering/agy_headless.hpp"

namespace kovra::delivery {

struct Draft {
  std::string goal;
  std::vector<std::string> scope;
  std::vector<Command> commands;
  std::vector<std::string> questions;
  std::vector<std::string> acceptance;
  std::string base;

  static constexpr std::string_view json_name = "struct Draft";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    return std::tuple{required("goal", &Draft::goal),          required("scope", &Draft::scope),
                      required("commands", &Draft::commands),  required("questions", &Draft::questions),
                      field("acceptance", &Draft::acceptance), field("base", &Draft::base)};
  }
};

// The output schema handed to the model.
json::Json draft_schema();
// The brief of the run for a project folder and the goal as entered.
std::string draft_prompt(const std::filesystem::path& folder, std::string_view goal);

Result<Draft> draft_request(const std::filesystem::path& source, const std::string& goal, bool manual,
                            const engineering::agy_headless::RunSettings& settings);

}  // namespace kovra::delivery
