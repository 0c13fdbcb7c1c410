#include "gitdiff/diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/text.hpp"
#include "git/quoted_path.hpp"
#include "git/runner.hpp"
#include "platform/run.hpp"

namespace kovra::gitdiff {

namespace fs = std::filesystem;

namespace {

using git::EnvEntries;

constexpr std::size_t kDiffOutputCap = std::size_t{128} << 20;

std::string trimmed(std::string_view text) {
  return std::string(core::trim_unicode_space(text));
}

// One read-only git call with the folder's filter overrides `env`: raw stdout
// bytes on exit code 0, else the runner's failure text.
Result<std::string> run_raw(const std::string& folder, const std::vector<std::string>& args, const EnvEntries& env,
                            std::size_t stdout_cap = std::size_t{64} << 20) {
  platform::RunOptions options;
  options.program = "git";
  // Non-ASCII names as they are; the few git still quotes are unquoted by the parser.
  options.args = {"-c", "core.quotePath=false", "-C", folder};
  options.args.insert(options.args.end(), args.begin(), args.end());
  git::make_read_only(options, folder, &env);
  options.stdout_cap = stdout_cap;
  auto out = platform::run_detailed(options);
  if (!out) {
    if (out.error().stage == platform::RunError::Stage::kStart)
      return fail("无法执行 git（未安装或不在 PATH）: " + out.error().message);
    return fail(out.error().message);
  }
  if (out->timed_out) return fail(git::timed_out_text());
  if (out->cancelled) return fail(git::stopped_text());
  if (out->exit_code != 0) return fail(trimmed(core::utf8_lossy(out->stderr)));
  return std::move(out->stdout);
}

Result<std::string> run_text(const std::string& folder, const std::vector<std::string>& args, const EnvEntries& env,
                             std::size_t stdout_cap = std::size_t{64} << 20) {
  auto out = run_raw(folder, args, env, stdout_cap);
  if (!out) return fail(std::move(out).error());
  return core::utf8_lossy(*out);
}

std::string_view without_trailing_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string_view rtrim(std::string_view s) {
  std::string_view t = core::trim_unicode_space(s);
  // The header begins with "@@", so only its end is trimmed.
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// The number at the start of a range ("12,4" → 12), 0 when it does not read.
uint32_t range_start(std::string_view range) {
  range = range.substr(0, range.find(','));
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), value);
  if (ec != std::errc{} || end != range.data() + range.size() || range.empty()) return 0;
  return value;
}

struct HunkStart {
  uint32_t old_line = 0;
  uint32_t new_line = 0;
};

// The two ranges between the opening and the closing "@@".
HunkStart read_hunk_ranges(std::string_view line) {
  std::string_view inner = line.substr(2);
  if (auto close = inner.find("@@"); close != std::string_view::npos) inner = inner.substr(0, close);
  HunkStart start;
  bool have_old = false, have_new = false;
  while (!inner.empty()) {
    auto space = inner.find_first_not_of(' ');
    if (space == std::string_view::npos) break;
    inner.remove_prefix(space);
    auto end = inner.find(' ');
    std::string_view token = inner.substr(0, end);
    inner.remove_prefix(end == std::string_view::npos ? inner.size() : end);
    if (!have_old && token.starts_with('-')) {
      start.old_line = range_start(token.substr(1));
      have_old = true;
    } else if (!have_new && token.starts_with('+')) {
      start.new_line = range_start(token.substr(1));
      have_new = true;
    }
  }
  return start;
}

// The new name of a "diff --git" line's remainder: the second name unquoted
// without its "b/" when git quoted a name; else NAME of "a/NAME b/NAME",
// which a name holding " b/" does not make ambiguous; else what follows the
// first " b/". A rename's or copy's "to" line replaces it.
std::string diff_git_path(std::string_view rest) {
  // Every name that holds a quote is quoted, so the first quote opens one.
  auto plain = [rest] {
    if (rest.size() > 5 && (rest.size() - 5) % 2 == 0 && rest.starts_with("a/")) {
      const std::size_t n = (rest.size() - 5) / 2;
      if (rest.substr(2 + n, 3) == " b/" && rest.substr(2, n) == rest.substr(5 + n)) return trimmed(rest.substr(2, n));
    }
    auto b = rest.find(" b/");
    return trimmed(b == std::string_view::npos ? rest : rest.substr(b + 3));
  };
  const auto quote = rest.find('"');
  if (quote == std::string_view::npos) return plain();
  std::string_view second;  // the new name as printed
  if (quote == 0) {
    if (auto first = git::read_quoted_name(rest); first && rest.substr(first->length).starts_with(' '))
      second = rest.substr(first->length + 1);
  } else if (rest[quote - 1] == ' ') {
    second = rest.substr(quote);
  }
  if (second.starts_with("b/")) return trimmed(second.substr(2));
  auto name = git::read_quoted_name(second);
  if (!name || !core::trim_unicode_space(second.substr(name->length)).empty() || !name->name.starts_with("b/"))
    return plain();
  return name->name.substr(2);
}

// A name of a "+++", "rename from" or "rename to" line: unquoted when git quoted it.
std::string header_path(std::string_view rest) {
  std::string_view t = core::trim_unicode_space(rest);
  return t.starts_with('"') ? git::unquote_path(t) : std::string(t);
}

}  // namespace

Result<std::string> run_git(const std::string& folder, const std::vector<std::string>& args) {
  return run_text(folder, args, git::repo_filter_overrides(folder));
}

std::vector<DiffFile> parse_diff(std::string_view text) {
  std::vector<DiffFile> files;
  DiffFile* file = nullptr;  // the current one, the last of `files`
  DiffHunk hunk;
  bool in_hunk = false;
  HunkStart counters;

  auto close_hunk = [&] {
    if (in_hunk && file) file->hunks.push_back(std::move(hunk));
    hunk = DiffHunk{};
    in_hunk = false;
  };

  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    if (line.starts_with("diff --git ")) {
      close_hunk();
      file = &files.emplace_back();
      file->path = diff_git_path(line.substr(11));
      continue;
    }
    if (!file) continue;
    if (line.starts_with("@@")) {
      close_hunk();
      in_hunk = true;
      hunk.header = std::string(rtrim(line));
      counters = read_hunk_ranges(line);
      continue;
    }
    if (!in_hunk) {
      if (!file->hunks.empty()) continue;
      if (line.starts_with("new file mode")) {
        file->isNew = true;
      } else if (line.starts_with("deleted file mode")) {
        file->isDeleted = true;
      } else if (line.starts_with("rename from ")) {
        file->oldPath = header_path(line.substr(12));
      } else if (line.starts_with("rename to ")) {
        file->path = header_path(line.substr(10));
      } else if (line.starts_with("copy to ")) {
        file->path = header_path(line.substr(8));
      } else if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch")) {
        file->isBinary = true;
      } else if (line.starts_with("--- ")) {
        if (line.substr(4) == "/dev/null") file->isNew = true;
      } else if (line.starts_with("+++ ")) {
        std::string_view rest = line.substr(4);
        if (rest == "/dev/null") {
          file->isDeleted = true;
        } else if (rest.starts_with("b/")) {
          file->path = trimmed(rest.substr(2));
        } else if (rest.starts_with('"')) {
          if (std::string name = header_path(rest); name.starts_with("b/")) file->path = name.substr(2);
        }
      }
      continue;
    }
    if (line.empty()) continue;
    std::string content(without_trailing_cr(line.substr(1)));
    switch (line.front()) {
      case ' ':
        hunk.lines.push_back({"context", std::move(content), counters.old_line, counters.new_line});
        ++counters.old_line;
        ++counters.new_line;
        break;
      case '+':
        hunk.lines.push_back({"add", std::move(content), std::nullopt, counters.new_line});
        ++counters.new_line;
        ++file->added;
        break;
      case '-':
        hunk.lines.push_back({"del", std::move(content), counters.old_line, std::nullopt});
        ++counters.old_line;
        ++file->deleted;
        break;
      default:
        break;
    }
  }
  close_hunk();
  return files;
}

void apply_line_cut(DiffFile& file) {
  std::size_t total = 0;
  for (const auto& h : file.hunks)
    for (const auto& l : h.lines) total += l.content.size() + 1;
  if (total <= kMaxLineBytes) return;

  total = 0;
  bool cutting = false;
  for (auto& h : file.hunks) {
    if (cutting) {
      h.lines.clear();
      continue;
    }
    for (std::size_t i = 0; i < h.lines.size(); ++i) {
      total += h.lines[i].content.size() + 1;
      if (total > kMaxLineBytes) {
        h.lines.resize(i);
        cutting = true;
        break;
      }
    }
  }
  std::erase_if(file.hunks, [](const DiffHunk& h) { return h.lines.empty(); });
  file.truncated = true;
}

DiffFile untracked_file(std::string path, std::string_view bytes, uint64_t whole_size) {
  DiffFile file;
  file.path = std::move(path);
  file.isNew = true;
  if (bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos) {
    file.isBinary = true;
    return file;
  }
  std::string text = core::utf8_lossy(bytes.substr(0, kMaxUntrackedBytes));
  file.truncated = whole_size > kMaxUntrackedBytes;
  // Lines as git counts them: a line feed ends a line, and what follows the
  // last one is a line only when it is not empty (an empty file has none).
  DiffHunk hunk;
  std::string_view rest = text;
  uint32_t number = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    hunk.lines.push_back({"add", std::string(without_trailing_cr(piece)), std::nullopt, ++number});
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  file.added = number;
  if (number == 0) return file;
  hunk.header = fmt::format("@@ 未跟踪文件 · 全 {} 行 @@", number);
  file.hunks.push_back(std::move(hunk));
  return file;
}

std::vector<std::string> untracked_paths(std::string_view status_output) {
  std::vector<std::string> paths;
  while (!status_output.empty()) {
    auto nul = status_output.find('\0');
    std::string_view entry = status_output.substr(0, nul);
    status_output.remove_prefix(nul == std::string_view::npos ? status_output.size() : nul + 1);
    if (entry.size() <= 3 || core::trim_unicode_space(entry.substr(0, 3)) != "??") continue;
    std::string_view path = core::trim_unicode_space(entry.substr(3));
    if (path.empty() || path.ends_with('/')) continue;
    paths.emplace_back(path);
  }
  return paths;
}

namespace {

// The untracked file read relative to the repository's top folder, which
// git's paths start from. Only a
// regular file is read: a link is not followed out of the tree, and a pipe
// or device would block or never end.
DiffFile read_untracked(const fs::path& root, const std::string& raw_path) {
  DiffFile unreadable;
  unreadable.path = core::utf8_lossy(raw_path);
  unreadable.isNew = true;

  const fs::path file = root / raw_path;
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || st.type() != fs::file_type::regular) return unreadable;
  const uint64_t size = fs::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return unreadable;
  std::string bytes(kMaxUntrackedBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return unreadable;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return untracked_file(std::move(unreadable.path), bytes, size);
}

}  // namespace

GitDiffResult compute_diff(const std::string& folder) {
  GitDiffResult result;
  const EnvEntries filters = git::repo_filter_overrides(folder);

  // 1. Inside a working tree at all?
  auto inside = run_text(folder, {"rev-parse", "--is-inside-work-tree"}, filters);
  if (!inside) {
    result.error = std::move(inside).error();
    return result;
  }
  if (core::trim_unicode_space(*inside) != "true") return result;

  // Untracked paths are relative to the top folder, whatever folder was given.
  fs::path root = folder;
  if (auto top = run_text(folder, {"rev-parse", "--show-toplevel"}, filters)) {
    std::string_view t = git::trim_line_ends(*top);
    if (!t.empty()) root = fs::path(std::string(t));
  }

  // 2. Against HEAD, or only what is staged when there is no commit.
  std::vector<std::string> diff_args = {"diff",          "--no-color",        "--no-ext-diff",
                                        "--no-textconv", "--src-prefix=a/",   "--dst-prefix=b/",
                                        "--no-relative", "--submodule=short", "--ignore-submodules=dirty",
                                        "--unified=3"};
  result.noHead = !run_text(folder, {"rev-parse", "--verify", "HEAD"}, filters).has_value();
  diff_args.push_back(result.noHead ? "--cached" : "HEAD");
  diff_args.push_back("--");
  std::string diff_text = run_text(folder, diff_args, filters, kDiffOutputCap).value_or(std::string{});

  // 3, 4. Parse and bound each file.
  result.files = parse_diff(diff_text);
  for (auto& f : result.files) apply_line_cut(f);

  // 5. Untracked files of the project's folder (not of the rest of the
  // repository when the project is a sub-folder of it), as long as there is room.
  if (auto status = run_raw(folder,
                            {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--no-renames",
                             "--ignore-submodules=dirty", "--", "."},
                            filters)) {
    for (const std::string& path : untracked_paths(*status)) {
      if (result.files.size() >= kMaxFiles) break;
      result.files.push_back(read_untracked(root, path));
    }
  }

  // 6, 7. At most 300 files, the largest changes first.
  if (result.files.size() > kMaxFiles) result.files.resize(kMaxFiles);
  std::stable_sort(result.files.begin(), result.files.end(), [](const DiffFile& a, const DiffFile& b) {
    return static_cast<uint32_t>(a.added + a.deleted) > static_cast<uint32_t>(b.added + b.deleted);
  });
  result.isGitRepo = true;
  return result;
}

json::Json diff_to_json(const GitDiffResult& result) {
  return json::write(result).value_or(json::Json(nullptr));
}

}  // namespace kovra::gitdiff
