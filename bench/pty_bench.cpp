// Terminal sessions under load, each figure against a baseline of the same run:
//  - throughput from a child to the emitted pty-data events, as a ratio to a
//    plain read loop on a pseudo terminal of the same kind (goal >= 0.8);
//  - echo round trip (pty_write -> pty-data) p50/p99 while 10 other sessions
//    flood their output.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "platform/pty.hpp"
#include "pty/input.hpp"
#include "pty/start.hpp"
#include "pty/workers.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = std::size_t{512} << 20;

std::string producer_script(std::size_t bytes) {
  return fmt::format("stty raw -echo; head -c {} /dev/zero", bytes);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Bytes per second of a plain read loop on a fresh terminal.
double baseline_rate() {
  auto pair = platform::PtyPair::open(80, 24);
  auto console = pair->console();
  auto t0 = Clock::now();
  auto child = pair->spawn({"/bin/sh", {"-c", producer_script(kBytes)}, std::nullopt, platform::current_environment()});
  std::vector<char> buf(16384);
  std::size_t total = 0;
  for (;;) {
    auto n = console->read(buf);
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
  auto at = message.find("\"data\":\"");
  if (at == std::string_view::npos) return 0;
  at += 8;
  auto end = message.find('"', at);
  std::string_view b64 = message.substr(at, end - at);
  std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  return b64.size() / 4 * 3 - pad;
}

struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> exited{false};
  std::string echo_seen;  // decoded output of the echo tab
};

// Bytes per second from the child through reader, batcher and emit.
double pipeline_rate() {
  app::App app;
  pty::PtyState state;
  Sink sink;
  app.set_event_sink([&](std::string m) -> Status {
    if (m.find("\"pty-data\"") != std::string::npos) sink.bytes += data_bytes(m);
    else if (m.find("\"pty-exit\"") != std::string::npos) sink.exited = true;
    sink.cv.notify_all();
    return {};
  });
  pty::Launch l;
  l.tab_id = "bench";
  l.cwd = "/";
  l.command = {"/bin/sh", {"-c", producer_script(kBytes)}, "/", platform::current_environment()};
  l.pty_gen = pty::next_generation();
  l.engine_label = "bench";
  auto t0 = Clock::now();
  if (!pty::start_session(app, state, std::move(l))) return 0;
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.bytes >= kBytes && sink.exited; });
  }
  double s = seconds_since(t0);
  while (state.tables.sessions.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return static_cast<double>(sink.bytes) / s;
}

// What serialising the events alone allows: App::emit dumps every payload.
double serialisation_rate() {
  const std::string b64 = base64::encode(std::string(65536, 'x'));
  std::size_t total = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < 4000; ++i) {
    json::Json m = {{"event", "pty-data"}, {"payload", {{"tabId", "bench"}, {"data", b64}, {"ptyGen", 1}}}};
    total += json::dump_compact(m).size() > 0 ? 65536 : 0;
  }
  return static_cast<double>(total) / seconds_since(t0);
}

void throughput() {
  double best_base = 0, best_pipe = 0;
  for (int i = 0; i < 3; ++i) {
    best_base = std::max(best_base, baseline_rate());
    best_pipe = std::max(best_pipe, pipeline_rate());
  }
  fmt::print("throughput: plain read loop {:.0f} MiB/s, child -> pty-data {:.0f} MiB/s, ratio {:.2f} (goal >= 0.80)\n",
             best_base / (1 << 20), best_pipe / (1 << 20), best_pipe / best_base);
  fmt::print("  (JSON serialisation of full events alone: {:.0f} MiB/s of terminal data)\n",
             serialisation_rate() / (1 << 20));
}

void echo_round_trip() {
  app::App app;
  pty::PtyState state;
  Sink sink;
  app.set_event_sink([&](std::string m) -> Status {
    if (m.find("\"tabId\":\"echo\"") != std::string::npos && m.find("\"pty-data\"") != std::string::npos) {
      auto at = m.find("\"data\":\"") + 8;
      auto b64 = m.substr(at, m.find('"', at) - at);
      // Decoded lazily: the markers are plain ASCII.
      std::string decoded;
      static const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      unsigned acc = 0;
      int bits = 0;
      for (char c : b64) {
        if (c == '=') break;
        acc = (acc << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
          bits -= 8;
          decoded += static_cast<char>((acc >> bits) & 0xFF);
        }
      }
      std::lock_guard lock(sink.mu);
      sink.echo_seen += decoded;
      sink.cv.notify_all();
    }
    return {};
  });
  auto launch = [&](std::string tab, std::string script) {
    pty::Launch l;
    l.tab_id = std::move(tab);
    l.cwd = "/";
    l.command = {"/bin/sh", {"-c", std::move(script)}, "/", platform::current_environment()};
    l.pty_gen = pty::next_generation();
    l.engine_label = "bench";
    return pty::start_session(app, state, std::move(l)).value_or(0);
  };
  for (int i = 0; i < 10; ++i) launch(fmt::format("flood{}", i), "stty raw -echo; exec yes flooding-the-terminal");
  auto gen = launch("echo", "stty raw -echo; echo READY; exec cat");
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.echo_seen.find("READY") != std::string::npos; });
  }
  std::vector<double> ms;
  for (int i = 0; i < 300; ++i) {
    std::string marker = fmt::format("<{}>", i);
    auto t0 = Clock::now();
    (void)pty::write_input(state, "echo", marker, gen, false);
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.echo_seen.find(marker) != std::string::npos; });
    ms.push_back(seconds_since(t0) * 1000);
    sink.echo_seen.clear();
    lock.unlock();
    // Typing pace: past the 16 ms window, so an echo leaves at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pty::shutdown_all(state.tables);
  while (state.tables.sessions.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::sort(ms.begin(), ms.end());
  fmt::print("echo round trip with 10 flooding sessions: p50 {:.2f} ms, p99 {:.2f} ms ({} samples)\n",
             ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.size());
}

}  // namespace

int main() {
  throughput();
  echo_round_trip();
  return 0;
}
