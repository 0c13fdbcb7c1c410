// The DevTools-protocol connection as the rest of the preview holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::preview::cdp {

using Reply = Result<json::Json>;

struct CdpCommand {
  std::uint64_t id = 0;
  std::string method;
  json::Json params;
  std::optional<std::string> session_id;
  core::Sender<Reply> reply;
};

// Cheap to copy; every copy talks to the same event loop.
struct CdpConnection {
  core::Sender<CdpCommand> commands;
  std::shared_ptr<std::atomic<std::uint64_t>> next_id;
};

struct CdpHandle {
  CdpConnection connection;
  std::string session_id;
};

}  // namespace kovra::preview::cdp
