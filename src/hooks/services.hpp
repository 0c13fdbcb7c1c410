// What the status server uses of the neighbouring subsystems, in one place.
// Start-up fills a `StatusServices` and manages it; every member may be left
// empty, which gives the behaviour of a subsystem that has nothing to say
// (no gate decision, no live session, no identity check, no transcript).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/json.hpp"
#include "core/thread_group.hpp"
#include "platform/desktop.hpp"
#include "platform/loopback_http.hpp"

namespace kovra::hooks {

// A held lock on the terminal-session table, of whatever type the table uses.
class SessionGuard {
 public:
  SessionGuard() = default;
  template <class Lock>
  explicit SessionGuard(Lock lock) : hold_(std::make_unique<Holder<Lock>>(std::move(lock))) {}
  void release() { hold_.reset(); }
  bool held() const { return hold_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class L>
  struct Holder : Base {
    explicit Holder(L l) : lock(std::move(l)) {}
    L lock;
  };
  std::unique_ptr<Base> hold_;
};

// The terminal sessions as the status server sees them.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // The held table lock when `tab` has a live session of generation `gen`
  // (never 0) whose engineering hook token equals `token` (compared with
  // `tokens_equal`; an empty token never matches); none otherwise, with the
  // lock released.
  virtual std::optional<SessionGuard> lock_if_current(const std::string& tab, uint64_t gen,
                                                      std::string_view token) = 0;
  // The tab id behind a status line's sanitised tab id (the status-line
  // command's `--tab`) and generation; none when no launch has them.
  virtual std::optional<std::string> tab_of_sanitised(std::string_view sanitised, uint64_t gen) = 0;
};

// Constant-time comparison of two tokens; false when either is empty.
bool tokens_equal(std::string_view a, std::string_view b);

// What the engineering gate answers for a hook event.
struct GateAnswer {
  std::optional<json::Json> decision;  // the hook's answer when set
  bool changed = false;                // the tab's engineering state changed
};

// A report for the identity check of account switching.
struct IdentityReport {
  std::string tab_id;
  uint64_t gen = 0;
  std::string session_id;
  std::string state;  // "idle", "working", "waiting", "exited" or empty
  std::optional<std::string> email;
  bool from_status_line = false;
};

// The last planner step of a conversation transcript.
struct TranscriptStep {
  std::string content;
  std::string model;
  bool thinking = false;
};

// What the loop takes from a conversation transcript: the last planner step
// and, when asked for, the first request as a title.
struct TranscriptReading {
  std::optional<TranscriptStep> step;
  std::optional<std::string> title;
};

struct StatusServices;

inline constexpr unsigned kDeliveryBridgeSlots = 8;
// Of those, what the requests of one session's token may hold at once.
inline constexpr unsigned kDeliverySlotsPerSession = 2;

// The largest body of a pool request.
inline constexpr std::size_t kPoolBodyBytes = 2'097'152;

// How long the loop waits for a transcript to be read.
inline constexpr std::chrono::milliseconds kTranscriptReadLimit{300};

// Reads `path` through the services' transcript readers on a thread of its
// own and waits at most `limit`: a read still running then is left to end
// unwatched and gives nothing, so one slow file never holds up the loop.
TranscriptReading read_transcript_within(const StatusServices& services, const std::string& path, bool with_title,
                                         std::chrono::milliseconds limit = kTranscriptReadLimit);

struct StatusServices {
  std::shared_ptr<SessionDirectory> sessions;
  // (tab id, hook token, event name, payload); runs on the loop thread.
  std::function<GateAnswer(const std::string&, const std::string&, const std::string&, const json::Json&)>
      engineering_gate;
  // Emits `engineering-state` for a tab.
  std::function<void(const std::string&)> emit_engineering_state;
  // An `account-switch-state` snapshot to send, none otherwise.
  std::function<std::optional<json::Json>(const IdentityReport&)> verify_identity;
  // (status line, trimmed e-mail): the quota cache and the vault index.
  std::function<void(const json::Json&, const std::string&)> quota_feed;
  std::function<std::optional<TranscriptStep>(const std::string& path)> read_hook_transcript;
  std::function<std::optional<std::string>(const std::string& path)> first_user_request_of;
  // Whether the main window has the keyboard focus; none when there is no
  // main window or it cannot be asked.
  std::function<std::optional<bool>()> main_window_focused;
  // Answers a /kovra-mcp-pool request with its X-KOVRA-Mcp-Token value; runs
  // on a thread of its own. Unset: the route is not served.
  std::function<void(platform::loopback_http::Exchange& exchange, const std::string& token)> mcp_pool;
  // The threads answering pool requests; joined before the application goes.
  core::ThreadGroup mcp_pool_requests;
  // Whether the token is the hook token the tab registered; asked once the
  // head of a hook or bridge request has arrived, before a bridge request
  // takes one of its slots. Unset: the delivery route is not served.
  std::function<bool(const std::string& tab, const std::string& token)> tab_token_matches;
  // Whether the token is the pool's; asked once a pool request's head has
  // arrived. Unset: every pool request is refused there.
  std::function<bool(const std::string& token)> mcp_pool_token_matches;
  // Answers an admitted /kovra-delivery request (tab, token, generation) on a
  // thread of its own; its slot is released when the call returns.
  std::function<void(platform::loopback_http::Exchange& exchange, const std::string& tab, const std::string& token,
                     uint64_t gen)>
      delivery_bridge;
  // Bridge requests admitted from their head and not yet worked through
  // (their bodies still arriving or being handled); at most
  // `kDeliveryBridgeSlots`, and `kDeliverySlotsPerSession` of one token
  // (`delivery_slots_by_token`, under `delivery_slots_mu`).
  std::atomic<unsigned> delivery_bridge_in_flight{0};
  std::mutex delivery_slots_mu;
  std::unordered_map<std::string, unsigned> delivery_slots_by_token;
  core::ThreadGroup delivery_requests;
  // Decides a /kovra-design or /kovra-design-off request from its head, on
  // the server's I/O thread before any body is read: its answer when it is
  // answered there (a preflight, a refused token); none lets its body be
  // read and `design` answer it.
  std::function<std::optional<platform::loopback_http::Response>(const platform::loopback_http::Request& head)>
      design_head;
  // Answers a /kovra-design request (`off` false) or a /kovra-design-off one
  // that `design_head` let through, on a thread of its own. Unset, or
  // `design_head` unset: the routes are not served.
  std::function<void(platform::loopback_http::Exchange& exchange, bool off)> design;
  core::ThreadGroup design_requests;
};

// Follows the focus of the window "main" from the window events.
class MainWindowFocus {
 public:
  void on_window_event(const std::string& label, platform::WindowEvent event) {
    if (label != "main") return;
    if (event == platform::WindowEvent::Focused) focused_ = true;
    if (event == platform::WindowEvent::Unfocused) focused_ = false;
  }
  bool focused() const { return focused_; }

 private:
  std::atomic<bool> focused_{false};
};

}  // namespace kovra::hooks
