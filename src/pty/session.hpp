// The terminal-session table: one live `PtySession` per tab, named together
// with its generation, and the per-tab tables beside it (output tails, phone
// output subscribers, killed sessions, phone attachment counts).
//
// Lock order: the session table first; inside it `killed_sessions`,
// `output_tails` and then `output_subscribers`, `phone_attach_counts`, the
// account-switch store, the agent-state store or the engineering state. Code
// holding one of those never waits for the table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/thread_group.hpp"
#include "platform/pty.hpp"
#include "pty/search_proxy.hpp"

namespace kovra::pty {

// Raw console bytes.
using Bytes = std::string;

// --- generations -------------------------------------------------------------

// One fetch-and-add on the process-wide counter, which starts at 1: session
// generations and phone subscriber ids. Never 0.
std::uint64_t next_generation();

// --- the session record --------------------------------------------------------

// The input side of a session's console. Writes never wait while the caller
// holds anything: what the console does not take at once is queued in order
// and written by a short-lived drain thread, so a paste into a program that is
// busy writing its output cannot stall the reader, the table or the window.
class InputWriter {
 public:
  explicit InputWriter(std::shared_ptr<platform::PtyConsole> console);
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

  // Writes (or queues behind earlier input) all of `data`. Fails with the
  // system error text when the console refuses it, or with the earlier
  // failure of a queued write.
  Status write(std::string_view data);
  // Bytes waiting to be written.
  std::size_t pending() const;
  // Drops queued input; later writes fail.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Releases the console when dropped: a blocked read or write of it ends.
class ConsoleMaster {
 public:
  explicit ConsoleMaster(std::shared_ptr<platform::PtyConsole> console) : console_(std::move(console)) {}
  ConsoleMaster(ConsoleMaster&&) noexcept = default;
  ConsoleMaster& operator=(ConsoleMaster&& other) noexcept {
    if (this != &other) {
      release();
      console_ = std::move(other.console_);
    }
    return *this;
  }
  ~ConsoleMaster() { release(); }

  Status resize(std::uint16_t cols, std::uint16_t rows) const;
  const std::shared_ptr<platform::PtyConsole>& console() const { return console_; }

 private:
  void release() {
    if (console_) console_->close();
    console_.reset();
  }
  std::shared_ptr<platform::PtyConsole> console_;
};

// One live session. Move-only. Dropping it closes the console and the writer
// and stops the search proxy; the settings file is deleted by whoever takes
// the session out of the table.
struct PtySession {
  std::optional<std::filesystem::path> settingsFile;
  std::optional<SearchProxy> searchProxy;
  ConsoleMaster master{nullptr};
  std::shared_ptr<InputWriter> writer;
  std::optional<platform::PtyKiller> killer;
  std::uint64_t ptyGen = 0;
  bool localAgy = false;
  bool accountLogin = false;
  // KOVRA_ENGINEERING_HOOK_TOKEN of this launch; empty when it has none.
  std::string hookToken;

  PtySession() = default;
  PtySession(PtySession&&) noexcept = default;
  PtySession& operator=(PtySession&&) noexcept = default;
  ~PtySession();
};

// --- the table -------------------------------------------------------------------

class SessionTable {
 public:
  using Map = std::unordered_map<std::string, PtySession>;

  // The table locked; the map is reached through the lock.
  class Locked {
   public:
    Map& map() { return *map_; }
    PtySession* find(std::string_view tab_id);
    void unlock() { lock_.unlock(); }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    friend class SessionTable;
    Locked(std::unique_lock<std::mutex> lock, Map* map) : lock_(std::move(lock)), map_(map) {}
    std::unique_lock<std::mutex> lock_;
    Map* map_;
  };

  Locked lock() { return Locked(std::unique_lock(mu_), &map_); }

 private:
  std::mutex mu_;
  Map map_;
};

// The held table lock with the tab's live session.
struct CurrentSession {
  SessionTable::Locked table;
  PtySession& session;
};

// Locks the table and keeps it locked only when `tab_id` has a session whose
// generation is `pty_gen` and not 0.
std::optional<CurrentSession> lock_if_current_gen(SessionTable& table, std::string_view tab_id, std::uint64_t pty_gen);

// Takes the tab's record out of the locked table; nothing is killed or closed.
std::optional<PtySession> remove_session(SessionTable::Locked& table, std::string_view tab_id);

std::size_t session_count(SessionTable& table);

// Tabs of local agy sessions that are not the account-login terminal, in
// ascending byte order.
std::vector<std::string> list_sessions(SessionTable& table);

// (tab id, generation) of a local agy account-login terminal.
std::optional<std::pair<std::string, std::uint64_t>> find_login_tab(SessionTable& table);

// True when (tab, gen) is the tab's live session and `token` equals its
// engineering hook token (compared in constant time; an empty token never
// matches).
bool hook_token_matches(SessionTable& table, std::string_view tab_id, std::uint64_t pty_gen, std::string_view token);

// --- per-tab tables ----------------------------------------------------------------

// The last `capacity` bytes written to it, oldest first.
class OutputRing {
 public:
  static constexpr std::size_t kCapacity = 262144;
  void append(std::string_view bytes);
  Bytes copy() const;
  std::size_t size() const { return size_; }

 private:
  std::vector<char> buf_;  // allocated with the first append
  std::size_t head_ = 0;   // index of the oldest byte
  std::size_t size_ = 0;
};

struct OutputTails {
  std::mutex mu;
  std::unordered_map<std::string, OutputRing> map;
};

struct OutputSubscriber {
  std::uint64_t id = 0;
  core::Sender<Bytes> sender;
};

struct OutputSubscribers {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<OutputSubscriber>> map;
};

struct KilledSessions {
  std::mutex mu;
  std::set<std::pair<std::string, std::uint64_t>> set;
};

struct PhoneAttachCounts {
  std::mutex mu;
  std::unordered_map<std::string, std::uint32_t> map;
};

// The shared handles; readers and waiters keep their own copies.
struct PtyTables {
  std::shared_ptr<SessionTable> sessions = std::make_shared<SessionTable>();
  std::shared_ptr<OutputTails> output_tails = std::make_shared<OutputTails>();
  std::shared_ptr<OutputSubscribers> output_subscribers = std::make_shared<OutputSubscribers>();
  std::shared_ptr<KilledSessions> killed_sessions = std::make_shared<KilledSessions>();
  std::shared_ptr<PhoneAttachCounts> phone_attach_counts = std::make_shared<PhoneAttachCounts>();
};

// --- what sessions use of other subsystems ----------------------------------------

// Set once by start-up; every unset entry allows / does nothing.
struct SessionServices {
  // account_switch::pty_spawn_guard (tab, accountLogin, remote).
  std::function<Status(const std::string&, bool, bool)> pty_spawn_guard;
  // account_switch::app_input_held (tab).
  std::function<Status(const std::string&)> app_input_held;
  // The account-switch steps of a local agy start (tab, gen, accountLogin,
  // resume id), under the table lock; a refusal is the start's failure.
  std::function<Status(const std::string&, std::uint64_t, bool, const std::optional<std::string>&)> account_start;
  // account_switch_worker (tab, gen, exit code).
  std::function<void(const std::string&, std::uint64_t, std::uint32_t)> account_switch_worker;
  // Registers the tab's engineering record (tab, working folder, token): the
  // folder is canonicalised there; its failure is the start's failure.
  std::function<Status(const std::string&, const std::string&, const std::string&)> engineering_register;
  // engineering::forget_tab (tab, token or none) -> removed.
  std::function<bool(const std::string&, const std::optional<std::string>&)> engineering_forget;
  // engineering::emit_state (tab).
  std::function<void(const std::string&)> engineering_emit_state;
  // engineering::cancel_continuation (tab) -> cancelled.
  std::function<bool(const std::string&)> engineering_cancel_continuation;
  // Whether the main window has input focus (false when unknown).
  std::function<bool()> main_window_focused;
  // The notifyOnError setting (true when unknown).
  std::function<bool()> notify_on_error;
  // A desktop notification (title, body); failures ignored.
  std::function<void(const std::string&, const std::string&)> notify;
};

// The managed state of terminal sessions.
struct PtyState {
  PtyTables tables;
  SessionServices services;
  // The monotonic time the output batching reads; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Every session's reader and waiter.
  core::ThreadGroup workers;
};

}  // namespace kovra::pty
