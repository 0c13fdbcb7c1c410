// Running the git program: the prepared command of the repository helpers,
// the plain runner of the worktree operations, and the settings that keep a
// read-only git call from running anything a repository's configuration names.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/run.hpp"

namespace kovra::git {

using Args = std::vector<std::string>;

// How long a read-only git call may run before it is killed.
inline constexpr std::chrono::seconds kReadTimeLimit{60};

// git with its working folder set to `folder`, this process's environment less
// GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR and GIT_INDEX_FILE, and no terminal
// prompt. The caller adds arguments and environment entries (its own entries
// win) and runs it with platform::run.
platform::RunOptions git_command(const std::filesystem::path& folder);

// `git_command(folder)` with `args`, read-only (make_read_only): stdout bytes on exit code 0; otherwise
// "Git 无法读取工作树：" and the trimmed stderr; "Git 启动失败：" and the system's
// text when git cannot be started.
Result<std::string> run_git_in(const std::filesystem::path& folder, const Args& args);
Result<std::string> run_git_in(const std::filesystem::path& folder, const Args& args,
                               std::optional<std::chrono::steady_clock::duration> time_limit);
// The same for a call that writes the index or makes a commit: no time limit,
// since a kill midway leaves index.lock behind.
Result<std::string> run_git_write_in(const std::filesystem::path& folder, const Args& args);

// The "-c" settings every read-only call starts with: no hooks, no
// file-system monitor hook, no transport (so no lazy fetch), no blank-line
// shortcut in diffs.
Args readonly_config();

// For calls that read working-tree files: the clean/smudge/process commands
// of the filter drivers that the repository's own configuration (not the
// user's global or system one) defines, switched off. Entries for
// platform::RunOptions::env_set (GIT_CONFIG_COUNT/KEY/VALUE, after any the
// environment already has); empty when there are none or git cannot tell.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;
EnvEntries repo_filter_overrides(const std::string& folder);
// The names of those drivers; empty when there are none or git cannot tell.
std::set<std::string> repo_filter_drivers(const std::string& folder);

// The one way a call is made read-only, whatever runs it: readonly_config()
// before the caller's arguments, `filters` (else repo_filter_overrides(folder)),
// no optional locks (so no index write-back), no terminal prompt, none of the
// environment's repository variables, kReadTimeLimit unless one is set, and
// the stop of StopReads unless the caller has a cancel flag of its own.
void make_read_only(platform::RunOptions& options, const std::string& folder, const EnvEntries* filters = nullptr);

enum class Access : uint8_t {
  kWrites,    // changes the repository: hooks and drivers run as the user set them
  kReadOnly,  // through make_read_only
};

// git -c core.quotepath=false -C `folder` `args` (environment unchanged but no
// terminal prompt): stdout (lossy UTF-8) on exit code 0; otherwise the trimmed
// stderr, or when that is empty the trimmed stdout; "无法执行 git（未安装或不在
// PATH）: " and the system's text when git cannot be started.
// Output that a process left by a hook holds open is not waited for once git
// itself has ended (nothing is killed).
Result<std::string> run_git(const std::string& folder, const Args& args, Access access = Access::kWrites);

// While one of these exists, every read-only git child of this process is
// killed and one started meanwhile ends at once: the end of the application
// waits for no git read (a FIFO in a project folder holds one until its time
// limit). Writes run to their end, since a kill midway leaves index.lock.
class StopReads {
 public:
  StopReads();
  ~StopReads();
  StopReads(const StopReads&) = delete;
  StopReads& operator=(const StopReads&) = delete;
};

// The cancel flag of every read-only call: set while a StopReads exists.
const std::atomic<bool>* reads_stopped();

// Strict UTF-8: the text, or the decoder's error naming the byte index.
Result<std::string> decode_utf8_strict(std::string_view bytes);

// The text without trailing carriage returns and line feeds.
std::string_view trim_line_ends(std::string_view text);

// The failure text of a run that was stopped at the time limit.
std::string timed_out_text();
// The failure text of a read that StopReads ended.
std::string stopped_text();

}  // namespace kovra::git
