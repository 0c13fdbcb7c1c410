#include "tunnel/ports.hpp"

namespace kovra::tunnel {

bool port_refused(const app::Settings& settings, const Services& services, uint16_t port) {
  if (port >= kFirstDebugPort && port <= kLastDebugPort) return true;
  if (port == settings.hookPort || port == settings.mobilePort || port == settings.imagen.port) return true;
  if (services.bridge_port) {
    if (auto bridge = services.bridge_port(); bridge && *bridge == port) return true;
  }
  return false;
}

}  // namespace kovra::tunnel
