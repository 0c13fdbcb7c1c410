// Pseudo terminals: a console (master side) that one reader and one writer
// share, a child started in it from an argument vector (never a shell) as the
// leader of a new session with the terminal as its controlling terminal, a
// killer for its process group and a waiter for its end.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace kovra::platform {

// The master side of one pseudo terminal. Reads and writes wait in poll on the
// master and on a stop descriptor, so `close()` ends a blocked read or write
// at once, whoever else still holds the terminal's other end. The descriptor
// itself is closed when the last holder lets go of the shared console.
class PtyConsole {
 public:
  ~PtyConsole();
  PtyConsole(const PtyConsole&) = delete;
  PtyConsole& operator=(const PtyConsole&) = delete;

  // Reads up to buf.size() bytes, waiting for the first; what else is there
  // at once is added. 0: the terminal's other
  // end is gone or the console was closed (what could be read without waiting
  // is read first).
  Result<std::size_t> read(std::span<char> buf);
  // The same, giving up after `timeout` without a byte: nothing then.
  Result<std::optional<std::size_t>> read_for(std::span<char> buf, std::chrono::nanoseconds timeout);

  // True once input has been written since the last call (what is read next
  // may be its echo). For the one reader.
  bool take_written();

  // Writes what the terminal takes now; 0 when it would block.
  Result<std::size_t> write_some(std::span<const char> data);
  // Waits until the terminal takes input or the console is closed (false) or
  // `timeout` passed (true, so check again).
  bool wait_writable(std::chrono::milliseconds timeout);

  // Sets the window size (rows by columns, no pixels).
  Status resize(std::uint16_t cols, std::uint16_t rows);
  // The size the terminal has now: (cols, rows).
  Result<std::pair<std::uint16_t, std::uint16_t>> size() const;

  // Stops reads and writes for good; callable from any thread, more than once.
  void close();
  bool closed() const;

 private:
  friend class PtyPair;
  PtyConsole(int master, int stop_read, int stop_write) : master_(master), stop_read_(stop_read), stop_write_(stop_write) {}
  Result<std::optional<std::size_t>> read_until(std::span<char> buf,
                                                std::optional<std::chrono::steady_clock::time_point> until);

  int master_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::size_t drained_ = 0;  // read after close(); only the reader touches it
  std::atomic<bool> written_ = false;
};

// What a child in the terminal is started from.
struct PtyCommandLine {
  std::string program;  // looked up on the PATH of `env` when it has no '/'
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  Environment env;  // the child's complete environment
};

// How the child's end was seen; a failed wait is reported as a failure.
struct PtyExit {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Signals the child's process group: SIGHUP (with SIGCONT), then SIGKILL to the
// group and what is left of the child's tree after `grace`. Safe to call from
// any thread, more than once. Nothing is signalled once the child has been
// reaped (its id may name another process by then); what is left of its
// group when it ends after a kill is killed before it is reaped.
class PtyKiller {
 public:
  struct Shared;
  explicit PtyKiller(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // With a zero grace everything is signalled before returning; otherwise the
  // SIGKILL comes from a short-lived thread so the caller never waits.
  void kill(std::chrono::milliseconds grace = std::chrono::milliseconds(100));
  pid_t pid() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// The started child: waited for by one thread.
class PtyChild {
 public:
  PtyChild() = default;
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;
  ~PtyChild();

  pid_t pid() const;
  // Blocks until the child ends and reaps it. A failure (for example the
  // child was reaped elsewhere) is a failure, never exit code 0.
  Result<PtyExit> wait();
  PtyKiller killer() const { return PtyKiller(shared_); }

 private:
  friend class PtyPair;
  explicit PtyChild(std::shared_ptr<PtyKiller::Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<PtyKiller::Shared> shared_;
};

// A freshly opened pseudo terminal before its child runs.
class PtyPair {
 public:
  // Opens a terminal of `cols` by `rows` (0 columns means 80, 0 rows 24).
  static Result<PtyPair> open(std::uint16_t cols, std::uint16_t rows);

  PtyPair(PtyPair&& other) noexcept;
  PtyPair& operator=(PtyPair&& other) noexcept;
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();

  const std::shared_ptr<PtyConsole>& console() const { return console_; }

  // Starts the child: fork, setsid, the terminal as controlling terminal and
  // standard streams, the working folder, execve. The failure text is the
  // system error text of what failed (also an exec failure in the child).
  // The terminal's other end is closed on our side afterwards, either way.
  Result<PtyChild> spawn(const PtyCommandLine& command);

 private:
  PtyPair(std::shared_ptr<PtyConsole> console, int slave) : console_(std::move(console)), slave_(slave) {}
  std::shared_ptr<PtyConsole> console_;
  int slave_ = -1;
};

}  // namespace kovra::platform
