/*
 * Picks a loopback port for remote debugging from a fixed range, and reads such a port back out of
 * a browser-argument string.
 */
#include "lib/debug_port.hpp"

#include "core/text.hpp"
#include "platform/net.hpp"

namespace kovra::app {

uint16_t probe_debugging_port() {
  for (uint32_t port = kFirstDebugPort; port <= kLastDebugPort; ++port) {
    const auto p = static_cast<uint16_t>(port);
    if (platform::loopback_port_answers(p)) continue;
    if (platform::loopback_port_bindable(p)) return p;
  }
  return kFirstDebugPort;
}

std::optional<uint16_t> debugging_port_in_arguments(std::string_view value) {
  constexpr std::string_view kFlag = "--remote-debugging-port=";
  auto at = value.find(kFlag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(at + kFlag.size());
  // A second flag glued on without a space ends the value, so "5000--remote-debugging-port=6000"
  // gives 5000.
  if (auto next = rest.find(kFlag); next != std::string_view::npos) rest = rest.substr(0, next);
  std::string_view word = core::first_word(rest);
  if (word.starts_with('+')) word.remove_prefix(1);
  // Five digits suffice for 16 bits and keep n from overflowing: 99999 fits, then fails the range
  // check.
  if (word.empty() || word.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace kovra::app
