/*
 * Passes keyboard input to a session's console without waiting for it, keeps the tab-to-session
 * map behind one mutex, and holds the latest console output in a ring. Input goes straight to the
 * console while nothing is queued; whatever it does not take joins a queue that one detached
 * thread empties. Session lookups happen under the table lock, and a caller naming a generation
 * gets that lock back together with the record, so the record cannot vanish while in use. The ring
 * does no locking itself.
 */
#include "pty/session.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "core/sys_error.hpp"

namespace kovra::pty {

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1);
}

// --- input writer -------------------------------------------------------------

struct InputWriter::Shared {
  std::shared_ptr<platform::PtyConsole> console;
  mutable std::mutex mu;
  std::string queue;
  std::size_t offset = 0;  // bytes of `queue` already written
  // True from the thread's start until drain_input leaves its loop, so a writer has at most one
  // drain thread. While it is false the queue is empty.
  bool draining = false;
  bool closed = false;
  // Never reset: after one failed queued write, later writes fail with the same text.
  std::optional<std::string> error;  // a queued write that failed

  std::size_t pending() const { return queue.size() - offset; }
  void clear() {
    queue.clear();
    offset = 0;
  }
};

namespace {

constexpr std::size_t kWriteSlice = 65536;

// Writes queued input until it is gone, the console is closed or refuses it.
void drain_input(std::shared_ptr<InputWriter::Shared> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->closed || s->pending() == 0) break;
    // Points into the queue's own buffer, which an append may reallocate, so the lock stays held
    // through write_some.
    std::span<const char> slice(s->queue.data() + s->offset, std::min(s->pending(), kWriteSlice));
    auto wrote = s->console->write_some(slice);
    if (!wrote) {
      s->error = wrote.error();
      s->clear();
      break;
    }
    if (*wrote > 0) {
      s->offset += *wrote;
      if (s->offset == s->queue.size()) s->clear();
      else if (s->offset > (1u << 20) && s->offset * 2 > s->queue.size()) {
        // Erasing moves the unwritten rest to the front, so it waits until more is written than
        // remains. A 3 MiB queue written in full slices is first cut at offset 1638400, moving
        // 1507328 bytes.
        s->queue.erase(0, s->offset);
        s->offset = 0;
      }
      continue;
    }
    // Waiting without the lock lets write and close proceed; the loop then checks `closed` and the
    // queue afresh.
    lock.unlock();
    bool open = s->console->wait_writable(std::chrono::milliseconds(200));
    lock.lock();
    if (!open) {
      s->error = system_error_text(EIO);
      s->clear();
      break;
    }
  }
  // Cleared under the same lock hold that ended the loop. Otherwise a write could append in
  // between, see a running thread and leave its bytes stranded.
  s->draining = false;
}

}  // namespace

InputWriter::InputWriter(std::shared_ptr<platform::PtyConsole> console) : shared_(std::make_shared<Shared>()) {
  shared_->console = std::move(console);
}

InputWriter::~InputWriter() { close(); }

Status InputWriter::write(std::string_view data) {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed || !shared_->console) return fail(system_error_text(EIO));
  if (shared_->error) return fail(*shared_->error);
  // Direct writing is allowed only with an empty queue; otherwise new bytes would overtake older
  // ones.
  if (shared_->pending() == 0) {
    while (!data.empty()) {
      auto wrote = shared_->console->write_some(data);
      if (!wrote) return fail(wrote.error());
      if (*wrote == 0) break;
      data.remove_prefix(*wrote);
    }
  }
  if (data.empty()) return {};
  shared_->queue.append(data);
  if (!shared_->draining) {
    shared_->draining = true;
    try {
      // The thread owns a share of the state, so it may outlive the InputWriter.
      std::thread(drain_input, shared_).detach();
    } catch (const std::system_error& e) {
      shared_->draining = false;
      // Only this call's remainder is queued here; a prefix may already have reached the console.
      shared_->clear();
      return fail(system_error_text(e.code().value()));
    }
  }
  return {};
}

std::size_t InputWriter::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->pending();
}

void InputWriter::close() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  shared_->clear();
}

// --- session record ------------------------------------------------------------

Status ConsoleMaster::resize(std::uint16_t cols, std::uint16_t rows) const {
  if (!console_) return fail(system_error_text(EBADF));
  return console_->resize(cols, rows);
}

// Other holders may keep the writer alive, so it is closed explicitly. A moved-from record has a
// null writer and closes nothing, which lets remove_session move a record out before erasing it.
PtySession::~PtySession() {
  if (writer) writer->close();
}

// --- table ------------------------------------------------------------------------

PtySession* SessionTable::Locked::find(std::string_view tab_id) {
  auto it = map_->find(std::string(tab_id));
  return it == map_->end() ? nullptr : &it->second;
}

std::optional<CurrentSession> lock_if_current_gen(SessionTable& table, std::string_view tab_id,
                                                  std::uint64_t pty_gen) {
  auto locked = table.lock();
  PtySession* session = locked.find(tab_id);
  if (!session || pty_gen == 0 || session->ptyGen != pty_gen) return std::nullopt;
  // The reference points at the map's element, not at `locked`, so it survives moving the lock.
  return CurrentSession{std::move(locked), *session};
}

std::optional<PtySession> remove_session(SessionTable::Locked& table, std::string_view tab_id) {
  auto it = table.map().find(std::string(tab_id));
  if (it == table.map().end()) return std::nullopt;
  PtySession session = std::move(it->second);
  table.map().erase(it);
  return session;
}

std::size_t session_count(SessionTable& table) {
  auto locked = table.lock();
  return locked.map().size();
}

std::vector<std::string> list_sessions(SessionTable& table) {
  std::vector<std::string> tabs;
  {
    auto locked = table.lock();
    for (const auto& [tab, session] : locked.map())
      if (session.localAgy && !session.accountLogin) tabs.push_back(tab);
  }
  std::sort(tabs.begin(), tabs.end());  // std::string compares as unsigned bytes
  return tabs;
}

std::optional<std::pair<std::string, std::uint64_t>> find_login_tab(SessionTable& table) {
  auto locked = table.lock();
  for (const auto& [tab, session] : locked.map())
    if (session.localAgy && session.accountLogin) return std::pair{tab, session.ptyGen};
  return std::nullopt;
}

bool hook_token_matches(SessionTable& table, std::string_view tab_id, std::uint64_t pty_gen, std::string_view token) {
  auto current = lock_if_current_gen(table, tab_id, pty_gen);
  if (!current) return false;
  const std::string& known = current->session.hookToken;
  // CRYPTO_memcmp takes a single length, so both sizes must agree first.
  if (known.empty() || known.size() != token.size()) return false;
  return CRYPTO_memcmp(known.data(), token.data(), token.size()) == 0;
}

// --- output ring -------------------------------------------------------------------

void OutputRing::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (buf_.empty()) buf_.resize(kCapacity);
  if (bytes.size() >= kCapacity) {
    std::memcpy(buf_.data(), bytes.data() + bytes.size() - kCapacity, kCapacity);
    head_ = 0;
    size_ = kCapacity;
    return;
  }
  // With head_ 0 and size_ 262140, appending 10 bytes puts 4 at the end and 6 at the start; head_
  // then becomes 6 and size_ 262144.
  std::size_t tail = (head_ + size_) % kCapacity;
  std::size_t first = std::min(bytes.size(), kCapacity - tail);
  std::memcpy(buf_.data() + tail, bytes.data(), first);
  std::memcpy(buf_.data(), bytes.data() + first, bytes.size() - first);
  size_ += bytes.size();
  if (size_ > kCapacity) {
    head_ = (head_ + size_ - kCapacity) % kCapacity;
    size_ = kCapacity;
  }
}

Bytes OutputRing::copy() const {
  Bytes out;
  out.reserve(size_);
  std::size_t first = std::min(size_, kCapacity - head_);
  out.append(buf_.data() + head_, first);
  out.append(buf_.data(), size_ - first);
  return out;
}

}  // namespace kovra::pty
