// The local ports a mapping may not publish: the program's own servers and
// the preview's debugging ports.
#pragma once

#include <cstdint>

#include "app/settings.hpp"
#include "tunnel/state.hpp"

namespace kovra::tunnel {

inline constexpr uint16_t kFirstDebugPort = 49813;
inline constexpr uint16_t kLastDebugPort = 49824;

bool port_refused(const app::Settings& settings, const Services& services, uint16_t port);

}  // namespace kovra::tunnel
