// Child processes: spawning from an argument vector (never a shell), non-blocking
// pipes to the child, waiting, and killing a whole process tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

// The id of this process.
pid_t current_process_id();

// Raises this process's soft limit of open descriptors to its hard limit.
void raise_descriptor_limit();
// Whether `fd`, just opened, lies among the last `reserve` descriptors that
// this process may open: the lowest free number was that high, so no more
// than `reserve` are left.
bool descriptor_in_reserve(int fd, unsigned reserve);

// Whether a process of that id exists (one of another user's counts).
bool process_exists(pid_t pid);

// An environment as execve takes it: "NAME=value" entries.
using Environment = std::vector<std::string>;

// A copy of this process's environment.
Environment current_environment();

// The value of `name`, or nothing when unset.
std::optional<std::string> environment_get(const Environment& env, std::string_view name);

// Sets `name` (replacing every earlier entry of it).
void environment_set(Environment& env, std::string_view name, std::string_view value);

// Removes every entry of `name`.
void environment_unset(Environment& env, std::string_view name);

// A program name with a '/' is returned as is. Otherwise the first executable
// regular file `dir/name` over the ':'-separated `path`; nothing when there is
// none. Only absolute entries count: a relative one ("." or
// "node_modules/.bin") names another folder for every working folder a
// program starts in, a cloned project's among them.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path);

// The start failure of a child whose working folder `cwd` could not be
// entered: names the folder, so it does not read as a missing program.
std::string working_folder_error(const std::filesystem::path& cwd, int err);

// Where a standard stream of the child goes.
enum class Stdio {
  kNull,     // /dev/null
  kPipe,     // a pipe to this process (non-blocking on our side)
  kInherit,  // this process's own stream
  kFd,       // a descriptor of ours (SpawnOptions::stdout_fd / stderr_fd)
};

struct SpawnOptions {
  std::string program{};            // looked up on PATH when it has no '/'
  std::vector<std::string> args{};  // after argv[0], which is `program`
  std::optional<std::filesystem::path> cwd{};
  // The child's full environment; nothing means this process's. Its PATH
  // (else the system default) is the one `program` is looked up on.
  std::optional<Environment> env{};
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  int stdout_fd = -1;  // with Stdio::kFd; stays ours
  int stderr_fd = -1;
  // A job: nothing of the child's tree outlives it. Once the child has
  // exited, and when it is stopped with kill_tree(), what is left of its tree
  // gets SIGTERM, then SIGKILL after this grace. Unset: kill_tree() is an
  // immediate SIGKILL and an exit leaves the rest alone.
  std::optional<std::chrono::milliseconds> job_grace{};
};

// The grace of the jobs that run checks and coding tools.
inline constexpr std::chrono::milliseconds kJobGrace{2000};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

enum class ChildStream { kStdout, kStderr };

// What `Child::wait_ready` found.
struct ChildReady {
  bool stdin_writable = false;   // or its reader has gone (the next write says so)
  bool stdout_readable = false;  // data or end of file
  bool stderr_readable = false;
  bool maybe_exited = false;  // check with `Child::peek_exit`
};

// A started child in its own process group. Owns our ends of its pipes.
// Dropping a child that was never reaped kills its tree and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  bool has_stdin() const { return stdin_fd_ >= 0; }
  bool has_stream(ChildStream s) const { return fd_of(s) >= 0; }

  // Writes what the pipe takes now. When the child no longer reads its input
  // the pipe is closed and 0 returned (has_stdin() turns false).
  Result<std::size_t> write_stdin(std::span<const char> data);
  void close_stdin();

  // Reads what is there: nothing when it would block, 0 at end of file (the
  // pipe is then closed).
  Result<std::optional<std::size_t>> read(ChildStream s, std::span<char> buf);
  void close_stream(ChildStream s);

  // Waits up to `timeout` until stdin (when `want_stdin`) can be written, an
  // open output pipe can be read, or (when `want_exit`) the child may have
  // exited. Where the kernel cannot watch the exit, a wait for it lasts at most
  // 10 ms and always sets `maybe_exited`.
  Result<ChildReady> wait_ready(bool want_stdin, bool want_exit, std::chrono::milliseconds timeout);

  // Whether the child has exited, without reaping it (its pid stays ours).
  Result<std::optional<ExitStatus>> peek_exit();

  // Blocks until the child exits and reaps it; a job's leftovers are
  // stopped first.
  Result<ExitStatus> wait();

  // SIGKILL to the child alone / its whole tree (a job's: SIGTERM first);
  // nothing once reaped.
  void kill();
  void kill_tree();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  int fd_of(ChildStream s) const { return s == ChildStream::kStdout ? stdout_fd_ : stderr_fd_; }
  void close_all();
  void reset();  // closes the pipes; kills and reaps an unreaped child

  pid_t pid_ = -1;
  bool reaped_ = true;
  std::optional<std::chrono::milliseconds> job_grace_;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

// Starts a child. The failure text of a child that cannot be started (not
// found, not executable, working folder missing) is the system error text.
Result<Child> spawn(const SpawnOptions& options);

// SIGKILL to the process group `pid` and to every descendant of `pid` found
// through /proc. The tree is frozen (SIGSTOP) and collected before anything is
// killed, so nothing escapes to init in between. Does not reap.
void kill_process_tree(pid_t pid);

// The same, politely: the tree is collected as above, then gets SIGTERM (and
// SIGCONT); what is still there after `grace`, or was started meanwhile, gets
// SIGKILL. Members of the group `pid` whose parent has gone count, and so do
// their descendants. Does not reap.
void stop_process_tree(pid_t pid, std::chrono::milliseconds grace);

// The descendants of `pid` (children, their children, ...) from /proc.
std::vector<pid_t> process_descendants(pid_t pid);

}  // namespace kovra::platform
