#include "scheduler/todo_scan.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "index/walk.hpp"
#include "platform/file_ops.hpp"
#include "scheduler/registry.hpp"
#include "scheduler/run.hpp"
#include "scheduler/store.hpp"
#include "scheduler/validate.hpp"

namespace kovra::scheduler {

namespace {

namespace fs = std::filesystem;
namespace walk = index::walk;

// Written without the dot and compared exactly, so "main.CPP" does not match "cpp".
constexpr std::array<std::string_view, 22> kExtensions = {"c",   "h",   "ts",  "js",   "rs",   "py",   "go",  "kt",
                                                          "cs",  "rb",  "md",  "sh",   "tsx",  "jsx",  "vue", "cpp",
                                                          "php", "css", "ps1", "java", "html", "swift"};

// The largest file read: 1 MiB.
constexpr std::size_t kReadLimit = 1'048'576;

// Entries that are dropped with everything below them.
bool dropped_name(std::string_view name) {
  return name == "node_modules" || name == "target" || name == "dist" || name == "vendor";
}

bool listed_extension(std::string_view file_name) {
  // The last dot decides: "a.test.ts" gives "ts". A name such as ".md" has its dot at 0 and counts
  // as having no extension, and "notes." gives an empty one that matches nothing in the list.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return false;
  for (const std::string_view e : kExtensions)
    if (e == ext) return true;
  return false;
}

uint64_t occurrences(std::string_view text, std::string_view marker) {
  uint64_t n = 0;
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size()))
    ++n;
  return n;
}

// The file's text when it is a regular file (never a FIFO or device), at
// most 1 MiB and UTF-8.
std::optional<std::string> small_text(const fs::path& path) {
  auto text = platform::read_project_file(path, kReadLimit);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Holds references to the caller's objects and so must not outlive the call that made it. The time
// limit runs from construction, when `start` is set.
struct Scan {
  Scan(app::App& a, core::sqlite::Database& d, const ScheduledRun& r, std::chrono::steady_clock::duration limit)
      : app(a), db(d), run(r), work(r.workDir), start(std::chrono::steady_clock::now()), time_limit(limit) {}

  app::App& app;
  core::sqlite::Database& db;
  const ScheduledRun& run;
  fs::path work;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration time_limit;

  uint32_t files = 0;
  uint64_t todo = 0, fixme = 0;
  uint32_t skipped = 0;
  uint64_t items = 0;
  std::optional<std::string> failure;

  // Quitting, the run gone or no longer running, or its project removed.
  bool stopped() {
    if (app_quitting(app)) return true;
    // The run is loaded afresh because its status can change during the scan; a run that cannot be
    // loaded counts as stopped.
    auto now = load_run(db, run.id);
    if (!now || now->status != "running") return true;
    return !require_registered_project(app, run.projectPath);
  }

  // False ends the walk.
  bool take(const walk::Item& item) {
    // The costly check runs on items 0, 32, 64 and so on, so a run cancelled beforehand stops at
    // its first item. Items that are filtered out or end in an error advance the counter too.
    if (items++ % 32 == 0 && stopped()) {
      failure = "已取消";
      return false;
    }
    if (std::chrono::steady_clock::now() - start > time_limit) {
      failure = "项目扫描超时，请缩小工作目录";
      return false;
    }
    if (item.kind == walk::Item::Kind::error) {
      ++skipped;
      return true;
    }
    // Directories and files with other extensions pass without being counted as skipped.
    if (item.kind != walk::Item::Kind::file || !listed_extension(item.path.filename().string())) return true;
    std::error_code ec;
    const fs::path canonical = fs::canonical(item.path, ec);
    // A path that goes through a symbolic link differs from its canonical form and is skipped.
    // `work` must itself be canonical, because lies_inside compares components and resolves
    // nothing.
    if (ec || !same_path(canonical, item.path) || !lies_inside(canonical, work)) {
      ++skipped;
      return true;
    }
    const auto text = small_text(canonical);
    if (!text) {
      ++skipped;
      return true;
    }
    ++files;
    todo += occurrences(*text, "TODO");
    fixme += occurrences(*text, "FIXME");
    return true;
  }
};

}  // namespace

Result<std::string> scan_todo_markers(app::App& app, core::sqlite::Database& db, const ScheduledRun& run,
                                      std::chrono::steady_clock::duration time_limit) {
  Scan scan(app, db, run, time_limit);
  walk::Options options;
  options.global_excludes = false;
  // The same names are dropped for files and folders, so a plain file called "target" is left out
  // too.
  options.keep_dir = options.keep_file = [](std::string_view name) { return !dropped_name(name); };
  const Status walked = walk::walk(scan.work, options, [&](const walk::Item& item) { return scan.take(item); });
  // A work folder that cannot be listed is the walk's one error.
  if (!walked) scan.take(walk::Item{walk::Item::Kind::error, scan.work, ""});
  // Checked before formatting, so the partial counts of a cancelled or timed-out scan are not
  // reported.
  if (scan.failure) return fail(std::move(*scan.failure));
  return fmt::format("检查 {} 个源码和文档文件，TODO {} 处，FIXME {} 处，跳过 {} 项", scan.files, scan.todo, scan.fixme,
                     scan.skipped);
}

}  // namespace kovra::scheduler
