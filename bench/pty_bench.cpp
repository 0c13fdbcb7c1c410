// Terminal sessions under load, each figure against a baseline of the same run:
//  - throughput from a child to the emitted pty-data events, as a ratio to a
//    plain read loop on a pseudo terminal of the same kind (goal >= 0.8);
//  - the pty-data conversion alone (output bytes -> event text, goal >= 1 GiB/s);
//  - echo round trip (pty_write -> pty-data) with no flood, p50/p99/max, next
//    to a bare terminal read loop and to tmux's (a key typed into an attached
//    client until it is drawn there); goal: our max <= 2 ms and our p99 <= tmux's;
//  - echo round trip while 10 other sessions flood their output;
//  - CPU of this process for 10 sessions x 1 MiB/s against a tmux server
//    under the same load (goal <= 0.5), with context switches, and the
//    threads and memory each session costs.
// The tmux figures need tmux on PATH (scripts/setup installs it); without it
// they are skipped with a note.
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "platform/run.hpp"
#include "pty/input.hpp"
#include "pty/start.hpp"
#include "pty/workers.hpp"
#include "runtime/pty_batch.hpp"

namespace {

using namespace kovra;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Large enough that shell start-up, which both timed paths include, weighs little in the rate.
constexpr std::size_t kBytes = std::size_t{512} << 20;
constexpr int kFloodSessions = 10;
constexpr std::size_t kFloodRate = std::size_t{1} << 20;  // bytes per second per session
// Left out of the measured span, so that starting the sessions does not count as flood cost.
constexpr auto kFloodWarmUp = 1s;
constexpr auto kFloodSpan = 5s;
constexpr int kFloodRounds = 3;
constexpr int kEchoSamples = 300;

// The flood sessions run this same binary again with --produce, so both sides get the same
// producer.
std::string self_exe() {
  return fs::read_symlink("/proc/self/exe").string();
}

// Raw mode turns off the terminal's output processing, so the reader gets exactly `bytes` bytes.
std::string producer_script(std::size_t bytes) {
  return fmt::format("stty raw -echo; head -c {} /dev/zero", bytes);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// --produce RATE: lines of text at RATE bytes per second, in 4 KiB writes, until the terminal goes.
int produce(std::size_t rate) {
  std::string chunk;
  // Each line is 80 bytes: 11 of text, 6 digits, a space, 60 of padding and the line end. The loop
  // stops after 52 lines, 4160 bytes, and the resize cuts the last one to reach 4096.
  for (int line = 0; chunk.size() < 4096; ++line) chunk += fmt::format("flood line {:06} {:->60}\r\n", line, '|');
  chunk.resize(4096);
  // At 1 MiB/s this is 3,906,250 ns per chunk. Multiplying before dividing keeps the integer
  // result exact to the nanosecond.
  const auto period = std::chrono::nanoseconds(std::int64_t{1'000'000'000} * 4096 / static_cast<std::int64_t>(rate));
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    for (std::string_view rest = chunk; !rest.empty();) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      // A failed write is the normal way out: the terminal has gone, and the producer ends with
      // it.
      if (n <= 0) return 0;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    next.tv_nsec += static_cast<long>(period.count());
    // clock_nanosleep rejects a nanosecond part of a full second or more. It is a loop because a
    // rate below 4096 bytes per second gives a period longer than one second. With absolute
    // deadlines, a producer held up in write catches up afterwards.
    while (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

// --- process figures from /proc -------------------------------------------------

double self_cpu_seconds() {
  rusage u{};
  // RUSAGE_SELF sums all threads of this process but no child, so the producers' own CPU time
  // stays out of the figure.
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long self_context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// utime + stime of every thread of `pid`.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or parentheses, so splitting starts
  // behind the last one. Adding 2 skips the parenthesis and the space after it.
  auto after = text.rfind(')');
  if (after == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(after + 2)) {
    if (c == ' ')
      fields.push_back(std::exchange(field, {}));
    else
      field += c;
  }
  // Index 11 is field 14 and index 12 is field 15, so 13 entries are needed. Both are in clock
  // ticks, hence the division by ticks per second.
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of stat; the list starts at field 3.
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A value of /proc/<pid>/status ("VmRSS", "voluntary_ctxt_switches", ...).
long status_value(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  // Requiring the colon right after the key keeps a key from matching a longer name that begins
  // with it. atol skips the blanks and stops before a unit, so VmRSS comes back in KiB. A missing
  // process or key gives 0.
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::atol(line.c_str() + key.size() + 1);
  return 0;
}

long context_switches(pid_t pid) {
  // These status lines cover the main thread alone, which suits a server that runs on a single
  // thread.
  return status_value(pid, "voluntary_ctxt_switches") + status_value(pid, "nonvoluntary_ctxt_switches");
}

// Heap bytes in use, all arenas.
double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  // hblkhd adds the blocks that malloc maps directly, which uordblks leaves out.
  return static_cast<double>(m.uordblks + m.hblkhd);
}

long thread_count() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double median(std::vector<double> v) {
  // Works on its own copy, so the caller's order stays. Three rounds of 1.2, 0.9 and 1.0 give
  // index 1, which is 1.0; an even count takes the upper of the two middle values.
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// --- throughput and conversion ----------------------------------------------------

// Bytes per second of a plain read loop on a fresh terminal.
double baseline_rate() {
  auto pair = platform::PtyPair::open(80, 24);
  auto console = pair->console();
  // The clock starts before the spawn, just as pipeline_rate() starts it before the launch, so
  // both include the child's start-up.
  auto t0 = Clock::now();
  auto child = pair->spawn({"/bin/sh", {"-c", producer_script(kBytes)}, std::nullopt, platform::current_environment()});
  std::vector<char> buf(16384);
  std::size_t total = 0;
  for (;;) {
    auto n = console->read(buf);
    // An error and a zero-length read both end the loop; a short total is reported below, and the
    // rate uses the bytes that did arrive.
    if (!n || *n == 0) break;
    total += *n;
  }
  double s = seconds_since(t0);
  (void)child->wait();
  if (total < kBytes) fmt::print("baseline read only {} bytes\n", total);
  return static_cast<double>(total) / s;
}

// Decoded bytes carried by one pty-data message, from its Base64 length.
std::size_t data_bytes(std::string_view message) {
  // Nothing is decoded, so counting costs little beside the work being measured. Base64 holds no
  // quote, so the next quote ends the value. For "aGk=" the result is 4 / 4 * 3 - 1 = 2 bytes.
  // Messages without a data field count as 0.
  auto at = message.find("\"data\":\"");
  if (at == std::string_view::npos) return 0;
  at += 8;
  auto end = message.find('"', at);
  std::string_view b64 = message.substr(at, end - at);
  std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  return b64.size() / 4 * 3 - pad;
}

// Shared between the event callback, which fills it, and the benchmark thread, which waits on
// `cv`. `mu` guards echo_seen; the two atomics are updated without it.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> exited{false};
  std::string echo_seen;  // decoded output of the echo tab
};

// Waits until `state` is the only owner of the session table. Callers do this before returning,
// because their event callback refers to locals that are about to be destroyed.
void wait_for_workers(pty::PtyState& state) {
  while (state.tables.sessions.use_count() > 1) std::this_thread::sleep_for(5ms);
}

// Returns what start_session yields, or 0 when the session did not start. pipeline_rate() tests
// for that 0, and our_echo() passes the value on to write_input().
std::uint64_t launch(app::App& app, pty::PtyState& state, std::string tab, std::string program,
                     std::vector<std::string> args) {
  pty::Launch l;
  l.tab_id = std::move(tab);
  l.cwd = "/";
  l.command = {std::move(program), std::move(args), "/", platform::current_environment()};
  l.pty_gen = pty::next_generation();
  l.engine_label = "bench";
  return pty::start_session(app, state, std::move(l)).value_or(0);
}

std::uint64_t launch_sh(app::App& app, pty::PtyState& state, std::string tab, std::string script) {
  return launch(app, state, std::move(tab), "/bin/sh", {"-c", std::move(script)});
}

// Bytes per second from the child through the reader's batching and emit.
double pipeline_rate() {
  app::App app;
  pty::PtyState state;
  Sink sink;
  app.set_event_sink([&](std::string m) -> Status {
    // The needles include their quotes, and a Base64 payload cannot contain a quote, so terminal
    // output never passes for an event name.
    if (m.find("\"pty-data\"") != std::string::npos)
      sink.bytes += data_bytes(m);
    else if (m.find("\"pty-exit\"") != std::string::npos)
      sink.exited = true;
    sink.cv.notify_all();
    return {};
  });
  auto t0 = Clock::now();
  if (!launch_sh(app, state, "bench", producer_script(kBytes))) return 0;
  {
    std::unique_lock lock(sink.mu);
    // Both conditions are needed: the byte count shows that all output arrived, and the exit event
    // that the session reported its end.
    sink.cv.wait(lock, [&] { return sink.bytes >= kBytes && sink.exited; });
  }
  double s = seconds_since(t0);
  wait_for_workers(state);
  return static_cast<double>(sink.bytes) / s;
}

// Output bytes per second through the pty-data conversion alone (64 KiB events).
double conversion_rate() {
  std::mt19937 random(1);
  std::string bytes(runtime::pty_batch::kCap, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  // The tab name is encoded once, outside the timed loop, and `message` is reused across calls, so
  // the loop measures little but the conversion.
  const std::string tab = json::dump_compact(json::Json("bench"));
  std::string message;
  std::size_t total = 0;
  auto t0 = Clock::now();
  while (seconds_since(t0) < 1.0) {
    // Reading the clock once per 200 conversions keeps its cost out of the rate. At 64 KiB each,
    // that is 12.5 MiB between checks.
    for (int i = 0; i < 200; ++i) {
      runtime::pty_batch::write_pty_data_message(message, tab, 1, bytes);
      total += bytes.size();
    }
  }
  return static_cast<double>(total) / seconds_since(t0);
}

void throughput() {
  // The best of three alternating runs on each side, so one disturbed run does not distort the
  // ratio.
  double best_base = 0, best_pipe = 0;
  for (int i = 0; i < 3; ++i) {
    best_base = std::max(best_base, baseline_rate());
    best_pipe = std::max(best_pipe, pipeline_rate());
  }
  fmt::print("throughput: plain read loop {:.0f} MiB/s, child -> pty-data {:.0f} MiB/s, ratio {:.2f} (goal >= 0.80)\n",
             best_base / (1 << 20), best_pipe / (1 << 20), best_pipe / best_base);
  const double conversion = conversion_rate();
  fmt::print("pty-data conversion (output bytes -> event text): {:.0f} MiB/s, {:.2f} GiB/s (goal >= 1 GiB/s: {})\n",
             conversion / (1 << 20), conversion / (1 << 30), conversion >= (1 << 30) ? "met" : "MISSED");
}

// --- echo -------------------------------------------------------------------------

struct Echo {
  // Must be sorted ascending before at() or max() is used; each echo function sorts just before it
  // returns its samples. Missed samples are counted apart and do not enter the percentiles.
  std::vector<double> ms;
  int missed = 0;
  // Takes a sample by rank without interpolating. With 300 samples, 0.99 picks index 297, the
  // third largest. The clamp keeps q = 1 inside the vector.
  double at(double q) const { return ms.empty() ? 0 : ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; }
  double max() const { return ms.empty() ? 0 : ms.back(); }
  std::string text() const {
    return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} samples{})", at(0.5), at(0.99), max(),
                       ms.size(), missed ? fmt::format(", {} missed", missed) : "");
  }
};

// The marker of sample i: what is typed, and what its echo shows.
std::string marker(int i) {
  // The closing bracket matters: without it, the marker of sample 1 would also be found in that of
  // sample 12.
  return fmt::format("<{}>", i);
}

// Typed into a `cat` on a bare terminal read by this thread: what this
// machine allows at all.
Echo bare_echo() {
  Echo echo;
  auto pair = platform::PtyPair::open(80, 24);
  if (!pair) return echo;
  auto console = pair->console();
  // READY is printed after stty, so seeing it proves that the terminal's own echo is off. From
  // then on a marker can only come back through `cat`, which makes it a full round trip.
  auto child = pair->spawn(
      {"/bin/sh", {"-c", "stty raw -echo; echo READY; exec cat"}, std::nullopt, platform::current_environment()});
  if (!child) return echo;
  std::vector<char> buf(16384);
  std::string seen;
  auto read_until = [&](std::string_view needle) {
    while (seen.find(needle) == std::string::npos) {
      auto n = console->read_for(buf, 2s);
      // A read error, two seconds without data and the end of the terminal all count as a miss.
      // The limit applies to each read, not to the whole search.
      if (!n || !n->has_value() || **n == 0) return false;
      seen.append(buf.data(), **n);
    }
    return true;
  };
  if (read_until("READY")) {
    for (int i = 0; i < kEchoSamples; ++i) {
      // Drops the rest of the previous echo, at least its line end, which may arrive after its
      // marker was matched.
      seen.clear();
      const std::string m = marker(i);
      auto t0 = Clock::now();
      (void)console->write_some(m + "\r\n");
      if (read_until(m))
        echo.ms.push_back(seconds_since(t0) * 1000);
      else
        ++echo.missed;
      std::this_thread::sleep_for(20ms);
    }
  }
  console->close();
  child->killer().kill(0ms);
  (void)child->wait();
  std::sort(echo.ms.begin(), echo.ms.end());
  return echo;
}

// Typed into a `cat` in our own session: `floods` other sessions run `yes` meanwhile.
Echo our_echo(int floods) {
  app::App app;
  pty::PtyState state;
  Sink sink;
  app.set_event_sink([&](std::string m) -> Status {
    // Flood sessions share this callback. Their events are dropped here before any decoding, so
    // the callback adds only the search to their cost.
    if (m.find("\"tabId\":\"echo\"") != std::string::npos && m.find("\"pty-data\"") != std::string::npos) {
      auto at = m.find("\"data\":\"") + 8;
      auto decoded = base64::decode(m.substr(at, m.find('"', at) - at)).value_or("");
      // Decoding is done before the lock is taken, so the waiting thread is held up only for the
      // append.
      std::lock_guard lock(sink.mu);
      sink.echo_seen += decoded;
      sink.cv.notify_all();
    }
    return {};
  });
  // The floods start first and are not paced, so the echo session has to start and answer beside
  // them.
  for (int i = 0; i < floods; ++i)
    launch_sh(app, state, fmt::format("flood{}", i), "stty raw -echo; exec yes flooding-the-terminal");
  auto gen = launch_sh(app, state, "echo", "stty raw -echo; echo READY; exec cat");
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.echo_seen.find("READY") != std::string::npos; });
    sink.echo_seen.clear();
  }
  Echo echo;
  for (int i = 0; i < kEchoSamples; ++i) {
    const std::string m = marker(i);
    auto t0 = Clock::now();
    (void)pty::write_input(state, "echo", m + "\r\n", gen, false);
    std::unique_lock lock(sink.mu);
    // The predicate is checked before sleeping, so an echo that arrived between the write and the
    // lock is not lost. After a miss, a late echo cannot pass for the next sample, because each
    // marker is different.
    if (sink.cv.wait_for(lock, 2s, [&] { return sink.echo_seen.find(m) != std::string::npos; }))
      echo.ms.push_back(seconds_since(t0) * 1000);
    else
      ++echo.missed;
    sink.echo_seen.clear();
    // The lock must be released before the pause, or the event callback would block on it for the
    // whole 20 ms.
    lock.unlock();
    // Typing pace: past the 16 ms window.
    std::this_thread::sleep_for(20ms);
  }
  pty::shutdown_all(state.tables);
  wait_for_workers(state);
  std::sort(echo.ms.begin(), echo.ms.end());
  return echo;
}

// --- tmux --------------------------------------------------------------------------

// A tmux server of our own: private socket folder, no configuration.
class Tmux {
 public:
  static std::optional<Tmux> start() {
    // Asking for the version needs no server, so this only tests whether tmux can be run. The
    // server itself comes up with the first new-session.
    auto version = run_tmux({"-V"});
    if (!version) return std::nullopt;
    return Tmux(*version);
  }
  // The moved-from object keeps an empty dir_, which tells its destructor to do nothing. Otherwise
  // the temporary left behind by start() would kill the server and delete the folder still in use.
  Tmux(Tmux&& other) noexcept : dir_(std::exchange(other.dir_, {})), socket_(other.socket_), version_(other.version_) {}
  ~Tmux() {
    if (dir_.empty()) return;
    (void)command({"kill-server"});
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  const std::string& version() const { return version_; }

  std::optional<std::string> command(std::vector<std::string> args) const {
    // These are options of tmux itself and have to stand before the command name. -L picks our
    // socket, and /dev/null as the configuration keeps the user's settings out of the comparison.
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    return run_tmux(args, dir_);
  }

  // The argument vector that runs tmux on this server.
  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-L", socket_, "-f", "/dev/null"});
    return args;
  }
  platform::Environment environment() const {
    platform::Environment env = platform::current_environment();
    platform::environment_set(env, "TMUX_TMPDIR", dir_.string());
    platform::environment_set(env, "TERM", "xterm-256color");
    // With TMUX set, as it is when the benchmark itself runs inside tmux, new-session would refuse
    // to attach a nested client.
    platform::environment_unset(env, "TMUX");
    return env;
  }

  pid_t server_pid() const {
    auto pid = command({"display-message", "-p", "#{pid}"});
    return pid ? static_cast<pid_t>(std::atoi(pid->c_str())) : -1;
  }

 private:
  explicit Tmux(std::string version) : version_(std::move(version)) {
    std::string tmpl = (fs::temp_directory_path() / "kovra-bench-tmux-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real folder name afterwards.
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    socket_ = fmt::format("bench{}", ::getpid());
    while (!version_.empty() && (version_.back() == '\n' || version_.back() == '\r')) version_.pop_back();
  }

  static std::optional<std::string> run_tmux(std::vector<std::string> args, const fs::path& dir = {}) {
    platform::RunOptions o;
    o.program = "tmux";
    o.args = std::move(args);
    if (!dir.empty()) o.env_set = {{"TMUX_TMPDIR", dir.string()}, {"TERM", "xterm-256color"}};
    o.env_unset = {"TMUX"};
    o.time_limit = 20s;
    o.output_wait_after_exit = 2s;
    auto out = platform::run(o);
    // A tmux that could not be run and one that exited with an error look the same to callers: no
    // value.
    if (!out || out->exit_code != 0) return std::nullopt;
    return out->stdout;
  }

  fs::path dir_;
  std::string socket_;
  std::string version_;
};

// A key typed into a tmux client attached in a terminal of ours, until the
// client has drawn its echo.
std::optional<Echo> tmux_echo(const Tmux& tmux) {
  auto pair = platform::PtyPair::open(80, 24);
  if (!pair) return std::nullopt;
  auto console = pair->console();
  // Without -d, new-session attaches a client in this terminal, so the timed path runs through
  // client and server both ways.
  auto child = pair->spawn({"tmux", tmux.argv({"new-session", "-s", "echo", "stty raw -echo; echo READY; exec cat"}),
                            "/", tmux.environment()});
  if (!child) return std::nullopt;
  std::vector<char> buf(16384);
  std::string seen;
  // Reads until `needle` has been drawn (with none, for all of `limit`);
  // false after `limit` or at the terminal's end.
  auto read_until = [&](std::string_view needle, Clock::duration limit) {
    // Here the limit covers the whole search: each read gets only the time left, and a read that
    // times out just leads back to this check. With an empty needle the result is always false, so
    // that caller ignores it.
    const auto end = Clock::now() + limit;
    while (needle.empty() || seen.find(needle) == std::string::npos) {
      auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      auto n = console->read_for(buf, left);
      if (!n || (n->has_value() && **n == 0)) return false;
      if (n->has_value()) seen.append(buf.data(), **n);
    }
    return true;
  };
  Echo echo;
  if (read_until("READY", 10s)) {
    (void)read_until("", 300ms);  // the first drawing settles
    for (int i = 0; i < kEchoSamples; ++i) {
      seen.clear();
      const std::string m = marker(i);
      // Built before the clock starts, so that only the write and the wait are timed.
      const std::string typed = m + "\r\n";
      auto t0 = Clock::now();
      (void)console->write_some(typed);
      if (read_until(m, 2s))
        echo.ms.push_back(seconds_since(t0) * 1000);
      else
        ++echo.missed;
      std::this_thread::sleep_for(20ms);
    }
  }
  (void)tmux.command({"kill-session", "-t", "echo"});
  console->close();
  child->killer().kill(0ms);
  (void)child->wait();
  std::sort(echo.ms.begin(), echo.ms.end());
  return echo;
}

void echo_round_trips(const std::optional<Tmux>& tmux) {
  const Echo bare = bare_echo();
  fmt::print("no-flood echo, a bare terminal read loop (this machine's floor): {}\n", bare.text());
  const Echo ours = our_echo(0);
  fmt::print("no-flood echo, ours (pty_write -> pty-data): {}\n", ours.text());
  std::optional<Echo> theirs;
  if (tmux) theirs = tmux_echo(*tmux);
  // An Echo without samples reports 0 ms for every percentile, which would make the goal look
  // missed by far, so it is treated as no comparison at all.
  if (theirs && !theirs->ms.empty()) {
    fmt::print("no-flood echo, {} (key -> drawn by an attached client): {}\n", tmux->version(), theirs->text());
    fmt::print("  goals: our max <= 2 ms: {}; our p99 <= tmux's p99: {}\n", ours.max() <= 2.0 ? "met" : "MISSED",
               ours.at(0.99) <= theirs->at(0.99) ? "met" : "MISSED");
  } else {
    fmt::print("  (tmux comparison skipped: {})\n", tmux ? "its echo could not be measured" : "tmux is not installed");
    fmt::print("  goal: our max <= 2 ms: {}\n", ours.max() <= 2.0 ? "met" : "MISSED");
  }
  const Echo flooded = our_echo(10);
  fmt::print("echo round trip with 10 flooding sessions, ours: {}\n", flooded.text());
}

// --- flood CPU ---------------------------------------------------------------------

struct Flood {
  double cpu = 0;       // CPU seconds per second
  double switches = 0;  // context switches per second
  double rate = 0;      // output bytes per second that arrived (ours only)
};

std::vector<std::string> producer_args() {
  return {"--produce", std::to_string(kFloodRate)};
}

struct OurFloodCost {
  double threads = 0;   // per session
  double heap_kib = 0;  // per session
};

Flood our_flood(OurFloodCost* cost) {
  app::App app;
  pty::PtyState state;
  std::atomic<std::size_t> bytes{0};
  app.set_event_sink([&](std::string m) -> Status {
    // Events that are not pty-data add 0 here, so `bytes` counts only terminal output.
    bytes += data_bytes(m);
    return {};
  });
  // Taken before the first launch. The matching figures are read while the sessions are still
  // running, so the difference divided by their number is the cost of one live session.
  const long threads_before = thread_count();
  const double heap_before = heap_in_use();
  for (int i = 0; i < kFloodSessions; ++i) launch(app, state, fmt::format("flood{}", i), self_exe(), producer_args());
  std::this_thread::sleep_for(kFloodWarmUp);
  const double cpu0 = self_cpu_seconds();
  const long sw0 = self_context_switches();
  const std::size_t b0 = bytes;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kFloodSpan);
  // The rates divide by the time that really passed, since sleep_for may overshoot the five
  // seconds.
  const double span = seconds_since(t0);
  Flood f{(self_cpu_seconds() - cpu0) / span, static_cast<double>(self_context_switches() - sw0) / span,
          static_cast<double>(bytes - b0) / span};
  if (cost) {
    cost->threads = static_cast<double>(thread_count() - threads_before) / kFloodSessions;
    cost->heap_kib = (heap_in_use() - heap_before) / 1024 / kFloodSessions;
  }
  // The producers never stop by themselves; the sessions have to be shut down before waiting for
  // their workers.
  pty::shutdown_all(state.tables);
  wait_for_workers(state);
  return f;
}

std::optional<Flood> tmux_flood(const Tmux& tmux, double* rss_kib) {
  // tmux hands this string to a shell, so the quotes keep a path with spaces in one piece.
  std::string command = "'" + self_exe() + "'";
  for (const std::string& a : producer_args()) command += " " + a;
  // Detached sessions of the same 80 by 24 size: the server parses the output but has no client to
  // draw it for.
  for (int i = 0; i < kFloodSessions; ++i)
    if (!tmux.command({"new-session", "-d", "-s", fmt::format("flood{}", i), "-x", "80", "-y", "24", command}))
      return std::nullopt;
  const pid_t server = tmux.server_pid();
  if (server <= 0) return std::nullopt;
  std::this_thread::sleep_for(kFloodWarmUp);
  const double cpu0 = process_cpu_seconds(server);
  const long sw0 = context_switches(server);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(kFloodSpan);
  const double span = seconds_since(t0);
  Flood f{(process_cpu_seconds(server) - cpu0) / span, static_cast<double>(context_switches(server) - sw0) / span, 0};
  // The whole resident size of the server divided by the sessions, so its fixed base is included.
  // Our own figure is a difference in heap, not a resident size.
  if (rss_kib) *rss_kib = static_cast<double>(status_value(server, "VmRSS")) / kFloodSessions;
  for (int i = 0; i < kFloodSessions; ++i) (void)tmux.command({"kill-session", "-t", fmt::format("flood{}", i)});
  return f;
}

void flood_cpu(const std::optional<Tmux>& tmux) {
  std::vector<double> our_cpu, our_sw, our_rate, tmux_cpu, tmux_sw;
  OurFloodCost cost;
  double tmux_rss = 0;
  // Cleared at the first failed round, after which tmux is not tried again and none of its medians
  // are printed, even if earlier rounds succeeded.
  bool tmux_ok = tmux.has_value();
  for (int round = 0; round < kFloodRounds; ++round) {  // interleaved, so that the machine's load hits both alike
    // Threads, heap and the tmux memory are sampled in the first round only; the later rounds pass
    // null.
    Flood ours = our_flood(round == 0 ? &cost : nullptr);
    our_cpu.push_back(ours.cpu);
    our_sw.push_back(ours.switches);
    our_rate.push_back(ours.rate);
    if (!tmux_ok) continue;
    auto theirs = tmux_flood(*tmux, round == 0 ? &tmux_rss : nullptr);
    if (!theirs) {
      tmux_ok = false;
      continue;
    }
    tmux_cpu.push_back(theirs->cpu);
    tmux_sw.push_back(theirs->switches);
  }
  fmt::print("flood of {} sessions x {} KiB/s, median of {} interleaved runs of {} s:\n", kFloodSessions,
             kFloodRate / 1024, kFloodRounds, std::chrono::duration_cast<std::chrono::seconds>(kFloodSpan).count());
  fmt::print("  ours: CPU {:.1f} % of one core, {:.0f} context switches/s, {:.1f} MiB/s arrived as pty-data\n",
             median(our_cpu) * 100, median(our_sw), median(our_rate) / (1 << 20));
  if (tmux_ok) {
    fmt::print("  {} server: CPU {:.1f} % of one core, {:.0f} context switches/s\n", tmux->version(),
               median(tmux_cpu) * 100, median(tmux_sw));
    const double ratio = median(our_cpu) / median(tmux_cpu);
    fmt::print("  ratio ours / tmux: {:.2f} (goal <= 0.50: {})\n", ratio, ratio <= 0.5 ? "met" : "MISSED");
  } else {
    fmt::print("  (tmux comparison skipped: {})\n",
               tmux ? "its sessions could not be started" : "tmux is not installed");
  }
  fmt::print("per session, ours: {:.1f} threads, {:.0f} KiB of heap (the 256 KiB output tail included)", cost.threads,
             cost.heap_kib);
  if (tmux_ok) fmt::print("; {} server: {:.0f} KiB resident per session", tmux->version(), tmux_rss);
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before everything else, because the flood sessions start this binary as their child:
  // anything printed here would end up in the measured output.
  if (argc == 3 && std::string_view(argv[1]) == "--produce") return produce(std::stoul(argv[2]));
  // One server object serves the echo and the flood parts, and its destructor stops the server
  // when main returns. Missed goals are only printed; the exit code stays 0.
  std::optional<Tmux> tmux = Tmux::start();
  throughput();
  echo_round_trips(tmux);
  flood_cpu(tmux);
  return 0;
}
