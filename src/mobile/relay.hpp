// The desktop's two links to the public relay, "host" for the control
// session and "host-video" for the remote view's frames: registering, running
// a phone session over each, and re-opening after a pause.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "mobile/state.hpp"

namespace kovra::mobile {

// Starts "mobile-relay" and "mobile-relay-video" for the current settings;
// nothing starts while the address is blank.
void start_relay(MobileState& state);
// Ends the running relay threads and their sessions at their next check.
void stop_relay(MobileState& state);

void relay_host_loop(MobileState& state, std::string url, std::shared_ptr<std::atomic<uint64_t>> generation,
                     uint64_t started);
void relay_video_loop(MobileState& state, std::string url, std::shared_ptr<std::atomic<uint64_t>> generation,
                      uint64_t started);

// One link from opening to end: whether it ended displaced, or the error.
Result<bool> relay_connect(MobileState& state, const std::string& url, std::string_view role,
                           const std::shared_ptr<std::atomic<uint64_t>>& generation, uint64_t started);

// The "register" message, keys in byte order.
std::string register_message(std::string_view role, std::string_view room, std::string_view token);

enum class RelaySignal : uint8_t { PeerChange, RelayError, Registered, Other };
RelaySignal handle_relay_signal(std::string_view text);

}  // namespace kovra::mobile
