/*
 * Reduces the state of a worktree to one git blob hash. worktree_version gathers HEAD, the index
 * and the file list through separate git calls, then starts a hash-object child and streams a
 * manifest into it. Fields are length-prefixed and paths come from a sorted set, so equal states
 * give equal bytes. File contents pass through in small pieces, and the child's input must be
 * closed before its answer can be read.
 */
#include "engineering/delivery.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <span>

#include "app/path_guard.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "git/roots.hpp"
#include "git/runner.hpp"
#include "platform/process.hpp"

namespace kovra::engineering::delivery {

namespace fs = std::filesystem;

namespace {

// One budget for all regular files of a version, not a limit per file: after a file of 200 MiB,
// one of 60 MiB fails.
constexpr uint64_t kContentLimit = 268435456;

// Empty pieces are dropped, so the final NUL adds no entry: "b\0a\0a\0" gives {a, b}. The set also
// merges the repeated lines git prints for a path in a merge conflict.
std::set<std::string> split_nul(std::string_view bytes) {
  std::set<std::string> out;
  std::size_t from = 0;
  while (from <= bytes.size()) {
    std::size_t nul = bytes.find('\0', from);
    if (nul == std::string_view::npos) nul = bytes.size();
    if (nul > from) out.emplace(bytes.substr(from, nul - from));
    from = nul + 1;
  }
  return out;
}

// Writes everything into the child's input, waiting while the pipe is full.
Status feed(platform::Child& child, std::string_view data) {
  while (!data.empty()) {
    auto ready = child.wait_ready(true, false, std::chrono::seconds(1));
    if (!ready) return fail(ready.error());
    if (!ready->stdin_writable) continue;
    auto n = KOVRA_TRY(child.write_stdin(std::span<const char>(data.data(), data.size())));
    // The input can be gone after a write because the child stopped reading. Reporting EPIPE keeps
    // a cut-off manifest from passing as complete.
    if (!child.has_stdin()) return fail(system_error_text(EPIPE));
    data.remove_prefix(n);
  }
  return {};
}

// Writes the length as eight little-endian bytes before the data. Without it the fields "ab", "c"
// and "a", "bc" would feed the same bytes and hash alike.
Status feed_field(platform::Child& child, std::string_view bytes) {
  std::array<char, 8> len{};
  uint64_t n = bytes.size();
  for (std::size_t i = 0; i < 8; ++i) len[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  KOVRA_TRY(feed(child, std::string_view(len.data(), len.size())));
  return feed(child, bytes);
}

// Gives a number as field content in the same byte order: 300 becomes 2C 01 and six zero bytes.
std::string le64(uint64_t n) {
  std::string out(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out;
}

// The manifest after HEAD and the index: one record per listed path.
Status hash_worktree_files(platform::Child& child, const std::string& head, const std::string& index,
                           const std::set<std::string>& files, const fs::path& folder) {
  if (!child.has_stdin()) return fail("Git 摘要管道不可用");
  KOVRA_TRY(feed_field(child, head));
  KOVRA_TRY(feed_field(child, index));
  uint64_t budget = kContentLimit;
  for (const auto& path : files) {
    if (!core::is_valid_utf8(path)) return fail("存在非 UTF-8 路径");
    // A trailing separator (git lists a nested repository so) names the folder.
    std::string_view bare = path;
    while (bare.size() > 1 && bare.ends_with('/')) bare.remove_suffix(1);
    const fs::path rel(bare);
    const fs::path name = rel.filename();
    if (name.empty() || name == "." || name == "..") return fail("无效 Git 路径");
    fs::path dir = folder;
    // Only the parent goes through the guard. The last component is joined as it stands, so that
    // lstat can see a link itself rather than its target.
    if (rel.has_parent_path()) dir = KOVRA_TRY(app::workdir_path_guard(folder, rel.parent_path()));
    const fs::path full = dir / name;
    KOVRA_TRY(feed_field(child, path));
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      // A tracked file removed from disk is still listed from the index, so absence is a state to
      // record, not an error. ENOTDIR covers a parent folder that was replaced by a file.
      if (errno == ENOENT || errno == ENOTDIR) {
        KOVRA_TRY(feed_field(child, "deleted"));
        continue;
      }
      return fail(system_error_text(errno));
    }
    // The target text is hashed and not followed: pointing the link elsewhere changes the version,
    // editing the file behind it does not.
    if (S_ISLNK(st.st_mode)) {
      KOVRA_TRY(feed_field(child, "link"));
      std::error_code ec;
      const fs::path target = fs::read_symlink(full, ec);
      if (ec) return fail(system_error_text(ec.value()));
      KOVRA_TRY(feed_field(child, target.string()));
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Comparing before subtracting keeps the unsigned budget from wrapping. Folders, such as a
    // nested repository, end here as well.
    if (!S_ISREG(st.st_mode) || size > budget) return fail("版本检查仅支持普通文件，内容总量上限为 256 MiB");
    budget -= size;
    KOVRA_TRY(feed_field(child, "file"));
    // The size field doubles as the length prefix of the contents, which follow raw through feed.
    KOVRA_TRY(feed_field(child, le64(size)));
    std::ifstream in(full, std::ios::binary);
    if (!in) return fail(system_error_text(errno ? errno : EIO));
    std::array<char, 8192> buf{};
    uint64_t read = 0;
    while (in) {
      in.read(buf.data(), buf.size());
      // A short last read sets the stream's fail state but still delivers bytes, so gcount
      // decides: 8193 bytes arrive as 8192 and then 1.
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got == 0) break;
      read += got;
      KOVRA_TRY(feed(child, std::string_view(buf.data(), got)));
    }
    struct stat after {};
    // The size has already been sent, so a file that grew or shrank would break the manifest. The
    // modification time also catches a rewrite of equal length.
    const bool changed = ::lstat(full.c_str(), &after) != 0 || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                         after.st_mtim.tv_nsec != st.st_mtim.tv_nsec;
    if (read != size || changed) return fail("取版本时文件正在变化，请重试");
  }
  return {};
}

}  // namespace

Result<std::set<std::string>> list_worktree_files(const fs::path& folder) {
  auto out = KOVRA_TRY(git::run_git_in(folder, {"ls-files", "--cached", "--others", "--exclude-standard", "-z"}));
  return split_nul(out);
}

Result<std::string> worktree_version(const fs::path& folder) {
  // 1. Only the top of a working tree has a version.
  auto top = KOVRA_TRY(git::show_toplevel(folder));
  std::error_code ec;
  const fs::path given = fs::weakly_canonical(folder, ec);
  // In a subfolder git ls-files lists just that part of the tree, so the version would miss
  // changes elsewhere.
  if (ec || top.lexically_normal() != given.lexically_normal()) return fail("验收与评审须在 Git Worktree 根目录执行");
  // 2, 3. HEAD and the index; a submodule has no content of its own here.
  const std::string head = KOVRA_TRY(git::run_git_in(folder, {"rev-parse", "HEAD"}));
  const std::string index = KOVRA_TRY(git::run_git_in(folder, {"ls-files", "--stage", "-z"}));
  std::size_t from = 0;
  while (from < index.size()) {
    std::size_t nul = index.find('\0', from);
    if (nul == std::string::npos) nul = index.size();
    if (std::string_view(index).substr(from, nul - from).starts_with("160000 "))
      return fail("当前 Worktree 含子模块，无法给出完整版本证明");
    from = nul + 1;
  }
  // 4. The listed files.
  const auto files = KOVRA_TRY(list_worktree_files(folder));
  // 5 to 8. git hashes the manifest as a blob.
  platform::RunOptions base = git::git_command(folder);
  platform::SpawnOptions opts;
  opts.program = base.program;
  // Without -w git only computes the hash and stores no object. --no-filters keeps line-ending and
  // other conversions out of it.
  opts.args = {"hash-object", "--stdin", "--no-filters"};
  opts.cwd = base.cwd;
  platform::Environment env = platform::current_environment();
  for (const auto& name : base.env_unset) platform::environment_unset(env, name);
  for (const auto& [k, v] : base.env_set) platform::environment_set(env, k, v);
  opts.env = std::move(env);
  opts.stdin_mode = platform::Stdio::kPipe;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(opts);
  if (!child) return fail(child.error());
  // A failure is kept rather than returned at once, because the child must still be closed and
  // waited for. hash-object answers only after the end of its input, so reading its output
  // afterwards cannot block the feeding.
  Status written = hash_worktree_files(*child, head, index, files, folder);
  child->close_stdin();
  std::string out;
  std::array<char, 4096> buf{};
  while (child->has_stream(platform::ChildStream::kStdout)) {
    auto ready = child->wait_ready(false, false, std::chrono::seconds(1));
    if (!ready) break;
    auto n = child->read(platform::ChildStream::kStdout, buf);
    if (!n) break;
    if (*n) out.append(buf.data(), **n);
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  // The feeding error comes before the exit code because it names the cause more precisely.
  if (!written) return fail(written.error());
  if (status->exit_code != 0) return fail("Git 未生成内容版本");
  return std::string(core::trim_unicode_space(core::utf8_lossy(out)));
}

// Counts characters, not bytes, and keeps the end of the text: "abcde" with limit 3 gives a note
// of 2 dropped characters and then "cde". The note comes on top of the limit.
std::string clip_text(std::string_view text, std::size_t limit) {
  const std::size_t count = core::char_count(text);
  if (count <= limit) return std::string(text);
  return fmt::format("（前 {} 个字符已省略）\n{}", count - limit, text.substr(core::utf8_offset_of_last(text, limit)));
}

}  // namespace kovra::engineering::delivery
