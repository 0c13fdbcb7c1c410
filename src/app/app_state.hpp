// The shell's state object: the loaded configuration and the pending open
// request, each behind its own lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "core/json.hpp"

namespace kovra::app {

// The folder the front end is asked to open; the payload of `open-project`.
struct PendingOpen {
  std::string path;
  bool isNew = false;

  static constexpr std::string_view json_name = "struct PendingOpen";
  static constexpr auto json_fields() {
    return std::tuple{json::field("path", &PendingOpen::path), json::field("isNew", &PendingOpen::isNew)};
  }
};

class AppState {
 public:
  explicit AppState(Config config) : config_(std::move(config)) {}

  // The configuration is read and changed only under its lock.
  template <class F>
  auto with_config(F&& f) {
    std::lock_guard lock(config_mu_);
    return f(config_);
  }
  // The same without waiting: none while another thread holds the lock.
  template <class F>
  auto try_with_config(F&& f) -> std::optional<decltype(f(std::declval<Config&>()))> {
    std::unique_lock lock(config_mu_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return f(config_);
  }
  Config config_copy() {
    std::lock_guard lock(config_mu_);
    return config_;
  }

  void set_pending_open(PendingOpen open) {
    std::lock_guard lock(pending_mu_);
    pending_ = std::move(open);
  }
  std::optional<PendingOpen> take_pending_open() {
    std::lock_guard lock(pending_mu_);
    return std::exchange(pending_, std::nullopt);
  }

 private:
  std::mutex config_mu_;
  Config config_;
  std::mutex pending_mu_;
  std::optional<PendingOpen> pending_;
};

}  // namespace kovra::app
