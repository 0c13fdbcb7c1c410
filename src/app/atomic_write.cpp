#include "app/atomic_write.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json_document.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"
#include "platform/file_ops.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 5;
constexpr int kPauseMs[kAttempts - 1] = {20, 40, 60, 80};
constexpr int kMaxLinks = 40;  // as many as the kernel follows

// Temporary names in use by this process: two writes within one millisecond
// must not share a temporary file.
std::mutex g_names_mu;
std::set<fs::path> g_names;

class TempName {
 public:
  TempName(const fs::path& dir, const std::string& base) {
    for (;;) {
      path_ = dir / fmt::format(".{}.tmp-{}-{}", base, ::getpid(), core::now_ms());
      std::lock_guard lock(g_names_mu);
      if (g_names.insert(path_).second) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TempName() {
    std::lock_guard lock(g_names_mu);
    g_names.erase(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The process id in a temporary name ".<name>.tmp-<pid>-<ms>", else 0.
pid_t temporary_owner(std::string_view name) {
  if (!name.starts_with('.')) return 0;
  const auto dash = name.rfind('-');
  const auto tag = name.rfind(".tmp-", dash);
  if (dash == std::string_view::npos || tag == std::string_view::npos || tag == 0) return 0;
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view pid_text = name.substr(tag + 5, dash - tag - 5);
  if (!all_digits(pid_text) || !all_digits(name.substr(dash + 1))) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  return ec == std::errc{} ? pid : 0;
}

}  // namespace

Result<fs::path> final_target(const fs::path& path) {
  fs::path at = path;
  for (int followed = 0;; ++followed) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    if (followed == kMaxLinks)
      return fail(fmt::format("符号链接成环或超过 {} 层: {}", kMaxLinks, core::utf8_lossy(path.string())));
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return fail(system_error_text(ec.value()));
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

Status keep_aside(const fs::path& file) {
  // Beside the file a link names: the link stays for the next write.
  const fs::path real = KOVRA_TRY(final_target(file));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(real, ec))) return {};
  const std::string base = real.filename().string() + ".unreadable";
  for (unsigned n = 1;; ++n) {
    const fs::path candidate = real.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
    auto moved = platform::rename_no_replace(real, candidate);
    if (moved) return {};
    if (moved.error() != EEXIST)
      return fail(fmt::format("无法保留无法读取的 {}: {}", real.filename().string(), system_error_text(moved.error())));
  }
}

std::size_t remove_stale_temporaries(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const pid_t owner = temporary_owner(it->path().filename().string());
    if (owner <= 0 || platform::process_exists(owner)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}

namespace {

// Tries `rename` (the temporary file over the target) up to kAttempts times;
// the last failure's text.
template <class Rename>
Status rename_retried_raw(Rename&& rename) {
  std::string last_error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs[attempt - 1]));
    auto renamed = rename();
    if (renamed) return {};
    last_error = renamed.error();
  }
  return fail(std::move(last_error));
}

std::string retried_text(const std::string& last_error) {
  return fmt::format("原子写失败(重试 {} 次仍失败): {}", kAttempts, last_error);
}

template <class Rename>
Status rename_retried(Rename&& rename) {
  auto renamed = rename_retried_raw(std::forward<Rename>(rename));
  if (!renamed) return fail(retried_text(renamed.error()));
  return {};
}

std::string temp_base(const std::string& name) { return core::is_valid_utf8(name) ? name : "kovra"; }

using Steps = std::expected<void, WriteFailure>;

Steps failed_at(WriteFailure::Step step, std::string message) {
  return std::unexpected(WriteFailure{step, std::move(message)});
}

// Replaces `file` itself (a link there is replaced, not followed).
Steps replace_file(const fs::path& file, std::string_view contents, std::optional<fs::perms> mode = std::nullopt) {
  if (!file.has_filename()) return failed_at(WriteFailure::Step::kFolder, "无法获取父目录");
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");

  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return failed_at(WriteFailure::Step::kFolder, system_error_text(ec.value()));

  if (!mode)
    if (auto st = fs::symlink_status(file, ec); !ec && fs::is_regular_file(st)) mode = st.permissions();

  TempName temp(parent, temp_base(file.filename().string()));
  if (auto written = platform::write_file_synced(temp.path(), contents, mode); !written) {
    fs::remove(temp.path(), ec);  // a partial copy helps nobody on a full disk
    return failed_at(WriteFailure::Step::kWrite, written.error());
  }
  if (auto renamed = rename_retried_raw([&] { return platform::rename_replace(temp.path(), file); }); !renamed) {
    fs::remove(temp.path(), ec);
    return failed_at(WriteFailure::Step::kRename, renamed.error());
  }
  platform::sync_dir(parent);
  return {};
}

Steps replace_target(const fs::path& target, std::string_view contents, std::optional<fs::perms> mode = std::nullopt) {
  if (!target.has_filename()) return failed_at(WriteFailure::Step::kFolder, "无法获取父目录");
  // A link stays a link: the file it names is the one replaced.
  auto real = final_target(target);
  if (!real) return failed_at(WriteFailure::Step::kFolder, real.error());
  return replace_file(*real, contents, mode);
}

Status as_status(const Steps& done) {
  if (done) return {};
  switch (done.error().step) {
    case WriteFailure::Step::kWrite:
      return fail("写临时文件失败: " + done.error().message);
    case WriteFailure::Step::kRename:
      return fail(retried_text(done.error().message));
    case WriteFailure::Step::kFolder:
      break;
  }
  return fail(done.error().message);
}

}  // namespace

std::expected<void, WriteFailure> atomic_write_steps(const fs::path& target, std::string_view contents) {
  return replace_target(target, contents);
}

Status atomic_write(const fs::path& target, std::string_view contents) {
  return as_status(replace_target(target, contents));
}

Status atomic_write_private(const fs::path& target, std::string_view contents) {
  return as_status(replace_target(target, contents, fs::perms::owner_read | fs::perms::owner_write));
}

std::function<void()> g_after_within_check;

namespace {

// Refusals name `named`, by default `path`.
Result<fsx::Root> root_holding(const fs::path& root, const fs::path& path, const fs::path* named = nullptr) {
  // A root still to make holds no links yet.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(system_error_text(ec.value()));
  fsx::Root inside = KOVRA_TRY(fsx::Root::folder(root));
  // The folders on the way may not lead out of the root either.
  if (!inside.check(path.native(), fsx::Root::Follow::kEntry))
    return fail(fsx::outside_root_text(fsx::path_text(named ? *named : path)));
  return inside;
}

}  // namespace

Status check_within(const fs::path& root, const fs::path& path) {
  KOVRA_TRY(root_holding(root, path));
  return {};
}

namespace {

struct FileWithin {
  fsx::Root inside;
  fs::path file;

  fs::path folder() const { return file.has_parent_path() ? file.parent_path() : fs::path("."); }
};

// The file that a write of `target` within `root` replaces.
Result<FileWithin> file_within(const fs::path& root, const fs::path& target) {
  fsx::Root inside = KOVRA_TRY(root_holding(root, target));
  const fs::path file = KOVRA_TRY(final_target(target));
  if (file == target || inside.check(file.native(), fsx::Root::Follow::kEntry)) return FileWithin{inside, file};
  // A link out of the root is replaced by the file.
  return FileWithin{inside, target};
}

std::unexpected<std::string> outside(const fs::path& named) {
  return fail(fsx::outside_root_text(fsx::path_text(named)));
}

struct OpenFolder {
  platform::DirHandle dir;
  fs::path path;  // its canonical path
};

// The folder `folder` below the root `inside`, opened from the root's
// descriptor one name at a time, so that a link put on the way after the
// check cannot lead the write or read out of it: a link met is followed only
// when the folder it opens lies inside the root. `make` creates missing
// folders; without it a missing folder is none. Refusals name `named`.
Result<std::optional<OpenFolder>> open_folder_within(const fsx::Root& inside, const fs::path& folder, bool make,
                                                     const fs::path& named) {
  const fs::path root = *inside.path();
  platform::DirHandle at = KOVRA_TRY(platform::DirHandle::open(root));
  if (KOVRA_TRY(at.real_path()) != root) return outside(named);
  std::error_code ec;
  const fs::path located = fs::weakly_canonical(folder, ec);
  if (ec || !fsx::lies_within(located, root)) return outside(named);
  const std::vector<std::string> names = fsx::components_of(located.native()).names;
  for (std::size_t i = fsx::components_of(root.native()).names.size(); i < names.size(); ++i) {
    const std::string& name = names[i];
    auto next = at.open_subdir(name);
    if (!next && next.error() == ENOENT && make) {
      if (auto made = at.make_dir(name); !made && made.error() != EEXIST) return fail(system_error_text(made.error()));
      next = at.open_subdir(name);
    }
    // O_DIRECTORY with O_NOFOLLOW answers ENOTDIR for a link as for a file.
    if (!next && (next.error() == ELOOP || next.error() == ENOTDIR)) {
      if (auto st = at.stat(name); st && st->kind == platform::EntryKind::kSymlink) {
        next = at.open_subdir_following(name);
        if (next && !fsx::lies_within(KOVRA_TRY(next->real_path()), root)) return outside(named);
        // A dangling link is no folder to make.
        if (!next && next.error() == ENOENT && make) return fail(system_error_text(EEXIST));
      }
    }
    if (!next) {
      if (next.error() == ENOENT && !make) return std::optional<OpenFolder>{};
      return fail(system_error_text(next.error()));
    }
    at = std::move(*next);
  }
  return std::optional<OpenFolder>(OpenFolder{std::move(at), located});
}

// Replaces the entry `name` of `folder` (a link there is replaced, not followed).
Status replace_in(const OpenFolder& folder, const std::string& name, std::string_view contents) {
  std::optional<fs::perms> mode;
  if (auto st = folder.dir.stat(name); st && st->kind == platform::EntryKind::kRegular) mode = fs::perms(st->mode);
  TempName temp(folder.path, temp_base(name));
  const std::string temp_name = temp.path().filename().string();
  if (auto written = platform::write_file_synced_at(folder.dir.fd(), temp_name, contents, mode); !written) {
    folder.dir.remove_file(temp_name);
    return fail("写临时文件失败: " + written.error());
  }
  if (auto renamed = rename_retried([&] { return folder.dir.rename_over(temp_name, name); }); !renamed) {
    folder.dir.remove_file(temp_name);
    return renamed;
  }
  (void)folder.dir.sync();
  return {};
}

}  // namespace

Status check_file_within(const fs::path& root, const fs::path& file) {
  const fsx::Root inside = KOVRA_TRY(root_holding(root, file));
  const fs::path real = KOVRA_TRY(final_target(file));
  if (real != file && !inside.check(real.native(), fsx::Root::Follow::kEntry))
    return fail(fsx::outside_root_text(fsx::path_text(file)));
  return {};
}

Status atomic_write_within(const fs::path& root, const fs::path& target, std::string_view contents) {
  if (!target.has_filename()) return fail("无法获取父目录");
  const FileWithin within = KOVRA_TRY(file_within(root, target));
  if (!within.file.has_filename()) return fail("无法获取父目录");
  if (g_after_within_check) g_after_within_check();
  const auto folder = KOVRA_TRY(open_folder_within(within.inside, within.folder(), true, target));
  return replace_in(*folder, within.file.filename().string(), contents);
}

namespace {

// An entry below a root, its folder opened by open_folder_within.
struct EntryWithin {
  OpenFolder folder;
  std::string name;
};

// The folder holding the entry `path` below `root`, opened after the hook;
// none when it is missing and `make` is false.
Result<std::optional<EntryWithin>> open_entry_within(const fsx::Root& inside, const fs::path& path, bool make) {
  const auto name = fsx::last_name(path.native());
  const auto parent = fsx::parent_of(path.native());
  if (!name || !parent || parent->empty()) return fail("无法获取父目录");
  auto folder = KOVRA_TRY(open_folder_within(inside, *parent, make, path));
  if (!folder) return std::optional<EntryWithin>{};
  return std::optional<EntryWithin>(EntryWithin{std::move(*folder), *name});
}

// A failure of rename_within or remove_within: a refusal as it stands, a
// system failure after `failed`.
std::unexpected<std::string> failed_within(const std::string& error, const fs::path& path, std::string_view failed) {
  if (error == fsx::outside_root_text(fsx::path_text(path))) return fail(error);
  return fail(std::string(failed) + error);
}

}  // namespace

Status rename_within(const fs::path& root, const fs::path& from, const fs::path& to, std::string_view failed) {
  const fsx::Root inside = KOVRA_TRY(root_holding(root, from));
  KOVRA_TRY(root_holding(root, to));
  if (g_after_within_check) g_after_within_check();
  auto source = open_entry_within(inside, from, false);
  if (!source) return failed_within(source.error(), from, failed);
  if (!*source) return fail(std::string(failed) + system_error_text(ENOENT));
  auto target = open_entry_within(inside, to, true);
  if (!target) return failed_within(target.error(), to, failed);
  if (auto moved = (*source)->folder.dir.rename_into((*source)->name, (*target)->folder.dir, (*target)->name); !moved)
    return fail(std::string(failed) + system_error_text(moved.error()));
  return {};
}

Result<bool> remove_within(const fs::path& root, const fs::path& path, bool recursive, std::string_view failed) {
  const fsx::Root inside = KOVRA_TRY(root_holding(root, path));
  if (g_after_within_check) g_after_within_check();
  auto entry = open_entry_within(inside, path, false);
  if (!entry) return failed_within(entry.error(), path, failed);
  if (!*entry) return false;
  auto removed = (*entry)->folder.dir.remove_entry((*entry)->name, recursive);
  if (!removed) return fail(std::string(failed) + system_error_text(removed.error()));
  return *removed;
}

Status make_dirs_within(const fs::path& root, const fs::path& folder, std::string_view failed) {
  KOVRA_TRY(open_dirs_within(root, folder, folder, failed));
  return {};
}

Result<platform::DirHandle> open_dirs_within(const fs::path& root, const fs::path& folder, const fs::path& named,
                                             std::string_view failed) {
  const fsx::Root inside = KOVRA_TRY(root_holding(root, folder, &named));
  if (g_after_within_check) g_after_within_check();
  auto made = open_folder_within(inside, folder, true, named);
  if (!made) return failed_within(made.error(), named, failed);
  return std::move((*made)->dir);
}

Result<std::optional<std::string>> read_text_within(const fs::path& root, const fs::path& file) {
  const FileWithin within = KOVRA_TRY(file_within(root, file));
  std::error_code ec;
  if (within.file == file && fs::is_symlink(fs::symlink_status(file, ec))) return std::optional<std::string>{};
  if (g_after_within_check) g_after_within_check();
  const auto folder = KOVRA_TRY(open_folder_within(within.inside, within.folder(), false, file));
  if (!folder) return std::optional<std::string>{};
  auto bytes = folder->dir.read_file(within.file.filename().string());
  if (!bytes) {
    // A link put there since the check is not followed: as one out of the root.
    if (bytes.error() == ENOENT || bytes.error() == ELOOP) return std::optional<std::string>{};
    if (bytes.error() == EINVAL) return fail(std::string(platform::kNotRegularFile));
    return fail(system_error_text(bytes.error()));
  }
  return std::optional<std::string>(KOVRA_TRY(json_document::text_of_bytes(std::move(*bytes))));
}

}  // namespace kovra::app
