// One running copy per user: the first launch listens on a Unix socket in the
// private temporary folder; a later launch hands its arguments and working
// folder to it and exits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace kovra::platform {

class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The guard when this process is the first (primary), nullptr when a
  // running primary took `args` (the whole argument vector, program path
  // first) and `cwd`; the caller then exits. The socket is
  // `<private temp dir>/<app_id>.sock`; a stale one is taken over.
  static Result<std::unique_ptr<SingleInstance>> acquire(std::string_view app_id, const std::vector<std::string>& args,
                                                         const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the listener thread for every later launch. Launches that
  // arrived before a handler was set are delivered at once, on this thread.
  void on_second_instance(Handler handler);

 private:
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
  };

  SingleInstance(std::string socket_path, int lock_fd, int listen_fd, int wake_fd);
  void listen_loop();
  void deliver(Launch launch);

  std::string socket_path_;
  int lock_fd_;
  int listen_fd_;
  int wake_fd_;
  std::mutex mu_;
  Handler handler_;
  std::vector<Launch> waiting_;
  std::thread listener_;
};

}  // namespace kovra::platform
