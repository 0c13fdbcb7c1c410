// One phone's session on an accepted WebSocket: hello, the turn of reading,
// forwarding terminal output and writing the outbox, dispatch of requests,
// the terminal channel and the hand-over of actions to the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mobile/state.hpp"
#include "platform/ws_server.hpp"

namespace kovra::mobile {

// Runs until the session ends; true when it ended on a close frame with code
// 4000 (a displaced desktop on the relay).
bool mobile_session_loop(MobileState& state, platform::ws::Connection& ws,
                         std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured);

// The fsError of a gated request while file management is off.
std::string fs_disabled_reply(std::string_view op);

// The image's extension from its first bytes.
std::string_view image_extension(std::string_view bytes);

}  // namespace kovra::mobile
