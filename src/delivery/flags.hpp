// Dangerous items of a delivery request: acceptance commands and allowed
// paths that a start may run only after the user acknowledged each by code.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "delivery/request.hpp"

namespace kovra::delivery {

struct Flag {
  std::string code;
  std::string message;

  bool operator==(const Flag&) const = default;

  static constexpr std::string_view json_name = "struct Flag";
  static constexpr auto json_fields() {
    return std::tuple{json::required("code", &Flag::code), json::required("message", &Flag::message)};
  }
};

// The flags of the commands in order, then those of the allowed paths.
std::vector<Flag> check_acceptance_command(const Request& request);

// The messages of the flags whose code is not among `acknowledged`.
std::vector<std::string> unacknowledged_flags(const Request& request, const std::vector<std::string>& acknowledged);

// A JSON array of {code, message}.
json::Json serialize_flag(const std::vector<Flag>& flags);

// A version-control, hook, continuous-integration or build entry point.
bool is_sensitive_path(std::string_view path);

// A drive letter, ":" and a separator, or two leading separators (a network,
// device or verbatim path); "/" and "\" both separate.
bool is_windows_absolute(std::string_view text);

// Absolute, home-relative, drive-rooted, or with a ".." part.
bool path_leaves_project(std::string_view text);

}  // namespace kovra::delivery
