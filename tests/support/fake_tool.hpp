// Installing kovra-fake-tool under a tool's name in a private bin folder and
// reading back what its runs recorded (the script format is described at the
// top of fake_tool.cpp).
//
//   kovra::test::FakeTools tools;
//   tools.install("agy", {{"rules", {{{"args", {"--version"}}, {"stdout", "1.0\n"}}}}});
//   ... run "agy" with PATH = tools.path_with_bin() ...
//   EXPECT_EQ(tools.records("agy").at(0)["args"], nlohmann::json({"--version"}));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kovra::test {

// The built fake tool.
std::filesystem::path fake_tool_path();

// Writes a script file (pretty JSON).
void write_fake_script(const std::filesystem::path& path, const nlohmann::json& script);

// The whole JSON lines of a record file (a line still being appended is left
// out); empty when there is none.
std::vector<nlohmann::json> read_fake_records(const std::filesystem::path& path);

// Makes this process the subreaper of its descendants: a grandchild orphaned
// by a killed child comes to us, and wait_process_gone reaps it, so no zombie
// is left behind where the machine's init does not reap.
void adopt_orphans();

// Waits until `pid` is no longer a live process (gone, or a zombie), reaping
// it when it is ours; false when it still lives after `limit`.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Live (non-zombie) processes whose process group is `pgid`.
std::vector<pid_t> live_group_members(pid_t pgid);

// Waits until the group has no live member; false after `limit`.
bool wait_group_empty(pid_t pgid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether the grandchild of the last run in `records` was still running; it
// is then killed and reaped. False when there is none.
bool end_grandchild(const std::vector<nlohmann::json>& records);

class FakeTools {
 public:
  FakeTools();

  // The private folder (removed on destruction) and its bin/ subfolder.
  const std::filesystem::path& dir() const { return temp_.path(); }
  std::filesystem::path bin_dir() const { return temp_.path() / "bin"; }

  // Copies the fake tool to bin/<name> and writes bin/<name>.fake.json beside
  // it. Unless the script names a record file, it records to
  // records_path(name). Returns the installed program's path.
  std::filesystem::path install(const std::string& name, nlohmann::json script);

  std::filesystem::path records_path(const std::string& name) const;
  std::vector<nlohmann::json> records(const std::string& name) const;

  // bin_dir() first, then `rest` (by default this process's PATH).
  std::string path_with_bin(std::optional<std::string> rest = std::nullopt) const;

 private:
  TempDir temp_;
};

}  // namespace kovra::test
