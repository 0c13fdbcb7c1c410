// A delivery request: the goal, the allowed paths, the acceptance commands
// and items, and the models and engines of one delivery task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::delivery {

// One acceptance command: the program, then its arguments.
using Command = std::vector<std::string>;

struct Request {
  std::string goal;
  std::vector<std::string> scope;
  std::vector<Command> commands;
  bool autoCommit = false;
  std::optional<std::string> codingModel{};
  std::optional<std::string> reviewModel{};
  std::optional<std::string> codingFallbackModel{};
  std::optional<std::string> reviewFallbackModel{};
  std::optional<std::string> codingEngine{};
  std::optional<std::string> reviewEngine{};
  std::optional<std::string> sourceSessionId{};
  std::vector<std::string> acceptance{};
  std::optional<std::string> sessionModel{};

  bool operator==(const Request&) const = default;

  static constexpr std::string_view json_name = "struct Request";
  static constexpr auto json_fields() {
    using json::field;
    using json::required;
    return std::tuple{required("goal", &Request::goal),
                      required("scope", &Request::scope),
                      required("commands", &Request::commands),
                      required("autoCommit", &Request::autoCommit),
                      field("codingModel", &Request::codingModel),
                      field("reviewModel", &Request::reviewModel),
                      field("codingFallbackModel", &Request::codingFallbackModel),
                      field("reviewFallbackModel", &Request::reviewFallbackModel),
                      field("codingEngine", &Request::codingEngine).unless_empty(),
                      field("reviewEngine", &Request::reviewEngine).unless_empty(),
                      field("sourceSessionId", &Request::sourceSessionId).unless_empty(),
                      field("acceptance", &Request::acceptance).unless_empty(),
                      field("sessionModel", &Request::sessionModel).unless_empty()};
  }
};

// Reads a request from JSON text (a key given twice is refused).
Result<Request> deserialize_request(std::string_view text);
// Reads a request from an already parsed value (a command argument).
Result<Request> request_from_value(const json::Node& value);
// The written form, keys in declared order.
json::Json serialize_request(const Request& request);
// The request's compact JSON text, "null" for none; equal texts are equal requests.
Result<std::string> request_json_text(const std::optional<Request>& request);
// A list of commands: an array whose every element is an array of strings.
Result<std::vector<Command>> deserialize_command_list(const json::Node& value);
// A deep copy.
Request clone_request(const Request& request);

}  // namespace kovra::delivery
