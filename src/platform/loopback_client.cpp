/*
 * Builds an HTTP/1.1 request as one string, passes it to loopback_exchange and parses the bytes
 * that come back. The same parser serves twice: during the exchange, without an output, it tells
 * after a read whether the answer is already whole; afterwards, with the connection taken as
 * ended, it fills in the status and body. It keeps no state and starts again from the first byte
 * on each call. The two encoders at the end stand apart from this and help to build a target,
 * which loopback_request puts on the request line unescaped.
 */
#include "platform/loopback_client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "core/text.hpp"

namespace kovra::platform {
namespace {

using core::parse_unsigned;

void append_percent(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// kNeedMore: the bytes so far could still grow into a whole answer. kBad: nothing that follows
// could mend them.
enum class Parsed { kNeedMore, kDone, kBad };

// A chunked body; kNeedMore until the last chunk and the trailers are in.
// Only checked, not kept, without `body`.
Parsed decode_chunked(std::string_view rest, std::string* body) {
  // Each pass takes one chunk off the front of `rest`: "5\r\nhello\r\n0\r\n\r\n" appends "hello",
  // then the size 0 leads to the trailers. Chunks appended before a later kBad or kNeedMore stay
  // in `body`.
  for (;;) {
    const auto line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) return Parsed::kNeedMore;
    std::string_view size_text = rest.substr(0, line_end);
    // Cuts off a chunk extension: "5;x=1" leaves "5".
    size_text = trim_ows(size_text.substr(0, size_text.find(';')));
    // Fifteen hex digits stay below 2^60, so with a 64-bit size_t `size + 2` further down cannot
    // wrap around.
    if (size_text.size() > 15) return Parsed::kBad;
    const auto parsed = core::parse_hex_unsigned<std::size_t>(size_text);
    if (!parsed) return Parsed::kBad;
    const std::size_t size = *parsed;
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
    // The line break after the data must have arrived too; a partial chunk is never appended.
    if (rest.size() < size + 2) return Parsed::kNeedMore;
    if (rest.substr(size, 2) != "\r\n") return Parsed::kBad;
    if (body) body->append(rest.substr(0, size));
    rest.remove_prefix(size + 2);
  }
}

// Reads an HTTP/1.1 answer from the bytes received; `closed` says that no
// more will come. Without `out` the answer is only checked for being whole.
Parsed parse_answer(std::string_view bytes, bool closed, LoopbackAnswer* out) {
  // Missing bytes are worth waiting for only while the connection is open; after the close they
  // make the answer bad.
  const Parsed short_of_bytes = closed ? Parsed::kBad : Parsed::kNeedMore;
  for (;;) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return short_of_bytes;
    std::string_view head = bytes.substr(0, head_end);
    std::string_view rest = bytes.substr(head_end + 4);

    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    // "HTTP/1.1 200" is the shortest form, 12 characters: the space at index 8, the digits at 9 to
    // 11. A reason is optional but needs a space before it.
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      return Parsed::kBad;
    }
    const auto status = parse_unsigned<std::uint16_t>(status_line.substr(9, 3));
    if (!status || status_line.substr(9, 1) == "+" || (status_line.size() > 12 && status_line[12] != ' ')) {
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
      // Only the end of the value is compared, so "gzip, chunked" counts; the chunks are joined,
      // but the gzip coding stays in the body.
      if (core::iequals_ascii(name, "Transfer-Encoding") && value.size() >= 7 &&
          core::iequals_ascii(value.substr(value.size() - 7), "chunked")) {
        chunked = true;
      }
    }

    // 101 is kept as a final answer, since no further HTTP answer follows a protocol switch.
    if (*status >= 100 && *status < 200 && *status != 101) {
      bytes = rest;  // an interim answer; the real one follows
      continue;
    }
    if (out) {
      out->status = *status;
      out->body.clear();
    }
    // These have no body, even when a header gives a length, so this comes before the length is
    // looked at.
    if (*status == 204 || *status == 304) return Parsed::kDone;
    // Chunking takes precedence over a Content-Length, as HTTP/1.1 requires.
    if (chunked) {
      const Parsed p = decode_chunked(rest, out ? &out->body : nullptr);
      return p == Parsed::kNeedMore ? short_of_bytes : p;
    }
    if (length) {
      const auto n = parse_unsigned<std::uint64_t>(*length);
      if (!n || length->starts_with('+')) return Parsed::kBad;
      // Compared in 64 bits before the cast below, which therefore cannot cut the number short.
      // Bytes past the length are left out of the body.
      if (rest.size() < *n) return short_of_bytes;
      if (out) out->body = std::string(rest.substr(0, static_cast<std::size_t>(*n)));
      return Parsed::kDone;
    }
    // Without a length or chunks only the close marks the end of the body, so the check during the
    // exchange cannot report such an answer as done.
    if (!closed) return Parsed::kNeedMore;
    if (out) out->body = std::string(rest);
    return Parsed::kDone;
  }
}

}  // namespace

Result<LoopbackAnswer> loopback_request(std::string_view method, std::uint16_t port, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        const LoopbackLimits& limits) {
  const std::string length =
      method == "GET" && body.empty() ? std::string() : fmt::format("Content-Length: {}\r\n", body.size());
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}{}Connection: close\r\n\r\n{}", method, target,
                  port, headers, length, body);
  // Only kDone ends the reading early. A bad answer is read on to the close or a limit, and the
  // second parse then rejects it.
  const std::string bytes = KOVRA_TRY(loopback_exchange(port, request, limits, [](std::string_view received) {
    return parse_answer(received, false, nullptr) == Parsed::kDone;
  }));
  LoopbackAnswer answer;
  if (parse_answer(bytes, true, &answer) != Parsed::kDone) return fail("incomplete HTTP answer");
  return answer;
}

Result<LoopbackAnswer> loopback_post(std::uint16_t port, std::string_view target, std::string_view headers,
                                     std::string_view body, const LoopbackLimits& limits) {
  return loopback_request("POST", port, target, headers, body, limits);
}

std::string wire_query(std::string_view query) {
  std::string out;
  for (const char ch : query) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '#') break;
    // '%' passes unchanged, so what is already encoded is not encoded twice: "a b%20c#d" becomes
    // "a%20b%20c".
    if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '\'' || c == '<' || c == '>') {
      append_percent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string path_segment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Unlike in wire_query, '%' is encoded as well, so the text decodes to exactly what was given:
    // "a/b%" becomes "a%2Fb%25".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else {
      append_percent(out, c);
    }
  }
  return out;
}

}  // namespace kovra::platform
