/*
 * Runs git as a child process and turns the outcome into a Result: stdout when it exits with 0, a
 * readable message otherwise. The runners build RunOptions, apply make_read_only where it is
 * wanted, take the lock the subcommand needs and then start the child. Unless the caller supplies
 * filter overrides, make_read_only first runs a git of its own to learn the repository's filter
 * drivers. Two function-local statics are shared by the whole process: the worktree lock and the
 * read stop. The address of the stop flag goes into the options, so a StopReads created later
 * still reaches a child that is already running.
 */
#include "git/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <variant>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace kovra::git {

namespace {

constexpr std::chrono::seconds kOutputWaitAfterExit{2};
constexpr std::string_view kNotStartable = "无法执行 git（未安装或不在 PATH）: ";

std::string trimmed_lossy(std::string_view bytes) {
  return std::string(core::trim_unicode_space(core::utf8_lossy(bytes)));
}

// The scopes of the user's own configuration; everything else belongs to the
// repository (local, worktree) or to whoever started us (command).
bool users_own_scope(std::string_view scope) {
  return scope == "global" || scope == "system";
}

// git writes a new worktree's administrative folder file by file, and any
// command that walks the worktrees (list, another add, a branch deletion or
// rename, which looks for the branch in every worktree) dies on one whose
// files are still empty. Within this process, commands that change the set
// of worktrees run alone and those that walk them wait for them.
std::shared_mutex& worktree_set_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}

using WorktreeSetLock = std::variant<std::monostate, std::shared_lock<std::shared_mutex>, std::unique_lock<std::shared_mutex>>;

// Expects the caller's own arguments, before any settings are put in front of them. For {"-c",
// "a=b", "worktree", "add"} the loop skips two words and stops at index 2, and "add" then selects
// the exclusive lock. The caller must keep the returned value alive until the child has ended,
// since destroying it releases the lock.
WorktreeSetLock lock_worktree_set(const Args& args) {
  // The subcommand is the first word that is no option ("-c x" and "-C x"
  // take a value).
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with('-')) i += (args[i] == "-c" || args[i] == "-C") ? 2 : 1;
  if (i < args.size() && args[i] == "branch") return std::shared_lock(worktree_set_mutex());
  // An empty result holds the monostate, that is no lock, so other subcommands run in parallel
  // with everything.
  if (i + 1 >= args.size() || args[i] != "worktree") return {};
  if (args[i + 1] == "list") return std::shared_lock(worktree_set_mutex());
  // Whatever is not "list" (add, remove, prune) counts as a change to the set and waits until all
  // shared holders are done.
  return std::unique_lock(worktree_set_mutex());
}

// The mutex keeps the count and the flag in step; the flag is atomic because readers poll it
// through a pointer without taking the mutex.
struct ReadStop {
  std::mutex mu;
  int holders = 0;
  std::atomic<bool> stopped{false};
};

ReadStop& read_stop() {
  static ReadStop stop;
  return stop;
}

}  // namespace

StopReads::StopReads() {
  ReadStop& stop = read_stop();
  std::lock_guard lock(stop.mu);
  ++stop.holders;
  stop.stopped = true;
}

StopReads::~StopReads() {
  ReadStop& stop = read_stop();
  std::lock_guard lock(stop.mu);
  // With two StopReads alive, destroying one leaves holders at 1 and the flag set; only the last
  // one lets reads run again.
  if (--stop.holders == 0) stop.stopped = false;
}

const std::atomic<bool>* reads_stopped() { return &read_stop().stopped; }

platform::RunOptions git_command(const std::filesystem::path& folder) {
  platform::RunOptions options;
  options.program = "git";
  options.cwd = folder;
  options.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
  options.env_set["GIT_TERMINAL_PROMPT"] = "0";
  return options;
}

Result<std::string> run_git_in(const std::filesystem::path& folder, const Args& args) {
  return run_git_in(folder, args, std::nullopt);
}

namespace {

// Shared body of the reading and the writing runner. A write goes through make_read_only as well
// and so gets the same hook, filter and environment settings; only its time limit and cancel flag
// differ.
Result<std::string> run_in(const std::filesystem::path& folder, const Args& args,
                           std::optional<std::chrono::steady_clock::duration> time_limit, bool writes) {
  platform::RunOptions options = git_command(folder);
  options.args = args;
  options.time_limit = time_limit;
  make_read_only(options, folder.string());
  // A write killed midway would leave its index.lock behind.
  if (writes) {
    // make_read_only fills both fields when they are unset, so they have to be cleared after it,
    // not before.
    options.time_limit.reset();
    options.cancel = nullptr;
  }
  const WorktreeSetLock lock = lock_worktree_set(args);
  auto out = platform::run_detailed(options);
  if (!out) {
    if (out.error().stage == platform::RunError::Stage::kStart) return fail("Git 启动失败：" + out.error().message);
    return fail("Git 无法读取工作树：" + out.error().message);
  }
  if (out->timed_out) return fail("Git 无法读取工作树：" + timed_out_text());
  if (out->cancelled) return fail("Git 无法读取工作树：" + stopped_text());
  if (out->exit_code != 0) return fail("Git 无法读取工作树：" + trimmed_lossy(out->stderr));
  return std::move(out->stdout);
}

}  // namespace

Result<std::string> run_git_in(const std::filesystem::path& folder, const Args& args,
                               std::optional<std::chrono::steady_clock::duration> time_limit) {
  return run_in(folder, args, time_limit, false);
}

Result<std::string> run_git_write_in(const std::filesystem::path& folder, const Args& args) {
  return run_in(folder, args, std::nullopt, true);
}

Args readonly_config() {
  return {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "protocol.allow=never",
          "-c", "diff.suppressBlankEmpty=false"};
}

std::set<std::string> repo_filter_drivers(const std::string& folder) {
  platform::RunOptions options;
  options.program = "git";
  // The options are put together by hand because make_read_only would call repo_filter_overrides,
  // which calls this function again without end.
  options.args = readonly_config();
  for (const char* a : {"-C", folder.c_str(), "config", "--includes", "--show-scope", "--null", "--name-only",
                        "--get-regexp", "^filter\\."})
    options.args.emplace_back(a);
  options.env_set["GIT_TERMINAL_PROMPT"] = "0";
  options.env_set["GIT_OPTIONAL_LOCKS"] = "0";
  options.time_limit = kReadTimeLimit;
  options.cancel = reads_stopped();
  auto out = platform::run(options);
  std::set<std::string> drivers;
  if (!out || out->exit_code != 0) return drivers;

  // With --null each entry is "scope\0name\0".
  std::string_view rest = out->stdout;
  while (!rest.empty()) {
    auto scope_end = rest.find('\0');
    if (scope_end == std::string_view::npos) break;
    std::string_view scope = rest.substr(0, scope_end);
    rest.remove_prefix(scope_end + 1);
    auto name_end = rest.find('\0');
    std::string_view name = rest.substr(0, name_end);
    rest.remove_prefix(name_end == std::string_view::npos ? rest.size() : name_end + 1);
    // filter.<driver>.<key>; the driver name may hold dots.
    auto last_dot = name.rfind('.');
    // "filter." takes 7 characters, so a last dot at index 7 or lower means there is no driver
    // name. For "filter.a.b.clean" the last dot is at 10 and the 3 characters from index 7 give
    // "a.b".
    if (users_own_scope(scope) || last_dot == std::string_view::npos || last_dot <= 7) continue;
    drivers.emplace(name.substr(7, last_dot - 7));
  }
  return drivers;
}

EnvEntries repo_filter_overrides(const std::string& folder) {
  const std::set<std::string> drivers = repo_filter_drivers(folder);
  EnvEntries env;
  if (drivers.empty()) return env;

  int count = 0;
  // Numbering continues after the entries the environment already has, which would otherwise be
  // overwritten. With a count of 2, one driver fills the indexes 2 to 5 and the new count is 6.
  if (auto existing = platform::environment_get(platform::current_environment(), "GIT_CONFIG_COUNT"))
    count = std::max(0, std::atoi(existing->c_str()));
  for (const std::string& driver : drivers) {
    // An empty command switches a filter off, and required=false keeps git from treating the
    // missing filter as an error.
    for (auto [key, value] : {std::pair{"clean", ""}, {"smudge", ""}, {"process", ""}, {"required", "false"}}) {
      env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", count), fmt::format("filter.{}.{}", driver, key));
      env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", count), value);
      ++count;
    }
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count));
  return env;
}

void make_read_only(platform::RunOptions& options, const std::string& folder, const EnvEntries* filters) {
  Args all = readonly_config();
  // git accepts "-c" only before the subcommand, so the settings go in front of the caller's
  // arguments.
  all.insert(all.end(), std::make_move_iterator(options.args.begin()), std::make_move_iterator(options.args.end()));
  options.args = std::move(all);
  // A non-null pointer to an empty list means "no overrides" and also spares the extra git call
  // that looks up the drivers.
  for (const auto& [name, value] : filters ? *filters : repo_filter_overrides(folder)) options.env_set[name] = value;
  options.env_set["GIT_OPTIONAL_LOCKS"] = "0";
  options.env_set["GIT_TERMINAL_PROMPT"] = "0";
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"})
    if (std::ranges::find(options.env_unset, name) == options.env_unset.end()) options.env_unset.emplace_back(name);
  if (!options.time_limit) options.time_limit = kReadTimeLimit;
  if (!options.cancel) options.cancel = reads_stopped();
}

Result<std::string> run_git(const std::string& folder, const Args& args, Access access) {
  platform::RunOptions options;
  options.program = "git";
  options.args = {"-c", "core.quotepath=false", "-C", folder};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env_set["GIT_TERMINAL_PROMPT"] = "0";
  // A hook may leave a process running that holds git's output: once git has
  // ended its output is taken without waiting for that process.
  options.output_wait_after_exit = kOutputWaitAfterExit;
  if (access == Access::kReadOnly) make_read_only(options, folder);
  // Held until the function returns, so it covers the child's whole run.
  const WorktreeSetLock lock = lock_worktree_set(args);
  auto out = platform::run_detailed(options);
  if (!out) {
    if (out.error().stage == platform::RunError::Stage::kStart)
      return fail(std::string(kNotStartable) + out.error().message);
    return fail(out.error().message);
  }
  if (out->timed_out) return fail(timed_out_text());
  if (out->cancelled) return fail(stopped_text());
  if (out->exit_code != 0) {
    std::string err = trimmed_lossy(out->stderr);
    if (err.empty()) err = trimmed_lossy(out->stdout);
    return fail(std::move(err));
  }
  return core::utf8_lossy(out->stdout);
}

Result<std::string> decode_utf8_strict(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Only the second byte has a range that depends on the first. After E0 it starts at A0 and
    // after F0 at 90, which rules out overlong forms; after ED it ends at 9F, which rules out
    // surrogates; after F4 it ends at 8F, which caps the value at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return fail(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fail(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      unsigned char c = s[i + k];
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      // k is the number of bytes that were still valid. E4 BD 41 at index 0 fails at k = 2 and
      // reports 2 bytes from index 0, while E4 BD at the end of the input is reported as
      // incomplete.
      if (!ok) return fail(fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
    }
    i += width;
  }
  return std::string(bytes);
}

std::string_view trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string timed_out_text() {
  return fmt::format("git 运行超过 {} 秒，已终止", kReadTimeLimit.count());
}

std::string stopped_text() { return "程序正在退出，git 已终止"; }

}  // namespace kovra::git
