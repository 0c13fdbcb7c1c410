// The tunnel link: one WebSocket connection to the relay at a time, which
// registers the mappings, serves the streams the relay opens and connects
// again 3 s after every end, for as long as its generation holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "tunnel/state.hpp"

namespace kovra::app {
class App;
class AppState;
}  // namespace kovra::app

namespace kovra::tunnel {

// What the streams may hold: open streams, each a thread and a local socket,
// over every connection (further opens are refused); request bytes waiting
// for a local server, per stream and over one connection's streams (a stream
// past either bound ends as failed).
inline constexpr std::size_t kMaxStreams = 128;
inline constexpr std::size_t kStreamQueueBytes = std::size_t{16} << 20;
inline constexpr std::size_t kLinkQueueBytes = std::size_t{64} << 20;

// The relay address trimmed, without trailing "/", followed by
// "/__kovra_tunnel__"; nothing for a blank address.
std::optional<std::string> link_url(std::string_view relay_url);

// Starts a link for the current configuration and generation (at most one
// per generation); nothing when the relay address is blank.
void tunnel_start_link(app::App& app);
void start_link(app::AppState& config, TunnelState& state);

// One connection from connect to end.
Status tunnel_link_worker(app::AppState& config, TunnelState& state, const std::string& url, uint64_t gen);

}  // namespace kovra::tunnel
