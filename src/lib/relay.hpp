// The executable's helper modes: the hook relay, the status-line relay, the
// code-index MCP relay, the image MCP server and the one-shot index scan. Each
// mode takes its arguments, environment and standard streams from a
// `HelperContext`, so that it runs the same in a test as in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "index/server.hpp"
#include "core/result.hpp"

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
int relay_mcp_index(const HelperContext& ctx);
int mcp_image_mode(const HelperContext& ctx);
// Scans a project into its code index (lib/index_scan.cpp). The executable
// runs it from libkovra_app.so: the index's libraries stay out of the helpers.
int index_scan_mode(const HelperContext& ctx);

// This process's arguments, environment and standard streams.
HelperContext stdio_context(std::span<const std::string> args);

// Runs `mode` (but the index scan) on this process's arguments, environment
// and standard streams.
int run_helper(HelperMode mode, std::span<const std::string> args);

// The shared MCP pool of the running application, as the environment names it.
struct McpPool {
  std::uint16_t port = 0;
  std::string token;
};

// `KOVRA_HOOK_PORT` as a port other than 0 and a `KOVRA_MCP_POOL_TOKEN` that
// is not blank; nothing otherwise.
std::optional<McpPool> mcp_pool_from_env(const EnvLookup& env);

// One message through the pool over a new connection: a reply text, nothing
// (no reply), or a failure after which the message is answered locally.
Result<std::optional<std::string>> forward_to_mcp_pool(const McpPool& pool,
                                                       std::string_view project_root,
                                                       const json::Json& message);

// The dispatch's memory tools and the environment of the delivery tools.
index::DispatchHost index_dispatch_host(EnvLookup env);

// Answers MCP messages in this process, from the project's index database.
// The database is looked for again on each answer until it is there, and
// reopened when a forced scan replaced it.
class LocalIndexAnswerer {
 public:
  LocalIndexAnswerer(std::string project_root, EnvLookup env);
  // The reply to a request; nothing for a notification.
  std::optional<std::string> answer(const json::Node& message);

 private:
  std::string project_root_;
  std::filesystem::path db_path_;
  std::optional<index::IndexConnection> conn_;
  index::DispatchHost host_;
};

}  // namespace kovra::app
