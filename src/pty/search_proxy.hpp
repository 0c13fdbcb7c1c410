// The gateway search proxy of a routed agy session: an HTTP endpoint on
// 127.0.0.1 (port chosen by the system) that passes every request on to the
// Tarvik gateway, naming the session's search model wherever the request names
// the tool's fixed web-search model. One `kovra-search-proxy` thread per proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::pty {

// The model name the tool's web search asks for.
inline constexpr std::string_view kSearchModelName = "gemini-3.1-flash-lite-preview";

// The handle of a started proxy, held by its session. Releasing (destroying)
// the handle sets the stop switch; the thread ends after its current request
// or within 300 ms. Movable; a moved-from handle stops nothing.
class SearchProxy {
 public:
  SearchProxy(std::string address, std::uint16_t port, std::shared_ptr<std::atomic<bool>> stop)
      : address_(std::move(address)), port_(port), stop_(std::move(stop)) {}
  SearchProxy(SearchProxy&&) noexcept = default;
  SearchProxy& operator=(SearchProxy&& other) noexcept {
    if (this != &other) {
      stop();
      address_ = std::move(other.address_);
      port_ = other.port_;
      stop_ = std::move(other.stop_);
    }
    return *this;
  }
  SearchProxy(const SearchProxy&) = delete;
  SearchProxy& operator=(const SearchProxy&) = delete;
  ~SearchProxy() { stop(); }

  // "http://127.0.0.1:{port}"
  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  // Sets the stop switch (also done by the destructor).
  void stop() {
    if (stop_) stop_->store(true);
  }

 private:
  std::string address_;
  std::uint16_t port_ = 0;
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Binds 127.0.0.1 with port 0 and starts the proxy thread towards `gateway_base`
// (already normalised: no trailing "/"). Nothing when the socket cannot be
// bound or the thread cannot be started.
std::optional<SearchProxy> start_search_proxy(std::string gateway_base, std::string search_model);

// Every occurrence of kSearchModelName in `text` replaced by `model`.
std::string replace_search_model(std::string_view text, std::string_view model);

}  // namespace kovra::pty
