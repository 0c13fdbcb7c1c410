// get_image_result of one 3 MiB picture through the kovra-image stdio server
// (`kovra --mcp-image`, its task answered by a service on 127.0.0.1), beside
// the least any server does for that answer: Base64-encoding the picture's
// bytes and writing the same answer line once into a pipe, read back alike.
// The two take turns in this run. Goal: the server's best round at most 1.1
// times the baseline's (the least disturbed on a busy machine; the medians
// are printed beside).
//
//   image_result_bench [rounds=30] [kovra executable=the one built with it]
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "core/base64.hpp"
#include "core/png.hpp"
#include "imagen/mcp_tools.hpp"
#include "imagen/service.hpp"
#include "imagen/tasks.hpp"
#include "platform/loopback_http.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace server = kovra::imagen::server;
using Clock = std::chrono::steady_clock;
using Value = nlohmann::json;

constexpr double kGoalRatio = 1.1;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The next line from `fd`, without its line end; empty at the end or on an error.
std::string read_line(int fd, std::string& pending) {
  static std::vector<char> buf(std::size_t{1} << 20);
  std::size_t searched = 0;
  for (;;) {
    if (const auto end = pending.find('\n', searched); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    searched = pending.size();
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return {};
    pending.append(buf.data(), static_cast<std::size_t>(n));
  }
}

double best(const std::vector<double>& v) {
  return std::ranges::min(v);
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

template <class F>
double ms_of(F&& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `kovra --mcp-image` with pipes on its standard input and output.
struct ImageServer {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string pending;

  bool start(std::string exe) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from[1], 1);
    char mode[] = "--mcp-image";
    char* argv[] = {exe.data(), mode, nullptr};
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    return rc == 0;
  }
  std::string call(const std::string& request) {
    if (!write_all(in, request)) return {};
    return read_line(out, pending);
  }
  ~ImageServer() {
    if (in >= 0) ::close(in);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (out >= 0) ::close(out);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const fs::path home = fs::temp_directory_path() / fmt::format("kovra-image-result-bench-{}", ::getpid());
  fs::create_directories(home / "home");
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  // Noise, which PNG does not shrink: 1024 x 768 RGBA is 3 MiB of samples.
  std::vector<std::uint8_t> pixels(std::size_t{1024} * 768 * 4);
  std::mt19937 random(7);
  for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
  const fs::path picture = kovra::imagen::images_dir() / "bench-0.png";
  fs::create_directories(picture.parent_path());
  if (!kovra::core::write_png_rgba(picture, 1024, 768, pixels)) return 1;
  const std::size_t file_size = fs::file_size(picture);

  const Value task = {{"id", "bench"},
                      {"status", "succeeded"},
                      {"model", "gpt-image-2"},
                      {"size", "1024x768"},
                      {"images", {{{"path", picture.string()}, {"width", 1024}, {"height", 768}}}}};
  auto service = kovra::platform::loopback_http::Server::bind(0);
  if (!service) return 1;
  std::thread answering([&] {
    while (auto exchange = (*service)->receive()) exchange->responder.send(kovra::imagen::json_reply(task, 200));
  });
  kovra::app::Config config;
  config.settings.imagen.port = (*service)->port();
  config.settings.imagen.token = "bench-token";
  if (!kovra::app::save_config(config)) return 1;

  ImageServer child;
  if (!child.start(argc > 2 ? argv[2] : KOVRA_EXE)) return 1;
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_image_result","arguments":{"taskId":"bench"}}})"
      "\n";
  const std::string answer = child.call(request) + "\n";
  const Value parsed = Value::parse(answer, nullptr, false);
  if (!parsed.is_object() || parsed["result"]["content"].size() != 2) {
    fmt::print("unexpected answer: {}\n", answer.substr(0, 300));
    return 1;
  }
  const std::string text = parsed["result"]["content"][0]["text"];

  // The baseline: the picture's bytes in memory, encoded, put in the answer
  // and written once into a pipe that this thread reads.
  const std::string bytes = [&] {
    std::string b(file_size, '\0');
    FILE* f = std::fopen(picture.c_str(), "rb");
    const std::size_t n = f ? std::fread(b.data(), 1, b.size(), f) : 0;
    if (f) std::fclose(f);
    b.resize(n);
    return b;
  }();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return 1;
  std::string baseline_pending, baseline_line;
  const Value id = 1;
  const auto baseline = [&] {
    std::thread writer([&] {
      Value image = Value::object();
      image["data"] = kovra::base64::encode(bytes);
      image["mimeType"] = "image/png";
      image["type"] = "image";
      Value content = Value::array();
      content.push_back({{"text", text}, {"type", "text"}});
      content.push_back(std::move(image));
      Value result = Value::object();
      result["content"] = std::move(content);
      result["isError"] = false;
      write_all(pipe_fds[1], server::message_line(server::rpc_result(&id, std::move(result))));
    });
    baseline_line = read_line(pipe_fds[0], baseline_pending) + "\n";
    writer.join();
  };
  baseline();
  if (baseline_line != answer) {
    fmt::print("the baseline's line differs from the server's\n");
    return 1;
  }

  std::vector<double> through_server, alone;
  for (int i = 0; i < 3; ++i) {
    child.call(request);
    baseline();
  }
  for (int i = 0; i < rounds; ++i) {
    through_server.push_back(ms_of([&] { child.call(request); }));
    alone.push_back(ms_of(baseline));
  }
  const double ours = best(through_server), theirs = best(alone);
  fmt::print("picture {} bytes, answer line {} bytes, {} rounds\n", file_size, answer.size(), rounds);
  fmt::print("  get_image_result through kovra --mcp-image  best {:8.3f} ms  median {:8.3f} ms\n", ours,
             median(through_server));
  fmt::print("  encode and write the same line once         best {:8.3f} ms  median {:8.3f} ms\n", theirs,
             median(alone));
  fmt::print("  ratio of the best {:.3f} (goal at most {}), of the medians {:.3f}\n", ours / theirs, kGoalRatio,
             median(through_server) / median(alone));

  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  (*service)->stop();
  answering.join();
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
