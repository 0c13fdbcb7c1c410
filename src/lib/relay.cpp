#include "lib/relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "core/text.hpp"
#include "evolution/asset_guard.hpp"
#include "index/db.hpp"
#include "platform/loopback_exchange.hpp"
#include "platform/std_streams.hpp"
#include "vault/memory_tools.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHookPath = "/kovra-hook";
constexpr std::string_view kStatuslinePath = "/kovra-statusline";
constexpr auto kShortExchangeLimit = 800ms;
constexpr std::size_t kShortAnswerCap = std::size_t{8} << 20;
constexpr auto kPoolConnectLimit = 600ms;
constexpr auto kPoolIoLimit = 5000ms;
constexpr std::size_t kPoolAnswerCap = 2'101'248;  // 2 MiB plus 4 KiB

using core::parse_unsigned;

std::uint16_t port_option(std::span<const std::string> args) {
  return option_value(args, "--port").and_then(parse_port).value_or(kDefaultHookPort);
}

// An environment variable as text: empty when unset or not UTF-8.
std::string env_text(const HelperContext& ctx, const std::string& name) {
  std::optional<std::string> value = ctx.env(name);
  if (!value || !core::is_valid_utf8(*value)) return {};
  return std::move(*value);
}

// The rest of the input; nothing on a read failure.
std::optional<std::string> read_all(const InputRead& in) {
  std::string data;
  char buf[65536];
  for (;;) {
    const std::optional<std::size_t> n = in(buf);
    if (!n) return std::nullopt;
    if (*n == 0) return data;
    data.append(buf, *n);
  }
}

// Standard input as UTF-8 text; nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_input_text(const InputRead& in) {
  std::optional<std::string> text = read_all(in);
  if (text && !core::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

// The input's lines without their '\n', the last one also without it; the
// input ends at its end or at a read failure.
class LineReader {
 public:
  explicit LineReader(const InputRead& in) : in_(in) {}

  bool next(std::string& line) {
    for (;;) {
      const std::size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(pending_, start_, nl - start_);
        start_ = scanned_ = nl + 1;
        return true;
      }
      scanned_ = pending_.size();
      if (ended_) {
        if (start_ == pending_.size()) return false;
        line.assign(pending_, start_);
        start_ = scanned_ = pending_.size();
        return true;
      }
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
  const InputRead& in_;
  std::string pending_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // searched for '\n' up to here
  bool ended_ = false;
};

bool is_json_text(std::string_view text) {
  return core::is_valid_utf8(text) && json::parse(text).has_value();
}

// ---- the two short relays' HTTP exchange ----

// The query as a URL parser would put it on the wire: tabs and line breaks
// dropped, cut at a '#', and the bytes a query may not hold percent-encoded.
std::string wire_query(std::string_view query) {
  std::string out;
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '#') break;
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// A header value that can stand on one header line.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

enum class Parsed { kNeedMore, kDone, kBad };

// A chunked body; kNeedMore until the last chunk and the trailers are in.
// Only checked, not kept, without `body`.
Parsed decode_chunked(std::string_view rest, std::string* body) {
  for (;;) {
    const auto line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return Parsed::kNeedMore;
    std::string_view size_text = rest.substr(0, line_end);
    size_text = trim_ows(size_text.substr(0, size_text.find(';')));
    if (size_text.empty() || size_text.size() > 15) return Parsed::kBad;
    std::size_t size = 0;
    for (const char c : size_text) {
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return Parsed::kBad;
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    rest.remove_prefix(line_end + 2);
    if (size == 0) {
      // Trailer lines, up to an empty one.
      for (;;) {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos) return Parsed::kNeedMore;
        if (end == 0) return Parsed::kDone;
        rest.remove_prefix(end + 2);
      }
    }
    if (rest.size() < size + 2) return Parsed::kNeedMore;
    if (rest.substr(size, 2) != "\r\n") return Parsed::kBad;
    if (body) body->append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

// Reads an HTTP/1.1 answer from the bytes received; `closed` says that no
// more will come. Without `out` the answer is only checked for being whole.
Parsed parse_answer(std::string_view bytes, bool closed, HttpAnswer* out) {
  const Parsed short_of_bytes = closed ? Parsed::kBad : Parsed::kNeedMore;
  for (;;) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return short_of_bytes;
    std::string_view head = bytes.substr(0, head_end);
    std::string_view rest = bytes.substr(head_end + 4);

    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      return Parsed::kBad;
    }
    const auto status = parse_unsigned<std::uint16_t>(status_line.substr(9, 3));
    if (!status || status_line.substr(9, 1) == "+" ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
      return Parsed::kBad;
    }

    std::optional<std::string_view> length;
    bool chunked = false;
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return Parsed::kBad;
      const std::string_view name = line.substr(0, colon);
      const std::string_view value = trim_ows(line.substr(colon + 1));
      if (core::iequals_ascii(name, "Content-Length") && !length) length = value;
      if (core::iequals_ascii(name, "Transfer-Encoding") && value.size() >= 7 &&
          core::iequals_ascii(value.substr(value.size() - 7), "chunked")) {
        chunked = true;
      }
    }

    if (*status >= 100 && *status < 200 && *status != 101) {
      bytes = rest;  // an interim answer; the real one follows
      continue;
    }
    if (out) {
      out->status = *status;
      out->body.clear();
    }
    if (*status == 204 || *status == 304) return Parsed::kDone;
    if (chunked) {
      const Parsed p = decode_chunked(rest, out ? &out->body : nullptr);
      return p == Parsed::kNeedMore ? short_of_bytes : p;
    }
    if (length) {
      const auto n = parse_unsigned<std::uint64_t>(*length);
      if (!n || length->starts_with('+')) return Parsed::kBad;
      if (rest.size() < *n) return short_of_bytes;
      if (out) out->body = std::string(rest.substr(0, static_cast<std::size_t>(*n)));
      return Parsed::kDone;
    }
    if (!closed) return Parsed::kNeedMore;
    if (out) out->body = std::string(rest);
    return Parsed::kDone;
  }
}

// POST of a JSON body to 127.0.0.1:port, the whole exchange within 800 ms.
// Nothing when there is no complete answer in time.
std::optional<HttpAnswer> post_json(std::uint16_t port, std::string_view path, std::string_view query,
                                    std::string_view extra_headers, std::string_view body) {
  std::string target(path);
  if (!query.empty()) target += fmt::format("?{}", wire_query(query));
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      target, port, extra_headers, body.size(), body);
  platform::LoopbackLimits limits;
  limits.connect_timeout = kShortExchangeLimit;
  limits.io_timeout = kShortExchangeLimit;
  limits.deadline = std::chrono::steady_clock::now() + kShortExchangeLimit;
  limits.max_bytes = kShortAnswerCap;
  auto bytes = platform::loopback_exchange(port, request, limits, [](std::string_view received) {
    return parse_answer(received, false, nullptr) == Parsed::kDone;
  });
  if (!bytes) return std::nullopt;
  HttpAnswer answer;
  if (parse_answer(*bytes, true, &answer) != Parsed::kDone) return std::nullopt;
  return answer;
}

// ---- hook relay ----

std::string hook_event_name(std::string_view input) {
  auto node = json::parse(input);
  if (!node || !node->is_object()) return {};
  const json::Node* name = node->find("hookEventName");
  return name && name->is_string() ? name->text : std::string();
}

std::string_view fallback_answer(std::string_view event) {
  if (event == "Stop") return R"({"decision":"stop"})";
  if (event == "PreToolUse") return R"({"decision":"allow"})";
  return "{}";
}

// ---- MCP-index relay ----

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

std::optional<HelperMode> helper_mode(std::span<const std::string> args) {
  static constexpr std::pair<std::string_view, HelperMode> kFlags[] = {
      {"--hook-relay", HelperMode::kHookRelay},   {"--statusline-relay", HelperMode::kStatuslineRelay},
      {"--mcp-index", HelperMode::kMcpIndex},     {"--mcp-image", HelperMode::kMcpImage},
      {"--index-scan", HelperMode::kIndexScan},
  };
  for (const auto& [flag, mode] : kFlags) {
    if (std::ranges::find(args, flag) != args.end()) return mode;
  }
  return std::nullopt;
}

std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view name) {
  const auto it = std::ranges::find(args, name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  return std::string_view(*std::next(it));
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  return parse_unsigned<std::uint16_t>(text);
}

std::optional<std::uint64_t> parse_generation(std::string_view text) {
  return parse_unsigned<std::uint64_t>(text);
}

int relay_hook_event(const HelperContext& ctx) {
  const std::uint16_t port = port_option(ctx.args);
  const std::string input = read_input_text(ctx.in).value_or("");
  const std::string_view fallback = fallback_answer(hook_event_name(input));
  const std::string tab = env_text(ctx, "KOVRA_TAB_ID");
  const std::uint64_t gen = parse_generation(env_text(ctx, "KOVRA_PTY_GEN")).value_or(0);
  const std::string token = env_text(ctx, "KOVRA_ENGINEERING_HOOK_TOKEN");

  std::vector<std::string> parts;
  if (!tab.empty()) parts.push_back(fmt::format("tab={}", tab));
  if (gen != 0) parts.push_back(fmt::format("gen={}", gen));
  const std::string query = fmt::format("{}", fmt::join(parts, "&"));

  std::optional<HttpAnswer> answer;
  if (valid_header_value(token)) {
    answer = post_json(port, kHookPath, query, fmt::format("X-KOVRA-Hook-Token: {}\r\n", token), input);
  }
  if (answer && answer->status < 400 && is_json_text(answer->body)) {
    ctx.out(answer->body);
  } else {
    ctx.out(fallback);
  }
  return 0;
}

int relay_statusline(const HelperContext& ctx) {
  const std::uint16_t port = port_option(ctx.args);
  const std::string_view tab = option_value(ctx.args, "--tab").value_or("");
  const std::uint64_t gen = option_value(ctx.args, "--gen").and_then(parse_generation).value_or(0);
  const std::optional<std::string> input = read_input_text(ctx.in);
  if (!input || core::trim_unicode_space(*input).empty()) return 0;
  const std::string query =
      gen == 0 ? fmt::format("tab={}", tab) : fmt::format("tab={}&gen={}", tab, gen);
  // The session's token, inherited from the terminal session, names the sender.
  const std::optional<std::string> token = ctx.env("KOVRA_ENGINEERING_HOOK_TOKEN");
  std::string headers;
  if (token && valid_header_value(*token)) headers = fmt::format("X-KOVRA-Hook-Token: {}\r\n", *token);
  post_json(port, kStatuslinePath, query, headers, *input);
  return 0;
}

std::optional<McpPool> mcp_pool_from_env(const EnvLookup& env) {
  const auto text = [&](const std::string& name) -> std::string {
    std::optional<std::string> value = env(name);
    return value && core::is_valid_utf8(*value) ? std::move(*value) : std::string();
  };
  const std::optional<std::uint16_t> port = parse_port(text("KOVRA_HOOK_PORT"));
  std::string token = text("KOVRA_MCP_POOL_TOKEN");
  if (!port || *port == 0 || core::trim_unicode_space(token).empty()) return std::nullopt;
  return McpPool{*port, std::move(token)};
}

Result<std::optional<std::string>> forward_to_mcp_pool(const McpPool& pool,
                                                       std::string_view project_root,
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
  const std::string_view after_first =
      first_line.substr(static_cast<std::size_t>(first_word.data() - first_line.data()) + first_word.size());
  const std::uint16_t status = parse_port(core::first_word(after_first)).value_or(500);

  if (status == 200) {
    const std::string_view reply = core::trim_unicode_space(rest);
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
    // A lesson proposal must be fit to stand in the learned-rules file.
    context.guard = [](std::string_view lesson) {
      return evolution::evolution_asset_guard(".kovra/rules/rsi-learned.md", lesson).has_value();
    };
    return vault::engineering_memory_tool(name, args, project, context);
  };
  host.env = std::move(env);
  return host;
}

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
    if (!core::is_valid_utf8(line)) break;
    const std::string_view text = core::trim_unicode_space(line);
    if (text.empty()) continue;
    auto node = json::parse(text);
    if (!node) continue;
    // The delivery tools need this terminal's identity, which only this
    // process has: they are never sent to the pool.
    if (pool && !index::is_delivery_call(*node)) {
      auto forwarded = forward_to_mcp_pool(*pool, root, json::to_json(*node));
      if (forwarded) {
        if (*forwarded) write_line(ctx.out, **forwarded);
        continue;
      }
    }
    if (auto reply = local.answer(*node)) write_line(ctx.out, *reply);
  }
  return 0;
}

// The image MCP server is not built yet: its input is taken and dropped.
int mcp_image_mode(const HelperContext& ctx) {
  char buf[65536];
  for (std::optional<std::size_t> n; (n = ctx.in(buf)) && *n > 0;) {
  }
  return 0;
}

HelperContext stdio_context(std::span<const std::string> args) {
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // Plain descriptors, no C++ streams: a helper starts without initialising them.
  HelperContext ctx{args, env,
                          [](std::span<char> buf) -> std::optional<std::size_t> {
                            auto n = platform::read_stdin(buf);
                            return n ? std::optional(*n) : std::nullopt;
                          },
                          [](std::string_view text) { platform::write_stdout(text); },
                          [](std::string_view text) { platform::write_stderr(text); }};
  return ctx;
}

int run_helper(HelperMode mode, std::span<const std::string> args) {
  platform::ignore_broken_pipes();
  const HelperContext ctx = stdio_context(args);
  switch (mode) {
    case HelperMode::kHookRelay: return relay_hook_event(ctx);
    case HelperMode::kStatuslineRelay: return relay_statusline(ctx);
    case HelperMode::kMcpIndex: return relay_mcp_index(ctx);
    case HelperMode::kMcpImage: return mcp_image_mode(ctx);
    case HelperMode::kIndexScan: break;  // runs in the desktop application's library (main.cpp)
  }
  return 0;
}

}  // namespace kovra::app
