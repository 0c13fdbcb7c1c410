// The one way the application replaces a whole file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/file_ops.hpp"

namespace kovra::app {

// Writes `contents` to a temporary file beside `target` (".<name>.tmp-<pid>-<ms>",
// with the mode of an existing `target`), flushes it and renames it over `target`; the rename is tried five times,
// 20, 40, 60 and 80 ms apart. Missing parent folders are created. A reader
// sees the old or the new contents, never a mixture. When `target` is a link,
// all of this happens to the file the links end at (final_target) and the
// link stays.
Status atomic_write(const std::filesystem::path& target, std::string_view contents);

// Which step of an atomic write failed, with the system's error text.
struct WriteFailure {
  enum class Step {
    kFolder,  // no name, links at the target not followed, or the folder not made
    kWrite,   // the temporary file not written
    kRename,  // the temporary file not renamed over the target
  };
  Step step;
  std::string message;
};

// atomic_write for a caller that tells the steps apart.
std::expected<void, WriteFailure> atomic_write_steps(const std::filesystem::path& target, std::string_view contents);

// atomic_write for a file only the user may read (credentials): the new file
// has mode 0600 whatever the old one had.
Status atomic_write_private(const std::filesystem::path& target, std::string_view contents);

// atomic_write for a file in a folder whose contents come from elsewhere (a
// project): a link at `target` is followed only when the file it ends at lies
// inside `root`, else the link itself is replaced by a plain file. A `target`
// whose folders lead out of `root` fails and writes nothing, as does a `root`
// that is no folder; a missing `root` is made. The folders are opened one by
// one from `root` and the file is replaced within the last of them, so a link
// put on the way after the check leads nowhere out of `root` either.
Status atomic_write_within(const std::filesystem::path& root, const std::filesystem::path& target,
                           std::string_view contents);

// Fails as atomic_write_within does when `path` or a folder on its way leads
// out of `root` (a missing `root` is made): to check a folder before making
// it for such a write.
Status check_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Fails as check_within does, and also when a link at `file` leads out of
// `root` (naming `file`): for a change of a file that came with `root`, which
// must neither write through such a link nor put a copy of what it reads there
// in its place.
Status check_file_within(const std::filesystem::path& root, const std::filesystem::path& file);

// The text of the file that atomic_write_within(root, file, ...) would
// replace, as json_document::read_text gives it; none when a link at `file`
// leads out of `root` (the write replaces the link, not that file). Fails as
// check_within does. Opened as atomic_write_within opens it; a link found at
// the file itself then is not followed (none).
Result<std::optional<std::string>> read_text_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& file);

// Renames the entry `from` to `to` (a link at either is renamed or replaced,
// not followed), both below `root` and checked as check_within does; missing
// folders on the way to `to` are made. The folders are opened as
// atomic_write_within opens them, so one swapped for a link out of `root`
// after the check is refused, naming the path. A system failure's text starts
// with `failed`.
Status rename_within(const std::filesystem::path& root, const std::filesystem::path& from,
                     const std::filesystem::path& to, std::string_view failed = {});

// Removes the entry `path` below `root` as DirHandle::remove_entry does
// (`recursive`: a folder with all it holds, links in it removed as links),
// checked and opened as rename_within does. False when nothing was there.
Result<bool> remove_within(const std::filesystem::path& root, const std::filesystem::path& path, bool recursive,
                           std::string_view failed = {});

// Makes the missing folders of `folder` below `root`, checked and opened as
// rename_within does.
Status make_dirs_within(const std::filesystem::path& root, const std::filesystem::path& folder,
                        std::string_view failed = {});

// make_dirs_within, handing back the folder opened: entries made below it by
// descriptor stay inside `root` whatever link is put on the way afterwards.
// Refusals name `named`.
Result<platform::DirHandle> open_dirs_within(const std::filesystem::path& root, const std::filesystem::path& folder,
                                             const std::filesystem::path& named, std::string_view failed = {});

// Tests only: called by the changes within a root above between the check of
// the path and the opening of its folders.
extern std::function<void()> g_after_within_check;

// The file that a chain of links starting at `path` ends at (it may not
// exist), each relative link text taken from its link's own folder; `path`
// itself when it is no link. A loop or more than 40 links fails.
Result<std::filesystem::path> final_target(const std::filesystem::path& path);

// Moves a file that could not be read out of the way of a later write, to
// "<name>.unreadable", else "<name>.unreadable-2", ...: never over a file.
// Through a link, the file it ends at is moved, in its own folder, and the
// link stays. Nothing there is no error.
Status keep_aside(const std::filesystem::path& file);

// Removes the temporary files of atomic writes whose process is gone (left by
// a crash) in `folder` and the folders below it, links not followed. Returns
// how many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace kovra::app
