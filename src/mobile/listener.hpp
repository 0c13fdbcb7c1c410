// The LAN listener on `mobilePort`: a plain request gets the phone page, a
// WebSocket upgrade becomes a phone session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "mobile/state.hpp"

namespace kovra::mobile {

// Starts the "mobile-gateway" thread for the current settings.
void start_gateway(MobileState& state);
// Ends the running listener and its sessions at their next check.
void stop_gateway(MobileState& state);

void run_listener(MobileState& state, std::shared_ptr<std::atomic<uint64_t>> generation, uint64_t captured,
                  std::string address, uint16_t port);
void mobile_handle_connection(MobileState& state, int fd, std::shared_ptr<std::atomic<uint64_t>> generation,
                              uint64_t captured);
void mobile_serve_page(MobileState& state, int fd);

// The request's first bytes name a WebSocket upgrade.
bool looks_like_upgrade(std::string_view peeked);

}  // namespace kovra::mobile
