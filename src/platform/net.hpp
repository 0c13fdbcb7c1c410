// Small questions about loopback ports.
#pragma once

#include <cstdint>

namespace kovra::platform {

// A TCP connection to 127.0.0.1:port succeeds (closed again at once).
bool loopback_port_answers(uint16_t port);

// A listener can be bound on 127.0.0.1:port (released again at once).
bool loopback_port_bindable(uint16_t port);

// A port of 127.0.0.1 that nothing was bound to a moment ago, outside the
// range the kernel picks ports from for other sockets (0 on failure).
uint16_t free_loopback_port();

}  // namespace kovra::platform
