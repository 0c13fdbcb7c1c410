#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/sys_error.hpp"

namespace kovra::platform {

namespace {

// After the console is closed a read takes only what is already there, and at
// most this much, so a grandchild that keeps writing cannot keep it going.
constexpr std::size_t kDrainAfterClose = 1 << 20;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// --- console -----------------------------------------------------------------

PtyConsole::~PtyConsole() {
  close_fd(master_);
  close_fd(stop_read_);
  if (stop_write_ >= 0 && stop_write_ != stop_read_) ::close(stop_write_);
  stop_write_ = -1;
}

void PtyConsole::close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_write_, &one, sizeof one);
}

bool PtyConsole::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<std::size_t> PtyConsole::read(std::span<char> buf) {
  auto n = KOVRA_TRY(read_until(buf, std::nullopt));
  return n.value_or(0);
}

Result<std::optional<std::size_t>> PtyConsole::read_for(std::span<char> buf, std::chrono::nanoseconds timeout) {
  return read_until(buf, std::chrono::steady_clock::now() + std::max(timeout, std::chrono::nanoseconds::zero()));
}

Result<std::optional<std::size_t>> PtyConsole::read_until(std::span<char> buf,
                                                          std::optional<std::chrono::steady_clock::time_point> until) {
  using Found = std::optional<std::size_t>;
  if (buf.empty()) return Found(0);
  for (;;) {
    if (closed()) {
      if (drained_ >= kDrainAfterClose) return Found(0);
      ssize_t n = ::read(master_, buf.data(), std::min(buf.size(), kDrainAfterClose - drained_));
      if (n > 0) {
        drained_ += static_cast<std::size_t>(n);
        return Found(static_cast<std::size_t>(n));
      }
      if (n < 0 && errno == EINTR) continue;
      return Found(0);
    }
    timespec wait{};
    if (until) {
      auto left = std::max(*until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
      wait.tv_sec = static_cast<time_t>(secs.count());
      wait.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    }
    pollfd fds[2] = {{master_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
    int r = ::ppoll(fds, 2, until ? &wait : nullptr, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error());
    }
    if (r == 0) return Found();             // the time is up
    if (fds[1].revents & POLLIN) continue;  // closed: take what is there
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(master_, buf.data(), buf.size());
    if (n > 0) {
      // The line discipline hands out at most a few KiB per read: take what
      // else is there now, so a piece is as large as the caller allows.
      std::size_t got = static_cast<std::size_t>(n);
      while (got < buf.size()) {
        ssize_t more = ::read(master_, buf.data() + got, buf.size() - got);
        if (more <= 0) break;  // would block, or end/error: reported on the next call
        got += static_cast<std::size_t>(more);
      }
      return Found(got);
    }
    if (n == 0) return Found(0);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == EIO) return Found(0);  // the terminal's other end is gone
    return fail(last_system_error());
  }
}

bool PtyConsole::take_written() {
  return written_.exchange(false, std::memory_order_acq_rel);
}

Result<std::size_t> PtyConsole::write_some(std::span<const char> data) {
  if (closed()) return fail(system_error_text(EIO));
  // Marked before the write, so the reader sees the mark with the answer.
  if (!data.empty()) written_.store(true, std::memory_order_release);
  for (;;) {
    ssize_t n = ::write(master_, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return fail(last_system_error());
  }
}

bool PtyConsole::wait_writable(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{master_, POLLOUT, 0}, {stop_read_, POLLIN, 0}};
  int r = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (r < 0) return errno == EINTR;
  if (fds[1].revents & POLLIN) return false;
  return true;
}

Status PtyConsole::resize(std::uint16_t cols, std::uint16_t rows) {
  if (closed()) return fail(system_error_text(EBADF));
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return fail(last_system_error());
  return {};
}

Result<std::pair<std::uint16_t, std::uint16_t>> PtyConsole::size() const {
  winsize ws{};
  if (::ioctl(master_, TIOCGWINSZ, &ws) != 0) return fail(last_system_error());
  return std::pair<std::uint16_t, std::uint16_t>{ws.ws_col, ws.ws_row};
}

// --- killer and child ----------------------------------------------------------

struct PtyKiller::Shared {
  pid_t pid = -1;
  std::mutex mu;
  // Set under `mu` when the child is reaped: from then on its id may name
  // another process or group, and nothing is signalled.
  bool reaped = false;
  bool kill_requested = false;
};

pid_t PtyKiller::pid() const { return shared_ ? shared_->pid : -1; }

void PtyKiller::kill(std::chrono::milliseconds grace) {
  if (!shared_) return;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->reaped) return;
    shared_->kill_requested = true;
    ::killpg(shared_->pid, SIGHUP);
    ::killpg(shared_->pid, SIGCONT);
  }
  auto finish = [shared = shared_] {
    std::lock_guard lock(shared->mu);
    if (!shared->reaped) kill_process_tree(shared->pid);
  };
  if (grace.count() <= 0) {
    finish();
    return;
  }
  std::thread([finish, grace] {
    std::this_thread::sleep_for(grace);
    finish();
  }).detach();
}

namespace {

// Reaps the ended child under the killer's lock. Until then the child is a
// zombie that keeps its id and its group's: what is left of a group that was
// asked to end is killed while the id still names it.
Result<int> reap(PtyKiller::Shared& shared) {
  std::lock_guard lock(shared.mu);
  if (shared.kill_requested) ::killpg(shared.pid, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(shared.pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  const int err = errno;
  shared.reaped = true;
  if (r < 0) return fail(system_error_text(err));
  return status;
}

}  // namespace

PtyChild::~PtyChild() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->reaped) return;
  kill_process_tree(shared_->pid);
  int status = 0;
  while (::waitpid(shared_->pid, &status, 0) < 0 && errno == EINTR) {
  }
  shared_->reaped = true;
}

pid_t PtyChild::pid() const { return shared_ ? shared_->pid : -1; }

Result<PtyExit> PtyChild::wait() {
  if (!shared_) return fail(system_error_text(ECHILD));
  // Waits for the end without reaping, so the id stays the child's until reap().
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(shared_->pid), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(last_system_error());
  const int status = KOVRA_TRY(reap(*shared_));
  PtyExit exit;
  if (WIFEXITED(status)) exit.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  else return fail(system_error_text(ECHILD));
  return exit;
}

// --- opening and spawning ----------------------------------------------------------

PtyPair::PtyPair(PtyPair&& other) noexcept : console_(std::move(other.console_)), slave_(other.slave_) {
  other.slave_ = -1;
}

PtyPair& PtyPair::operator=(PtyPair&& other) noexcept {
  if (this != &other) {
    close_fd(slave_);
    console_ = std::move(other.console_);
    slave_ = other.slave_;
    other.slave_ = -1;
  }
  return *this;
}

PtyPair::~PtyPair() { close_fd(slave_); }

Result<PtyPair> PtyPair::open(std::uint16_t cols, std::uint16_t rows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail(last_system_error());
  auto give_up = [&](int err) {
    ::close(master);
    return fail(system_error_text(err));
  };
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) return give_up(errno);
  char name[PATH_MAX];
  if (::ptsname_r(master, name, sizeof name) != 0) return give_up(errno);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return give_up(errno);
  winsize ws{};
  ws.ws_col = cols == 0 ? 80 : cols;
  ws.ws_row = rows == 0 ? 24 : rows;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) {
    int err = errno;
    ::close(slave);
    return give_up(err);
  }
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(slave);
    return give_up(err);
  }
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int err = errno;
    ::close(slave);
    return give_up(err);
  }
  return PtyPair(std::shared_ptr<PtyConsole>(new PtyConsole(master, stop, stop)), slave);
}

Result<PtyChild> PtyPair::spawn(const PtyCommandLine& command) {
  if (slave_ < 0) return fail(system_error_text(EBADF));
  struct CloseSlave {
    int& fd;
    ~CloseSlave() { close_fd(fd); }
  } close_slave{slave_};

  // Everything the child needs is prepared before fork.
  std::string program = command.program;
  if (program.find('/') == std::string::npos) {
    auto path = environment_get(command.env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    auto found = find_program_on_path(program, path);
    if (!found) return fail(system_error_text(ENOENT));
    program = found->string();
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(last_system_error());

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return fail(system_error_text(err));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    // The failed step (1: the working folder) and its error.
    auto die = [&](int err, int step = 0) {
      const int report[2] = {step, err};
      [[maybe_unused]] auto n = ::write(err_pipe[1], report, sizeof report);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::setsid() < 0) die(errno);
    if (::ioctl(slave_, TIOCSCTTY, 0) != 0) die(errno);
    for (int fd = 0; fd < 3; ++fd)
      if (::dup2(slave_, fd) < 0) die(errno);
    // Nothing else of ours reaches the child (the error pipe closes on exec).
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno, 1);
    ::execve(program.c_str(), argv.data(), envp.data());
    die(errno);
  }

  ::close(err_pipe[1]);
  int report[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(err_pipe[0], report, sizeof report);
  } while (n < 0 && errno == EINTR);
  ::close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof report)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (report[0] == 1) return fail(working_folder_error(cwd, report[1]));
    return fail(system_error_text(report[1]));
  }
  auto shared = std::make_shared<PtyKiller::Shared>();
  shared->pid = pid;
  return PtyChild(std::move(shared));
}

}  // namespace kovra::platform
