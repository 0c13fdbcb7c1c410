#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/fake_tool.hpp"

namespace kovra::test {

namespace fs = std::filesystem;

fs::path fake_tool_path() {
  return fs::path(KOVRA_FAKE_TOOL);
}

void write_fake_script(const fs::path& path, const nlohmann::json& script) {
  write_file(path, script.dump(2) + "\n");
}

std::vector<nlohmann::json> read_fake_records(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole lines: a tool may be appending the last one right now.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return lines;
}

namespace {

struct ProcStat {
  char state = '?';
  pid_t pgid = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  ProcStat st;
  pid_t ppid = 0;
  rest >> st.state >> ppid >> st.pgid;
  return st;
}

bool is_live(const std::optional<ProcStat>& st) {
  return st && st->state != 'Z' && st->state != 'X';
}

template <class Done>
bool wait_for(std::chrono::milliseconds limit, Done done) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

void adopt_orphans() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  return wait_for(limit, [&] {
    bool gone = !is_live(proc_stat(pid));
    if (gone) ::waitpid(pid, nullptr, WNOHANG);  // a no-op unless it is our zombie
    return gone;
  });
}

std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* dir = ::opendir("/proc");
  if (!dir) return members;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = std::atoi(e->d_name);
    auto st = proc_stat(pid);
    if (is_live(st) && st->pgid == pgid) members.push_back(pid);
  }
  ::closedir(dir);
  return members;
}

bool wait_group_empty(pid_t pgid, std::chrono::milliseconds limit) {
  return wait_for(limit, [&] { return live_group_members(pgid).empty(); });
}

bool end_grandchild(const std::vector<nlohmann::json>& records) {
  if (records.empty() || !records.back()["grandchildPid"].is_number()) return false;
  const pid_t pid = records.back()["grandchildPid"].get<pid_t>();
  const bool running = is_live(proc_stat(pid));
  ::kill(pid, SIGKILL);
  return wait_process_gone(pid) && running;
}

FakeTools::FakeTools() {
  fs::create_directories(bin_dir());
}

fs::path FakeTools::install(const std::string& name, nlohmann::json script) {
  fs::path program = bin_dir() / name;
  // A copy, not a link: /proc/self/exe then also points into bin/.
  fs::copy_file(fake_tool_path(), program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
  if (!script.contains("record")) script["record"] = records_path(name).string();
  write_fake_script(bin_dir() / (name + ".fake.json"), script);
  return program;
}

fs::path FakeTools::records_path(const std::string& name) const {
  return dir() / (name + ".records.jsonl");
}

std::vector<nlohmann::json> FakeTools::records(const std::string& name) const {
  return read_fake_records(records_path(name));
}

std::string FakeTools::path_with_bin(std::optional<std::string> rest) const {
  if (!rest) {
    const char* path = std::getenv("PATH");
    rest = path ? path : "";
  }
  std::string out = bin_dir().string();
  if (!rest->empty()) out += ":" + *rest;
  return out;
}

}  // namespace kovra::test
