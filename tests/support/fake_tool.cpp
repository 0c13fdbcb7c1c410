// kovra-fake-tool: a scriptable stand-in for the programs we start (agy, codex,
// claude, git hooks ...). Tests copy it onto a fake PATH under those names.
//
// The script is the JSON file named by $KOVRA_FAKE_SCRIPT or, without it,
// `<name>.fake.json` beside the invoked program (`<name>` is the basename of
// argv[0]; a bare argv[0] is looked up on PATH, then /proc/self/exe is used).
//
//   {
//     "record": "/tmp/x/records.jsonl",  // append one JSON line per run
//     "recordEnv": ["HOME", "PATH"],     // or "*" for the whole environment
//     "rules": [                          // first match answers; else the top level
//       {"args": ["--version"], "stdout": "agy 1.2.3\n"},
//       {"args": ["plugin"], "match": "prefix", "name": "agy", "exitCode": 3}
//     ],
//     "stdout": "text", "stdoutRepeat": 1,
//     "stderr": "text", "stderrRepeat": 1,
//     "exitCode": 0
//   }
//
// A rule matches when its "args" equal the arguments after argv[0] ("match":
// "exact", the default) or begin them ("prefix"), and its optional "name"
// equals the invoked basename. The matching rule alone gives the response
// (nothing is inherited from the top level). Response keys:
//   readStdin    (bool, default true) read all of stdin first (never a tty)
//   echoStdin    (bool) write what was read to stdout
//   grandchild   {"sleepMs": N, "newGroup": bool, "pidFile": path,
//                "keepStdio": bool}: fork a process that sleeps with its stdio
//                on /dev/null (keeping our stdout and stderr with keepStdio),
//                in its own group when newGroup, writing its pid to pidFile
//                first
//   writeFile    {"after": "-o", "content": text, "repeat": N}: write the text
//                N times to the path given after that argument
//   touch        {"path": relative path, "content": text}: write the text to
//                that file below the working folder (its folder must exist);
//                "{cwd}" in the path stands for the working folder's name
//   stdout / stderr (text), stdoutRepeat / stderrRepeat (count, default 1):
//                written in turns, one stdout copy then one stderr copy
//   sleepMs      sleep after the output
//   signal       die by this signal at the end
//   exitCode     exit status otherwise (default 0)
//
// A record line: {"name", "argv0", "args", "cwd", "pid", "ppid", "pgid",
// "rule" (index or null), "openFds" (the open descriptors), "env" (object; a
// listed variable that is unset is null), "stdin" (text, when read),
// "grandchildPid" (or null)}.
//
// Exit 97: no script found; 98: the script could not be read.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dirname_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The folder the program was started from.
std::string invoked_dir(const std::string& argv0) {
  if (argv0.find('/') != std::string::npos) return dirname_of(argv0);
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (!dir.empty() && is_executable_file(dir + "/" + argv0)) return dir;
    }
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) return dirname_of(std::string(self, static_cast<size_t>(n)));
  return ".";
}

void write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::_Exit(120);  // the reader has gone
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

std::string read_all(int fd) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void sleep_ms(long long ms) {
  if (ms <= 0) return;
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool rule_matches(const json& rule, const std::string& name, const std::vector<std::string>& args) {
  if (rule.contains("name") && rule["name"].get<std::string>() != name) return false;
  std::vector<std::string> want = rule.value("args", std::vector<std::string>{});
  bool prefix = rule.value("match", std::string("exact")) == "prefix";
  if (prefix ? want.size() > args.size() : want.size() != args.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] != args[i]) return false;
  }
  return true;
}

json environment_record(const json& wanted) {
  json env = json::object();
  if (wanted.is_string() && wanted.get<std::string>() == "*") {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  } else if (wanted.is_array()) {
    for (const auto& name : wanted) {
      const char* value = std::getenv(name.get<std::string>().c_str());
      env[name.get<std::string>()] = value ? json(value) : json(nullptr);
    }
  }
  return env;
}

// The descriptors open in this process, in /proc order.
json open_fds() {
  json fds = json::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  return fds;
}

pid_t spawn_grandchild(const json& order) {
  long long ms = order.value("sleepMs", 0LL);
  bool new_group = order.value("newGroup", false);
  bool keep_stdio = order.value("keepStdio", false);
  std::string pid_file = order.value("pidFile", std::string());
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (new_group) ::setpgid(0, 0);
  if (!pid_file.empty()) {
    std::string text = std::to_string(::getpid());
    int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      write_all(fd, text.data(), text.size());
      ::close(fd);
    }
  }
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    if (!keep_stdio) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
  }
  sleep_ms(ms);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string argv0 = argc > 0 ? argv[0] : "kovra-fake-tool";
  std::string name = basename_of(argv0);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::string script_path;
  if (const char* env = std::getenv("KOVRA_FAKE_SCRIPT"); env && *env) {
    script_path = env;
  } else {
    script_path = invoked_dir(argv0) + "/" + name + ".fake.json";
  }
  std::ifstream in(script_path);
  if (!in) {
    std::fprintf(stderr, "kovra-fake-tool: no script at %s\n", script_path.c_str());
    return 97;
  }
  json script;
  json response;
  json rule_index = nullptr;
  try {
    script = json::parse(in);
    in.close();
    response = script;
    if (script.contains("rules")) {
      const json& rules = script["rules"];
      for (size_t i = 0; i < rules.size(); ++i) {
        if (rule_matches(rules[i], name, args)) {
          response = rules[i];
          rule_index = i;
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovra-fake-tool: bad script %s: %s\n", script_path.c_str(), e.what());
    return 98;
  }

  try {
    std::optional<std::string> input;
    bool echo = response.value("echoStdin", false);
    if ((response.value("readStdin", true) || echo) && !::isatty(0)) input = read_all(0);

    std::optional<pid_t> grandchild;
    if (response.contains("grandchild")) grandchild = spawn_grandchild(response["grandchild"]);

    if (script.contains("record")) {
      char cwd[4096];
      json line = {
          {"name", name},
          {"argv0", argv0},
          {"args", args},
          {"cwd", ::getcwd(cwd, sizeof cwd) ? json(cwd) : json(nullptr)},
          {"pid", ::getpid()},
          {"ppid", ::getppid()},
          {"pgid", ::getpgrp()},
          {"rule", rule_index},
          {"openFds", open_fds()},
          {"env", environment_record(script.value("recordEnv", json(nullptr)))},
          {"grandchildPid", grandchild ? json(*grandchild) : json(nullptr)},
      };
      if (input) line["stdin"] = *input;
      std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
      std::string record = script["record"].get<std::string>();
      int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        write_all(fd, text.data(), text.size());
        ::close(fd);
      }
    }

    if (response.contains("writeFile")) {
      const json& file_order = response["writeFile"];
      const std::string after = file_order.value("after", std::string());
      const std::string content = file_order.value("content", std::string());
      const long long repeat = file_order.value("repeat", 1LL);
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != after) continue;
        int fd = ::open(args[i + 1].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          for (long long k = 0; k < repeat; ++k) write_all(fd, content.data(), content.size());
          ::close(fd);
        }
        break;
      }
    }
    if (response.contains("touch")) {
      const json& touch = response["touch"];
      std::string path = touch.value("path", std::string());
      if (const auto at = path.find("{cwd}"); at != std::string::npos) {
        char here[4096];
        const std::string name = ::getcwd(here, sizeof here) ? basename_of(here) : std::string("cwd");
        path.replace(at, 5, name);
      }
      const std::string content = touch.value("content", std::string());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        write_all(fd, content.data(), content.size());
        ::close(fd);
      }
    }
    if (echo && input) write_all(1, input->data(), input->size());
    std::string out = response.value("stdout", std::string());
    std::string err = response.value("stderr", std::string());
    long long out_n = out.empty() ? 0 : response.value("stdoutRepeat", 1LL);
    long long err_n = err.empty() ? 0 : response.value("stderrRepeat", 1LL);
    for (long long i = 0; i < out_n || i < err_n; ++i) {
      if (i < out_n) write_all(1, out.data(), out.size());
      if (i < err_n) write_all(2, err.data(), err.size());
    }

    sleep_ms(response.value("sleepMs", 0LL));

    if (response.contains("signal")) {
      int sig = response["signal"].get<int>();
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      ::signal(sig, SIG_DFL);
      ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
      ::raise(sig);
    }
    return response.value("exitCode", 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kovra-fake-tool: bad script %s: %s\n", script_path.c_str(), e.what());
    return 98;
  }
}
