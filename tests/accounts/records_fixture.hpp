// Switch records, sources, recoveries and host accounts as tests arrange them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "account_switch/records.hpp"
#include "core/clock.hpp"

namespace kovra::account_switch {

inline const std::string kTarget = "target@example.com";

inline AccountSwitchSource source_of(std::string tab, std::string session_id = "sess-1") {
  AccountSwitchSource s;
  s.tabId = std::move(tab);
  s.projectPath = "/work/project";
  s.sessionId = std::move(session_id);
  s.title = "修复登录";
  return s;
}

// A switch record; a handoff one has the source `source_tab` and its queue held.
inline AccountSwitchRecord record_of(SwitchMode mode, SwitchStage stage, std::string target = kTarget,
                                     std::string source_tab = "tab-src") {
  AccountSwitchRecord r;
  r.id = "rec-1";
  r.mode = mode;
  r.stage = stage;
  r.targetAccount = std::move(target);
  r.detail = "before";
  r.createdAtMs = 1000;
  r.updatedAtMs = 1000;
  if (mode == SwitchMode::Handoff) {
    r.source = source_of(std::move(source_tab));
    r.queuePaused = true;
  }
  return r;
}

inline QueueRecovery recovery_of(const AccountSwitchRecord& r, std::optional<PauseReason> reason) {
  return QueueRecovery{r.id, *r.source, r.targetAccount, reason};
}

inline HostAccount host_of(std::string email, bool verified, std::string source, uint64_t observed = 0) {
  HostAccount h;
  h.email = std::move(email);
  h.verifiedLive = verified;
  h.source = std::move(source);
  h.observedAtMs = observed ? observed : core::now_ms();
  return h;
}

}  // namespace kovra::account_switch
