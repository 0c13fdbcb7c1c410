// A small HTTP/1.1 client for the program's own servers on 127.0.0.1: one
// POST over a fresh connection, the answer read by its length, its chunks or
// up to the close. Plain sockets, so that short-lived helpers start fast.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/loopback_exchange.hpp"

namespace kovra::platform {

struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

// A request of `method` with `body` to `target` (path and query, as they go
// on the request line; a GET without a body carries no Content-Length). `headers` are whole header lines, each ending in "\r\n"; Host,
// Content-Length and "Connection: close" are added. Fails with the
// exchange's text, or when no whole HTTP answer came within the limits.
Result<LoopbackAnswer> loopback_request(std::string_view method, std::uint16_t port, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        const LoopbackLimits& limits);
// The same as a POST.
Result<LoopbackAnswer> loopback_post(std::uint16_t port, std::string_view target, std::string_view headers,
                                     std::string_view body, const LoopbackLimits& limits);

// The query as a URL parser would put it on the wire: tabs and line breaks
// dropped, cut at a '#', and the bytes a query may not hold percent-encoded.
std::string wire_query(std::string_view query);

// `text` as one path segment: every byte but letters, digits and "-._~"
// percent-encoded, so that it cannot end the segment, the path or the line.
std::string path_segment(std::string_view text);

}  // namespace kovra::platform
