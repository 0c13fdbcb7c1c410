// A plain (ws:) WebSocket client for one loopback connection, used by one
// thread at a time. Reads wait a bounded time so that the owner can also write.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::preview {

class WsClient {
 public:
  enum class Got { text, other, timeout, closed, failed };
  struct Frame {
    Got got = Got::timeout;
    std::string data;  // text frames: the message; failures: the error text
  };

  // Connects and shakes hands with "ws://host:port/path".
  static Result<std::unique_ptr<WsClient>> open(std::string_view url);
  ~WsClient();

  // The next message, or timeout when none completes within `limit`.
  Frame read(std::chrono::milliseconds limit);
  Status write_text(std::string_view text);

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kovra::preview
