// The phone services behind the gateway's service slot.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "mobile/state.hpp"
#include "mobile_services/models.hpp"

namespace kovra::mobile {

// The settings the services read, copied under the configuration lock.
struct PhoneServiceSettings {
  bool merge_app_sessions = false;
  std::string agy_path;
  std::string optimizer_model;
  std::optional<OptimizerGateway> gateway;
};

// The slot's function: serves every kind of the phone services (the file
// kinds through `serve`), false for any other.
std::function<bool(const ServiceRequest&)> make_serve(MobileState& state,
                                                      std::function<PhoneServiceSettings()> settings);

}  // namespace kovra::mobile
