// The official agy commands account switching runs: `agy login --status`
// (who is signed in) and `agy logout`, with an environment that cannot point
// agy at an API key or the model gateway, under a hard time limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::agy_login {

// A prepared agy command: program, its arguments, and the variables removed
// from the inherited environment.
struct AgyProcess {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_unset;
};

struct AgyRunOutput {
  std::string stdout;  // UTF-8, invalid bytes replaced
  std::string stderr;  // empty when it could not be collected in time
  std::optional<int32_t> exitCode;  // none when a signal ended it
  bool success = false;             // exitCode is 0
};

// The agy that `agyPath` resolves to (empty: automatic) with `args` after its
// own leading arguments, without GEMINI_API_KEY, GOOGLE_API_KEY and
// GOOGLE_GEMINI_BASE_URL. Never fails.
AgyProcess agy_env(std::string_view agy_path, const std::vector<std::string>& args);

// Runs the command with stdin from /dev/null and both outputs captured: at
// most 10 s for the process, then 1.5 s for each pipe.
Result<AgyRunOutput> run_with_timeout(const AgyProcess& command);

// `agy login --status`: the signed-in e-mail exactly as agy printed it, or
// the reason the login cannot be confirmed. Takes no lock; up to 10 s.
Result<std::string> login_status(std::string_view agy_path);

// The e-mail of the one line "Signed in as <e-mail> (<remark>)" that `stdout`
// must hold, or the format failure text.
Result<std::string> parse_login_status(std::string_view stdout);

}  // namespace kovra::agy_login
