// Host name lookups that a caller can walk away from: the system's resolver
// may take its full timeout on a DNS server that does not answer, so the
// lookup runs on a thread nobody joins and the caller waits only as long as
// it wants to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

// The numeric addresses of `host` for TCP on `port`, in the resolver's order,
// or its error text.
using HostLookup = std::function<Result<std::vector<std::string>>(const std::string& host, uint16_t port)>;

// Runs `lookup` on a detached thread and waits for its answer until
// `deadline`, or until `cancelled` (asked at least every 100 ms) says so:
// nothing then. A lookup that ends later drops its answer. When no thread can
// be started the lookup runs on the calling thread.
std::optional<Result<std::vector<std::string>>> lookup_detached(HostLookup lookup, const std::string& host,
                                                                uint16_t port,
                                                                std::chrono::steady_clock::time_point deadline,
                                                                const std::function<bool()>& cancelled = {});

}  // namespace kovra::platform
