// The tunnel's shared state, created once at start-up, and what the tunnel
// asks of other subsystems.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/thread_group.hpp"
#include "platform/name_lookup.hpp"

namespace kovra::tunnel {

// A list of subdomains behind its own mutex.
struct NameList {
  std::mutex mu;
  std::vector<std::string> names;

  void replace(std::vector<std::string> next) {
    std::lock_guard lock(mu);
    names = std::move(next);
  }
  std::vector<std::string> copy() {
    std::lock_guard lock(mu);
    return names;
  }
};

// Filled at start-up; an empty member gives an empty text or no port.
struct Services {
  // The relay room and the phone token of mobile.json, made and saved when missing.
  std::function<std::string()> relay_room;
  std::function<std::string()> phone_token;
  // The bridge's port, which no mapping may publish.
  std::function<std::optional<uint16_t>()> bridge_port;
  // The relay host's name lookup; empty: the system's.
  platform::HostLookup relay_lookup;
};

// How long the link waits between attempts (tests shorten it).
struct LinkTiming {
  std::chrono::milliseconds retry_pause{3000};
  std::chrono::milliseconds retry_step{100};
};

struct TunnelState {
  std::shared_ptr<std::atomic<uint64_t>> generation = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<NameList> active = std::make_shared<NameList>();
  std::shared_ptr<NameList> conflicts = std::make_shared<NameList>();
  Services services;
  LinkTiming timing;

  // One link per generation: the generation the last link was started for.
  std::mutex start_mu;
  std::optional<uint64_t> started_for;
  // Stream threads still running, of every connection: those of a connection
  // that ended count until they have let go of their local sockets.
  std::shared_ptr<std::atomic<std::size_t>> streams = std::make_shared<std::atomic<std::size_t>>(0);
  // The link and stream threads, joined when the state goes.
  core::ThreadGroup threads;

  TunnelState() = default;
  TunnelState(const TunnelState&) = delete;
  TunnelState& operator=(const TunnelState&) = delete;
  ~TunnelState() { shutdown(); }

  // Ends every link and stream and waits for their threads.
  void shutdown() {
    generation->fetch_add(1);
    online->store(false);
    threads.close();
    threads.join();
  }
};

}  // namespace kovra::tunnel
