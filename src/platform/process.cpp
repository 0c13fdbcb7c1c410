/*
 * Starts programs with posix_spawn and looks after them until they are reaped. `spawn` finds the
 * executable, prepares pipes and attributes, and hands our pipe ends to a `Child`, whose owner
 * then alternates `wait_ready` with reads and writes and finishes with `wait`. The tree functions
 * find processes through /proc and stop them before sending the final signals. They rely on the
 * child leading a group of its own id, and on that id staying reserved while the child is
 * unreaped, so a tree is dealt with before waitpid.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "core/sys_error.hpp"

extern char** environ;

namespace kovra::platform {

namespace {

// The '=' must follow at once: "PATH" matches "PATH=/bin" and "PATH=" but not "PATHEXT=x", nor an
// entry without '='.
bool has_name(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The -1 left behind marks the descriptor as closed, so a second call does nothing and a number
// reused elsewhere is not closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Moves `fd` to 3 or above, so a parent with closed standard streams cannot
// have a pipe end collide with the child's 0..2 while they are being set up.
Result<int> lift_fd(int fd) {
  // Takes over `fd`: when it has to move, the old number is closed whether or not the copy
  // succeeded. errno is saved first because close may change it.
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return fail(system_error_text(err));
  return moved;
}

// Closes the ends it still holds when it goes out of scope. An end that was handed over has been
// replaced by -1 and is skipped.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    close_fd(read);
    close_fd(write);
  }
};

Status make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_system_error());
  p.read = fds[0];
  p.write = fds[1];
  p.read = KOVRA_TRY(lift_fd(p.read));
  p.write = KOVRA_TRY(lift_fd(p.write));
  return {};
}

Status set_nonblocking(int fd) {
  // The flag belongs to one end of a pipe, so the child's end stays blocking, as ordinary programs
  // expect.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_system_error());
  return {};
}

// Gives -1 where the headers or the kernel have no pidfds; the callers then fall back on the plain
// process id.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

std::string default_search_path() {
  char buf[256];
  size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
  // confstr counts the closing NUL, hence `n - 1` below; an `n` above the buffer size means that
  // the text was cut.
  if (n == 0 || n > sizeof buf) return "/bin:/usr/bin";
  return std::string(buf, n - 1);
}

// RAII for the posix_spawn structures.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // Set only after the matching init succeeded, so that the destructor does not destroy a
  // structure that was never set up.
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

ExitStatus status_from_wait(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// What /proc/<pid>/stat says of a process: "pid (comm) state ppid pgrp ...",
// where comm may itself hold spaces and parentheses.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  // The fields wanted stand near the start, so a line cut off at the buffer's end does no harm.
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  // Searched from the end because the name may hold ')'. In "42 (a) b) S 1 42 ..." the last one is
  // at 8, so the state is at 10 and the parent's id starts at 12.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string_view::npos || close_paren + 4 >= text.size()) return std::nullopt;
  // ") S 123 456 ..."
  ProcStat st;
  st.state = text[close_paren + 2];
  std::string_view rest = text.substr(close_paren + 4);
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), st.ppid);
  // Something must follow the parent's id, or there is no group to read; `++ptr` then steps over
  // the space.
  if (ec != std::errc() || ptr == rest.data() + rest.size()) return std::nullopt;
  ++ptr;
  if (std::from_chars(ptr, rest.data() + rest.size(), st.pgrp).ec != std::errc()) return std::nullopt;
  return st;
}

// Every process of /proc with what its stat says.
std::map<pid_t, ProcStat> scan_processes() {
  std::map<pid_t, ProcStat> all;
  if (DIR* dir = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (*name < '1' || *name > '9') continue;
      pid_t p = 0;
      auto [ptr, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), p);
      // The whole name has to be a number, so an entry that merely starts with a digit is passed
      // over.
      if (ec != std::errc() || *ptr != '\0') continue;
      // A process that ended since the folder was read has no stat any more and is left out.
      if (auto st = proc_stat(p)) all.emplace(p, *st);
    }
    ::closedir(dir);
  }
  return all;
}

// The descendants of the roots (not the roots themselves) in a scan.
std::vector<pid_t> descendants_in(const std::map<pid_t, ProcStat>& all, std::vector<pid_t> roots) {
  // Turns the child-to-parent scan into a parent-to-children index, then walks it with `roots` as
  // the stack. With 11 under 10 and 12 under 11, root 10 gives 11 and 12.
  std::multimap<pid_t, pid_t> children;
  for (const auto& [p, st] : all) children.emplace(st.ppid, p);
  std::vector<pid_t> out;
  // Starting with the roots keeps a root that descends from another root out of the result, and
  // lets the walk end even if the scan, not taken at one instant, holds a loop.
  std::set<pid_t> seen(roots.begin(), roots.end());
  while (!roots.empty()) {
    pid_t p = roots.back();
    roots.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      if (seen.insert(it->second).second) {
        out.push_back(it->second);
        roots.push_back(it->second);
      }
    }
  }
  return out;
}

// `pid`'s descendants, the members of its group and theirs.
std::vector<pid_t> tree_members(pid_t pid) {
  const auto all = scan_processes();
  std::vector<pid_t> roots{pid};
  std::vector<pid_t> out;
  for (const auto& [p, st] : all) {
    if (st.pgrp == pid && p != pid) {
      // Such a member may have lost its parent and be unreachable from `pid`, so it becomes a root
      // itself. It is added to `out` here because descendants_in leaves roots out.
      roots.push_back(p);
      out.push_back(p);
    }
  }
  for (pid_t p : descendants_in(all, roots)) out.push_back(p);
  return out;
}

// Freezes the tree (SIGSTOP) until a rescan finds nothing new: a stopped
// process cannot fork, so the whole tree is found before any parent dies and
// its children are handed to init. With `whole_group`, the tree also holds
// the group's members that lost their parent, and their descendants.
std::set<pid_t> freeze_tree(pid_t pid, bool whole_group) {
  ::kill(-pid, SIGSTOP);
  ::kill(pid, SIGSTOP);
  // Holds the members found by the scans, not `pid` itself, which the callers signal separately.
  std::set<pid_t> frozen;
  // A process may fork just before its SIGSTOP takes effect; the next scan finds that child. The
  // bound of 64 rounds ends the loop even if new processes keep turning up.
  for (int round = 0; round < 64; ++round) {
    bool fresh = false;
    for (pid_t p : whole_group ? tree_members(pid) : process_descendants(pid)) {
      if (frozen.insert(p).second) {
        ::kill(p, SIGSTOP);
        fresh = true;
      }
    }
    if (!fresh) break;
  }
  return frozen;
}

// A process held by its pidfd where there is one, so a number that is reused
// after it ends is never signalled.
struct Held {
  // `fd` is -1 without a pidfd. There is no destructor: stop_process_tree closes the descriptors
  // at its end.
  pid_t pid;
  int fd;
};

void signal_held(const Held& h, int sig) {
#ifdef SYS_pidfd_send_signal
  // With a pidfd there is no fallback to the number, even when the call fails, since the number
  // may belong to another process by then.
  if (h.fd >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, h.fd, sig, nullptr, 0);
    return;
  }
#endif
  ::kill(h.pid, sig);
}

bool held_gone(const Held& h) {
  if (h.fd >= 0) {
    pollfd p{h.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;  // readable once it has exited
  }
  // Without a pidfd, a zombie counts as gone: it runs no code and only waits to be reaped.
  auto st = proc_stat(h.pid);
  return !st || st->state == 'Z';
}

}  // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::optional<std::string> environment_get(const Environment& env, std::string_view name) {
  for (const auto& entry : env) {
    // The first entry wins. "NAME=" gives an empty string, which differs from unset.
    if (has_name(entry, name)) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

void environment_set(Environment& env, std::string_view name, std::string_view value) {
  // Every old entry goes first, so exactly one is left. `name` and `value` must not point into
  // `env`, as they are copied only after this removal.
  environment_unset(env, name);
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).push_back('=');
  entry.append(value);
  env.push_back(std::move(entry));
}

void environment_unset(Environment& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& entry) { return has_name(entry, name); });
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  // Takes one entry per round; without a further colon, substr yields the rest and the loop ends
  // after it. "/a::b:/c" tries /a and /c, as an empty entry does not start with '/'.
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(name);
      struct stat st;
      // The S_ISREG test is needed because a folder with its search bit set passes X_OK too.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return std::filesystem::path(std::move(candidate));
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string working_folder_error(const std::filesystem::path& cwd, int err) {
  return "工作目录不可用 " + cwd.string() + ": " + system_error_text(err);
}

Result<Child> spawn(const SpawnOptions& options) {
  // A local copy that must live until posix_spawn returns, because `envp` points into its strings.
  Environment env = options.env ? *options.env : current_environment();

  std::string executable;
  if (options.program.find('/') != std::string::npos) {
    // Not resolved here: a relative path such as "./tool" is looked up after the child has changed
    // to `cwd`.
    executable = options.program;
  } else {
    auto search = environment_get(env, "PATH");
    auto found = find_program_on_path(options.program, search ? *search : default_search_path());
    if (!found) return fail(system_error_text(ENOENT));
    executable = found->string();
  }

  // Only streams in kPipe mode get a pipe; the others keep -1 at both ends. Early returns below
  // close whatever was made.
  Pipe in, out, err;
  if (options.stdin_mode == Stdio::kPipe) KOVRA_TRY(make_pipe(in));
  if (options.stdout_mode == Stdio::kPipe) KOVRA_TRY(make_pipe(out));
  if (options.stderr_mode == Stdio::kPipe) KOVRA_TRY(make_pipe(err));

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return fail(system_error_text(rc));
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return fail(system_error_text(rc));
  setup.attr_ok = true;

  // Only records what the child will do and returns an error number, 0 for success. The copy made
  // by dup2 has no close-on-exec flag, so it survives the exec while the original does not.
  auto route = [&](Stdio mode, int target, int pipe_end, int null_flags) {
    switch (mode) {
      case Stdio::kNull:
        return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", null_flags, 0);
      case Stdio::kPipe:
        return posix_spawn_file_actions_adddup2(&setup.actions, pipe_end, target);
      case Stdio::kInherit:
        return 0;
      case Stdio::kFd:
        return pipe_end < 0 ? EBADF : posix_spawn_file_actions_adddup2(&setup.actions, pipe_end, target);
    }
    return 0;
  };
  // The child carries these actions out in the order they are added. stdout is set before stderr,
  // so a `stderr_fd` of 1 means the child's new stdout. Closing from 3 up has to come last,
  // because the descriptors copied from usually lie there.
  rc = route(options.stdin_mode, STDIN_FILENO, in.read, O_RDONLY);
  if (rc == 0)
    rc = route(options.stdout_mode, STDOUT_FILENO,
               options.stdout_mode == Stdio::kFd ? options.stdout_fd : out.write, O_WRONLY);
  if (rc == 0)
    rc = route(options.stderr_mode, STDERR_FILENO,
               options.stderr_mode == Stdio::kFd ? options.stderr_fd : err.write, O_WRONLY);
  if (rc == 0 && options.cwd) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str());
  }
  // Everything of ours is close-on-exec already; this also covers descriptors
  // that libraries opened without it.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) return fail(system_error_text(rc));

  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // 0 makes the child the leader of a new group whose id is its pid; every kill(-pid, ...) here
  // depends on that.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  // A blocked or ignored signal stays so across exec. Without these two settings a child could
  // inherit a blocked SIGTERM or an ignored SIGPIPE from us.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &no_signals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all_signals);
  if (rc != 0) return fail(system_error_text(rc));

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  // The program sees the name as the caller gave it, not the path that was found.
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // glibc's posix_spawn runs the child on a vfork-like clone and reports
  // exec and chdir failures as its return value.
  pid_t pid = -1;
  rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    // The same code stands for a folder that cannot be entered.
    if (options.cwd && ::access(options.cwd->c_str(), X_OK) != 0) return fail(working_folder_error(*options.cwd, errno));
    return fail(system_error_text(rc));
  }

  Child child;
  child.pid_ = pid;
  // Set before anything below can fail, so an early return makes the destructor kill and reap the
  // child.
  child.reaped_ = false;
  child.job_grace_ = options.job_grace;
  child.pidfd_ = open_pidfd(pid);
  // Each swap leaves -1 in the pipe. The child's ends stay there and close when this function
  // returns; if we kept a write end open, reading the child's output would never reach end of
  // file.
  std::swap(child.stdin_fd_, in.write);
  std::swap(child.stdout_fd_, out.read);
  std::swap(child.stderr_fd_, err.read);
  for (int fd : {child.stdin_fd_, child.stdout_fd_, child.stderr_fd_}) {
    if (fd >= 0) {
      if (auto s = set_nonblocking(fd); !s) return fail(s.error());  // the child is killed
    }
  }
  return child;
}

// The member defaults describe an empty child, so the reset() inside the assignment finds nothing
// to do.
Child::Child(Child&& other) noexcept {
  *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // A child already held here is killed and reaped first, which can block. The moved-from object
    // is left as reaped and without descriptors, so its destructor does nothing.
    reset();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    job_grace_ = std::exchange(other.job_grace_, std::nullopt);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
  }
  return *this;
}

Child::~Child() {
  reset();
}

void Child::reset() {
  // Our pipe ends close first, so a child blocked on one of them gets an end of file or an error.
  // Killing comes before wait(), which would otherwise block until the child ended by itself.
  close_all();
  if (!reaped_ && pid_ > 0) {
    kill_tree();
    (void)wait();
  }
  close_fd(pidfd_);
  pid_ = -1;
  reaped_ = true;
}

void Child::close_all() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

void Child::close_stdin() {
  close_fd(stdin_fd_);
}

void Child::close_stream(ChildStream s) {
  close_fd(s == ChildStream::kStdout ? stdout_fd_ : stderr_fd_);
}

Result<std::size_t> Child::write_stdin(std::span<const char> data) {
  // 0 can mean a full pipe, a closed one or no data; has_stdin() tells whether writing can go on.
  if (stdin_fd_ < 0 || data.empty()) return 0;
  // A child that stopped reading must not raise SIGPIPE in this process:
  // block it for this thread and swallow the one our write caused.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was already pending is not ours, so it is left for whoever expects it.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(stdin_fd_, data.data(), data.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    // The zero timeout keeps this from blocking; only an interrupted call is repeated.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // Restored only after the signal was taken, or it would be delivered here.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (err == EAGAIN || err == EINTR) return 0;
  if (err == EPIPE) {
    close_stdin();
    return 0;
  }
  return fail(system_error_text(err));
}

Result<std::optional<std::size_t>> Child::read(ChildStream s, std::span<char> buf) {
  int fd = fd_of(s);
  // `buf` must not be empty: a read of zero bytes returns 0, which is taken for end of file and
  // closes the stream.
  if (fd < 0) return std::optional<std::size_t>(0);
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
  if (n == 0) {
    close_stream(s);
    return std::optional<std::size_t>(0);
  }
  if (errno == EAGAIN || errno == EINTR) return std::optional<std::size_t>();
  return fail(last_system_error());
}

Result<ChildReady> Child::wait_ready(bool want_stdin, bool want_exit, std::chrono::milliseconds timeout) {
  pollfd fds[4];
  int count = 0;
  // Only open descriptors are listed, so each position is noted, or -1 when absent. With stdin
  // closed, both outputs open and an exit wanted, they are 0, 1 and 2, and `count` is 3.
  int in_at = -1, out_at = -1, err_at = -1, pid_at = -1;
  if (want_stdin && stdin_fd_ >= 0) {
    in_at = count;
    fds[count++] = {stdin_fd_, POLLOUT, 0};
  }
  if (stdout_fd_ >= 0) {
    out_at = count;
    fds[count++] = {stdout_fd_, POLLIN, 0};
  }
  if (stderr_fd_ >= 0) {
    err_at = count;
    fds[count++] = {stderr_fd_, POLLIN, 0};
  }
  want_exit = want_exit && !reaped_;
  // poll takes an int and waits forever on a negative one, so a negative timeout becomes 0 and a
  // huge one INT_MAX.
  long long ms = std::clamp<long long>(timeout.count(), 0, INT_MAX);
  ChildReady ready;
  if (want_exit && pidfd_ >= 0) {
    pid_at = count;
    fds[count++] = {pidfd_, POLLIN, 0};
  } else if (want_exit) {
    // Nothing can wake poll on the exit here, so the wait is kept short and the caller has to ask
    // peek_exit each time.
    ms = std::min<long long>(ms, 10);
    ready.maybe_exited = true;
  }
  int n = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(ms));
  if (n < 0) {
    if (errno == EINTR) return ready;
    return fail(last_system_error());
  }
  // Any event counts, POLLHUP and POLLERR included: a pipe whose other end has closed is reported,
  // and the next read or write finds out why.
  auto hit = [&](int at) { return at >= 0 && fds[at].revents != 0; };
  ready.stdin_writable = hit(in_at);
  ready.stdout_readable = hit(out_at);
  ready.stderr_readable = hit(err_at);
  ready.maybe_exited = ready.maybe_exited || hit(pid_at);
  return ready;
}

Result<std::optional<ExitStatus>> Child::peek_exit() {
  if (reaped_) return fail("the child was already reaped");
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its id stays reserved and wait() can still collect the
  // status.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return fail(last_system_error());
  }
  // With WNOHANG the call also succeeds when nothing has ended; the zeroed `info` then still has
  // an si_pid of 0.
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exit_code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return std::optional<ExitStatus>(s);
}

Result<ExitStatus> Child::wait() {
  if (reaped_) return fail("the child was already reaped");
  if (job_grace_) {
    // Exited but not reaped yet, the child keeps its group's id ours while
    // the rest of its tree is stopped.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // The child itself is a zombie and counts as gone, so the grace is spent only on what it left
    // behind; with nothing left there is no sleep.
    stop_process_tree(pid_, *job_grace_);
  }
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) {
    int err = errno;
    reaped_ = true;  // nothing left to reap (ECHILD)
    close_fd(pidfd_);
    return fail(system_error_text(err));
  }
  // From here on the number may be given to another process; kill() and kill_tree() check this
  // flag before they signal.
  reaped_ = true;
  close_fd(pidfd_);
  return status_from_wait(status);
}

void Child::kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void Child::kill_tree() {
  if (reaped_ || pid_ <= 0) return;
  if (job_grace_) {
    stop_process_tree(pid_, *job_grace_);
  } else {
    kill_process_tree(pid_);
  }
}

std::vector<pid_t> process_descendants(pid_t pid) {
  return descendants_in(scan_processes(), {pid});
}

void kill_process_tree(pid_t pid) {
  // kill reads 0 as the caller's own group and negative numbers as groups, so neither may get
  // through.
  if (pid <= 0) return;
  const std::set<pid_t> frozen = freeze_tree(pid, false);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // The two signals above reach the group and `pid`; this loop reaches descendants that moved to
  // other groups. SIGKILL also ends a stopped process, so no SIGCONT is needed.
  for (pid_t p : frozen) ::kill(p, SIGKILL);
}

void stop_process_tree(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  // The pidfd of `pid` is opened before the freeze, those of the others once they have been sent
  // SIGSTOP.
  std::vector<Held> held{{pid, open_pidfd(pid)}};
  for (pid_t p : freeze_tree(pid, true)) held.push_back({p, open_pidfd(p)});
  const auto each = [&](int sig) {
    ::kill(-pid, sig);
    for (const Held& h : held) signal_held(h, sig);
  };
  // Stopped, a process only acts on SIGTERM once it runs again.
  each(SIGTERM);
  each(SIGCONT);
  const auto until = std::chrono::steady_clock::now() + grace;
  const auto all_gone = [&] { return std::all_of(held.begin(), held.end(), held_gone); };
  // Looks every 10 ms and leaves early once all are gone. A grace of 0 goes straight to the kill.
  while (!all_gone() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // What is left, and what was started in the meantime.
  kill_process_tree(pid);
  // A process that lost its parent during the grace and sits in another group is no longer found
  // by a scan, but it is still held here.
  for (Held& h : held) {
    if (!held_gone(h)) signal_held(h, SIGKILL);
    if (h.fd >= 0) ::close(h.fd);
  }
}

pid_t current_process_id() { return ::getpid(); }

void raise_descriptor_limit() {
  struct rlimit limit{};
  // Also returns when the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool descriptor_in_reserve(int fd, unsigned reserve) {
  struct rlimit limit{};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  // With a limit of 1024 and a reserve of 16, descriptor 1008 gives 1024 and is in the reserve;
  // 1007 is not.
  return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

// Signal 0 checks without sending anything. EPERM means that the process is there but not ours to
// signal; a zombie counts as existing too.
bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace kovra::platform
