/*
 * Runs the process as a small helper that passes standard input on to the app over a loopback
 * POST. The command line picks a mode, and run_helper builds a context from the real streams and
 * environment and hands it to the matching relay. The hook relay must put an answer on standard
 * output whatever happens, so it falls back to a built-in one; the status-line relay sends its
 * input and prints nothing. Both return exit code 0 even when the app cannot be reached.
 */
#include "lib/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/loopback_client.hpp"
#include "platform/std_streams.hpp"

namespace kovra::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kHookPath = "/kovra-hook";
constexpr std::string_view kStatuslinePath = "/kovra-statusline";
constexpr auto kShortExchangeLimit = 800ms;
// 8 MiB (8 * 1,048,576 bytes), the cap handed to the loopback client for one answer.
constexpr std::size_t kShortAnswerCap = std::size_t{8} << 20;

using core::parse_unsigned;

// A missing, malformed or too large port gives the default: "--port 70000" does not fit 16 bits,
// so 45913 is used.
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
    // What was read before a failure is dropped, so a cut-off input is never taken for a whole
    // one.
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

bool is_json_text(std::string_view text) {
  return core::is_valid_utf8(text) && json::parse(text).has_value();
}

// A header value that can stand on one header line.
bool valid_header_value(std::string_view value) {
  // CR and LF are refused because they would end the header line and start another. The cast
  // matters where char is signed: bytes from 0x80 up would be negative and count as control
  // characters. An empty value passes.
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// POST of a JSON body to 127.0.0.1:port, the whole exchange within 800 ms.
// Nothing when there is no complete answer in time.
std::optional<platform::LoopbackAnswer> post_json(std::uint16_t port, std::string_view path, std::string_view query,
                                                  std::string_view extra_headers, std::string_view body) {
  std::string target(path);
  if (!query.empty()) target += fmt::format("?{}", platform::wire_query(query));
  const auto limits = platform::limits_within(kShortExchangeLimit, kShortAnswerCap);
  // extra_headers is placed as it stands after the content type, so each header in it must bring
  // its own CRLF.
  auto answer = platform::loopback_post(
      port, target, fmt::format("Content-Type: application/json\r\n{}", extra_headers), body, limits);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

// ---- hook relay ----

std::string hook_event_name(std::string_view input) {
  // Input that is not JSON, not an object or without a text event name gives an empty name, which
  // fallback_answer maps to "{}".
  auto node = json::parse(input);
  if (!node || !node->is_object()) return {};
  const json::Node* name = node->find("hookEventName");
  return name && name->is_string() ? name->text : std::string();
}

// The views point at string literals, so the answer outlives the input it was chosen from.
std::string_view fallback_answer(std::string_view event) {
  if (event == "Stop") return R"({"decision":"stop"})";
  if (event == "PreToolUse") return R"({"decision":"allow"})";
  return "{}";
}

}  // namespace

std::optional<HelperMode> helper_mode(std::span<const std::string> args) {
  static constexpr std::pair<std::string_view, HelperMode> kFlags[] = {
      {"--hook-relay", HelperMode::kHookRelay},   {"--statusline-relay", HelperMode::kStatuslineRelay},
      {"--mcp-index", HelperMode::kMcpIndex},     {"--mcp-image", HelperMode::kMcpImage},
      {"--index-scan", HelperMode::kIndexScan},
  };
  // The flags form the outer loop, so table order decides and not argument order: "--index-scan
  // --hook-relay" gives kHookRelay. Keep the table in the order of the enum.
  for (const auto& [flag, mode] : kFlags) {
    if (std::ranges::find(args, flag) != args.end()) return mode;
  }
  return std::nullopt;
}

std::optional<std::string_view> option_value(std::span<const std::string> args,
                                             std::string_view name) {
  const auto it = std::ranges::find(args, name);
  if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
  // The view points into the args string, which must outlive it. The next argument is taken even
  // if it looks like an option: "--port --tab" gives "--tab", which then fails to parse as a port.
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
  // Unreadable input becomes empty text and the relay goes on, since the caller still needs an
  // answer.
  const std::string input = read_input_text(ctx.in).value_or("");
  const std::string_view fallback = fallback_answer(hook_event_name(input));
  const std::string tab = env_text(ctx, "KOVRA_TAB_ID");
  // 0 stands for "no generation": an unset, malformed or zero value leaves gen out of the query.
  const std::uint64_t gen = parse_generation(env_text(ctx, "KOVRA_PTY_GEN")).value_or(0);
  const std::string token = env_text(ctx, "KOVRA_ENGINEERING_HOOK_TOKEN");

  std::vector<std::string> parts;
  if (!tab.empty()) parts.push_back(fmt::format("tab={}", tab));
  if (gen != 0) parts.push_back(fmt::format("gen={}", gen));
  // With tab "t1" and generation 3 this is "tab=t1&gen=3"; with neither it is empty and post_json
  // adds no "?".
  const std::string query = fmt::format("{}", fmt::join(parts, "&"));

  std::optional<platform::LoopbackAnswer> answer;
  // A token that cannot stand on a header line skips the request, leaving the fallback. An unset
  // token is empty, passes the check and is sent as an empty header value.
  if (valid_header_value(token)) {
    answer = post_json(port, kHookPath, query, fmt::format("X-KOVRA-Hook-Token: {}\r\n", token), input);
  }
  // The app's body is printed only if it is JSON and the status is below 400, so an error page or
  // a cut-off text never reaches the caller.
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
  // Blank input sends no request at all.
  if (!input || core::trim_unicode_space(*input).empty()) return 0;
  const std::string query =
      gen == 0 ? fmt::format("tab={}", tab) : fmt::format("tab={}&gen={}", tab, gen);
  // The session's token, inherited from the terminal session, names the sender.
  const std::optional<std::string> token = ctx.env("KOVRA_ENGINEERING_HOOK_TOKEN");
  std::string headers;
  // Unlike the hook relay, an unset or unfit token only leaves the header out; the request still
  // goes.
  if (token && valid_header_value(*token)) headers = fmt::format("X-KOVRA-Hook-Token: {}\r\n", *token);
  // The result is dropped on purpose: nothing is printed, and a failed send does not change the
  // exit code.
  post_json(port, kStatuslinePath, query, headers, *input);
  return 0;
}

bool runs_in_app_library(HelperMode mode) {
  // These must stay the same modes that run_helper leaves unhandled.
  return mode == HelperMode::kMcpIndex || mode == HelperMode::kMcpImage || mode == HelperMode::kIndexScan;
}

HelperContext stdio_context(std::span<const std::string> args) {
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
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
  // Must come before any output: by default on POSIX, writing to a pipe whose reader has gone ends
  // the process.
  platform::ignore_broken_pipes();
  const HelperContext ctx = stdio_context(args);
  switch (mode) {
    case HelperMode::kHookRelay: return relay_hook_event(ctx);
    case HelperMode::kStatuslineRelay:
      return relay_statusline(ctx);
    case HelperMode::kMcpIndex:
    case HelperMode::kMcpImage:
    case HelperMode::kIndexScan:
      break;  // run from libkovra_app.so (main.cpp)
  }
  return 0;
}

}  // namespace kovra::app
