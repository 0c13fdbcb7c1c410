/*
 * Relays JSON-RPC messages line by line between the input and the output. Each valid line goes to
 * the shared pool when the environment names one, and is answered from the project's own index if
 * there is no pool, the pool call fails or the message is a delivery call. LineReader cuts the
 * input into lines, forward_to_mcp_pool does one HTTP exchange per message, and LocalIndexAnswerer
 * keeps its database connection between answers. Messages are handled one at a time, so replies
 * leave in the order of the input.
 */
#include "lib/mcp_relay.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "evolution/asset_guard.hpp"
#include "index/db.hpp"
#include "index/parse.hpp"
#include "platform/loopback_exchange.hpp"
#include "vault/memory_tools.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoolConnectLimit = 600ms;
constexpr auto kPoolIoLimit = 5000ms;
constexpr std::size_t kPoolAnswerCap = 2'101'248;  // 2 MiB plus 4 KiB

// The input's lines without their '\n', the last one also without it; the
// input ends at its end or at a read failure.
class LineReader {
 public:
  explicit LineReader(const InputRead& in) : in_(in) {}

  bool next(std::string& line) {
    for (;;) {
      // Starts at scanned_, not start_, so a long line arriving in many reads is not searched
      // again from its beginning.
      const std::size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(pending_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = pending_.size();
      // After the end, text without a final '\n' is handed out once as the last line; an input
      // ending in '\n' gives no extra empty one.
      if (ended_) {
        if (start_ == pending_.size()) return false;
        line.assign(pending_, start_);
        start_ = scanned_ = pending_.size();
        return true;
      }
      // Drops the lines already handed out. If pending_ is "ab\ncd" and "ab" was returned, start_
      // is 3 and scanned_ 5; afterwards pending_ is "cd", start_ 0 and scanned_ 2.
      pending_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
      char buf[65536];
      const std::optional<std::size_t> n = in_(buf);
      if (!n || *n == 0)
        ended_ = true;
      else
        pending_.append(buf, *n);
    }
  }

 private:
  // Held by reference: the InputRead must outlive the reader.
  const InputRead& in_;
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // searched for '\n' up to here
  bool ended_ = false;
};

std::string project_root(std::span<const std::string> args) {
  if (auto value = option_value(args, "--project")) return std::string(*value);
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : core::utf8_lossy(cwd.native());
}

void write_line(const OutputWrite& out, std::string_view line) {
  std::string text(line);
  text += '\n';
  out(text);
}

}  // namespace

std::optional<McpPool> mcp_pool_from_env(const EnvLookup& env) {
  const auto text = [&](const std::string& name) -> std::string {
    std::optional<std::string> value = env(name);
    // Unset and invalid UTF-8 both become an empty text, and an empty token then means no pool.
    return value && core::is_valid_utf8(*value) ? std::move(*value) : std::string();
  };
  const std::optional<std::uint16_t> port = parse_port(text("KOVRA_HOOK_PORT"));
  std::string token = text("KOVRA_MCP_POOL_TOKEN");
  if (!port || *port == 0 || core::trim_unicode_space(token).empty()) return std::nullopt;
  return McpPool{*port, std::move(token)};
}

Result<std::optional<std::string>> forward_to_mcp_pool(const McpPool& pool, std::string_view project_root,
                                                       const json::Json& message) {
  json::Json envelope = json::Json::object();
  envelope["projectRoot"] = std::string(project_root);
  envelope["rpc"] = message;
  const std::string body = json::dump_compact(envelope);
  const std::string request = fmt::format(
      "POST /kovra-mcp-pool HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-KOVRA-Mcp-Token: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      pool.port, pool.token, body.size(), body);

  platform::LoopbackLimits limits;
  limits.connect_timeout = kPoolConnectLimit;
  limits.io_timeout = kPoolIoLimit;
  limits.max_bytes = kPoolAnswerCap;
  const std::string answer = core::utf8_lossy(KOVRA_TRY(platform::loopback_exchange(pool.port, request, limits)));

  const auto split = answer.find("\r\n\r\n");
  if (split == std::string::npos) return fail("pool answer without a header end");
  const std::string_view head = std::string_view(answer).substr(0, split);
  const std::string_view rest = std::string_view(answer).substr(split + 4);

  std::string_view first_line = head.substr(0, head.find('\n'));
  if (first_line.ends_with('\r')) first_line.remove_suffix(1);
  const std::string_view first_word = core::first_word(first_line);
  // For "HTTP/1.1 200 OK" first_word is "HTTP/1.1" and after_first " 200 OK", from which 200 is
  // read. The offset uses first_word's data pointer, as it is a view into first_line.
  const std::string_view after_first =
      first_line.substr(static_cast<std::size_t>(first_word.data() - first_line.data()) + first_word.size());
  // parse_port serves as a 16-bit number parser; a missing or unreadable status counts as 500 and
  // so as a failure.
  const std::uint16_t status = parse_port(core::first_word(after_first)).value_or(500);

  if (status == 200) {
    const std::string_view reply = core::trim_unicode_space(rest);
    // An empty 200 body and a 204 both mean success without a reply, so the caller writes nothing
    // and does not fall back.
    if (reply.empty()) return std::nullopt;
    return std::string(reply);
  }
  if (status == 204) return std::nullopt;
  return fail(fmt::format("pool answered {}", status));
}

index::DispatchHost index_dispatch_host(EnvLookup env) {
  index::DispatchHost host;
  host.memory_tool = [](std::string_view name, const json::Node& args, const std::string& project) {
    vault::MemoryToolContext context;
    context.data_dir = data_dir();
    // One parser for all code spans of a call, made on the first one.
    std::unique_ptr<index::parse::ParserCache> parsers;
    // parsers is captured by reference; it lives in this call's frame, which outlasts the tool
    // call below.
    context.definitions = [&parsers](std::string_view source, std::string_view ext, std::string_view symbol) {
      if (!parsers) parsers = std::make_unique<index::parse::ParserCache>();
      return index::parse::definition_lines(*parsers, ext, source, symbol);
    };
    // A lesson proposal must be fit to stand in the learned-rules file.
    context.guard = [](std::string_view lesson) {
      return evolution::evolution_asset_guard(".kovra/rules/rsi-learned.md", lesson).has_value();
    };
    return vault::engineering_memory_tool(name, args, project, context);
  };
  host.env = std::move(env);
  return host;
}

// db_path_ is computed from project_root_, the member, as the parameter is already moved from;
// this relies on project_root_ being declared first in the class.
LocalIndexAnswerer::LocalIndexAnswerer(std::string project_root, EnvLookup env)
    : project_root_(std::move(project_root)),
      db_path_(index::db_path(project_root_)),
      host_(index_dispatch_host(std::move(env))) {}

std::optional<std::string> LocalIndexAnswerer::answer(const json::Node& message) {
  index::refresh_connection(conn_, db_path_);
  auto reply = index::index_mcp_dispatch(message, conn_ ? &conn_->db : nullptr, project_root_, host_);
  if (!reply) return std::nullopt;
  return index::dump_value(*reply);
}

int relay_mcp_index(const HelperContext& ctx) {
  const std::string root = project_root(ctx.args);
  const std::optional<McpPool> pool = mcp_pool_from_env(ctx.env);
  LocalIndexAnswerer local(root, ctx.env);
  LineReader lines(ctx.in);
  std::string line;
  while (lines.next(line)) {
    // Invalid UTF-8 ends the whole relay with exit code 0, whereas a blank line or unparsable JSON
    // is only skipped.
    if (!core::is_valid_utf8(line)) break;
    const std::string_view text = core::trim_unicode_space(line);
    if (text.empty()) continue;
    auto node = json::parse(text);
    if (!node) continue;
    // The delivery tools need this terminal's identity, which only this
    // process has: they are never sent to the pool.
    if (pool && !index::is_delivery_call(*node)) {
      auto forwarded = forward_to_mcp_pool(*pool, root, json::to_json(*node));
      // Success here includes the case without a reply; only a failure falls through to the local
      // answer.
      if (forwarded) {
        if (*forwarded) write_line(ctx.out, **forwarded);
        continue;
      }
    }
    if (auto reply = local.answer(*node)) write_line(ctx.out, *reply);
  }
  return 0;
}

}  // namespace kovra::app
