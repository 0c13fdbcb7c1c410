// One HTTP GET to 127.0.0.1 over a plain socket, with a Host header of the
// test's choosing.
#pragma once

#include <cstdint>
#include <string>

namespace kovra::test {

struct LoopbackAnswer {
  int status = 0;  // 0: nobody answered
  std::string head;
  std::string body;
};

// Host defaults to "127.0.0.1:port".
LoopbackAnswer loopback_get(uint16_t port, const std::string& target, const std::string& host = "");

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_accepts(uint16_t port);

}  // namespace kovra::test
