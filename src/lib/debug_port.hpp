// The remote-debugging port reserved for the preview's browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kovra::app {

inline constexpr uint16_t kFirstDebugPort = 49813;
inline constexpr uint16_t kLastDebugPort = 49824;

// The first port of 49813..49824 on 127.0.0.1 that refuses a connection and
// can then be bound; 49813 when none can.
uint16_t probe_debugging_port();

// The port named by "--remote-debugging-port=" in a browser-arguments value,
// when it reads as a 16-bit number; none otherwise.
std::optional<uint16_t> debugging_port_in_arguments(std::string_view value);

}  // namespace kovra::app
