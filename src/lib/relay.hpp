// The executable's helper modes: choosing one, the hook relay and the
// status-line relay. Each mode takes its arguments,
// environment and standard streams from a `HelperContext`, so that it runs the
// same in a test as in the process. The modes that need the code index or the
// image decoders run from libkovra_app.so (lib/mcp_relay.hpp,
// lib/index_scan.hpp, imagen/mcp_server.hpp): nothing here
// may reach SQLite, HTTP libraries or the parsers, so that a relay maps only
// the C runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::app {

inline constexpr std::uint16_t kDefaultHookPort = 45913;

// The mode flags, in the order in which they win over each other.
enum class HelperMode { kHookRelay, kStatuslineRelay, kMcpIndex, kMcpImage, kIndexScan };

// The first mode of that order whose flag equals some argument exactly.
std::optional<HelperMode> helper_mode(std::span<const std::string> args);

// The argument right after the first one equal to `name`; nothing when the
// option is missing or last.
std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view name);

// Decimal digits with an optional leading "+"; nothing when the text is not
// such a number or does not fit.
std::optional<std::uint16_t> parse_port(std::string_view text);
std::optional<std::uint64_t> parse_generation(std::string_view text);

// The value of an environment variable, nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Standard input, up to buf.size() bytes a call: how many, 0 at its end;
// nothing on a read failure.
using InputRead = std::function<std::optional<std::size_t>(std::span<char> buf)>;
// Writes all of `text`, unbuffered; a failure (a closed pipe) is ignored.
using OutputWrite = std::function<void(std::string_view text)>;

struct HelperContext {
  std::span<const std::string> args;  // the program name included
  EnvLookup env;
  InputRead in;
  OutputWrite out;
  OutputWrite err;
};

// Each returns the process exit code.
int relay_hook_event(const HelperContext& ctx);
int relay_statusline(const HelperContext& ctx);

// Whether a mode runs from libkovra_app.so (`--mcp-index`, `--mcp-image`,
// `--index-scan`).
bool runs_in_app_library(HelperMode mode);

// This process's arguments, environment and standard streams.
HelperContext stdio_context(std::span<const std::string> args);

// Runs one of the modes above on this process's arguments, environment and
// standard streams.
int run_helper(HelperMode mode, std::span<const std::string> args);

}  // namespace kovra::app
