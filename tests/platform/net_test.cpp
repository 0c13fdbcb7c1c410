#include "platform/net.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/tcp.hpp"

namespace kovra::platform {
namespace {

// A free port comes from below the range the kernel gives other sockets
// their ports from (so that none takes it before it is bound), can be
// bound, and answers once something listens on it.
TEST(LoopbackPorts, AFreePortLiesBelowTheKernelsOwnRangeAndCanBeBound) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = free_loopback_port();
    ASSERT_NE(port, 0);
    if (low > 2048) EXPECT_LT(port, low);
    EXPECT_TRUE(loopback_port_bindable(port)) << port;
  }
  const uint16_t port = free_loopback_port();
  auto listener = tcp::listen_ipv4("127.0.0.1", port);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_TRUE(loopback_port_answers(port));
  EXPECT_FALSE(loopback_port_bindable(port));
  ::close(*listener);
}

}  // namespace
}  // namespace kovra::platform
