// The phone services behind the gateway's service slot, by request kind.
#pragma once

#include "mobile/state.hpp"

namespace kovra::mobile {

// Serves `request` when its kind is one of these services; false otherwise.
bool serve(MobileState& state, const ServiceRequest& request);

}  // namespace kovra::mobile
