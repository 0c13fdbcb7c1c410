#include "git/file_listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "git/ignore.hpp"
#include "git/runner.hpp"
#include "platform/dirs.hpp"
#include "platform/file_ops.hpp"

namespace kovra::git {

namespace fs = std::filesystem;

// --- one folder ------------------------------------------------------------

namespace {

uint64_t mtime_ms(const fs::directory_entry& entry) {
  std::error_code ec;
  auto t = entry.last_write_time(ec);
  if (ec) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::file_clock::to_sys(t).time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

Result<std::vector<DirEntry>> list_dir(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(folder), ec);
  if (ec) return fail(system_error_text(ec.value()));
  std::vector<DirEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code st_ec;
    auto type = entry.symlink_status(st_ec).type();
    if (st_ec) continue;
    DirEntry e;
    e.name = core::utf8_lossy(entry.path().filename().native());
    e.path = core::utf8_lossy((fs::path(folder) / entry.path().filename()).native());
    e.isDir = type == fs::file_type::directory;
    if (type == fs::file_type::regular) {
      auto size = entry.file_size(st_ec);
      e.size = st_ec ? 0 : size;
    }
    e.mtimeMs = mtime_ms(entry);
    entries.push_back(std::move(e));
  }
  sort_entries(entries);
  return entries;
}

void sort_entries(std::vector<DirEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) {
    if (a.isDir != b.isDir) return a.isDir;
    return core::lower_unicode(a.name) < core::lower_unicode(b.name);
  });
}

// --- every file of a project -------------------------------------------------

namespace {

std::string join_abs(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  auto text = platform::read_project_file(path, IgnoreFile::kMaxIgnoreFileBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The folder that holds a repository's info/exclude, from its ".git" entry
// (a folder, or a file "gitdir: ..." of a linked worktree).
std::optional<fs::path> common_git_dir(const fs::path& dot_git) {
  std::error_code ec;
  auto type = fs::symlink_status(dot_git, ec).type();
  if (ec) return std::nullopt;
  if (type == fs::file_type::directory) return dot_git;
  if (type != fs::file_type::regular) return std::nullopt;
  auto text = read_small_file(dot_git);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  fs::path git_dir(std::string(trim_line_ends(std::string_view(*text).substr(8))));
  if (git_dir.is_relative()) git_dir = dot_git.parent_path() / git_dir;
  if (auto common = read_small_file(git_dir / "commondir")) {
    fs::path c(std::string(trim_line_ends(*common)));
    return c.is_relative() ? git_dir / c : c;
  }
  return git_dir;
}

// The ignore files of one folder.
struct Layer {
  std::string dir;
  std::optional<IgnoreFile> ignore;
  std::optional<IgnoreFile> gitignore;
  std::optional<IgnoreFile> exclude;
  bool has_git = false;
};

Layer read_layer(const std::string& dir) {
  Layer layer;
  layer.dir = dir;
  layer.ignore = IgnoreFile::read(fs::path(join_abs(dir, ".ignore")), dir);
  layer.gitignore = IgnoreFile::read(fs::path(join_abs(dir, ".gitignore")), dir);
  const fs::path dot_git(join_abs(dir, ".git"));
  std::error_code ec;
  layer.has_git = fs::symlink_status(dot_git, ec).type() != fs::file_type::not_found && !ec;
  if (layer.has_git)
    if (auto common = common_git_dir(dot_git)) layer.exclude = IgnoreFile::read(*common / "info" / "exclude", dir);
  return layer;
}

class IgnoreStack {
 public:
  explicit IgnoreStack(std::string project) : project_(std::move(project)) {}

  void push(Layer layer) { layers_.push_back(std::move(layer)); }
  void pop() { layers_.pop_back(); }
  std::size_t size() const { return layers_.size(); }

  // .ignore files first, deepest first; then, inside a repository and no
  // higher than its top folder, .gitignore, info/exclude, the global file.
  bool ignored(const std::string& abs, bool is_dir) {
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
      if (auto v = verdict(it->ignore, abs, is_dir)) return *v;
    const Layer* repo = nullptr;
    for (auto it = layers_.rbegin(); it != layers_.rend() && !repo; ++it)
      if (it->has_git) repo = &*it;
    if (!repo) return false;
    for (auto member : {&Layer::gitignore, &Layer::exclude}) {
      for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        if (auto v = verdict((*it).*member, abs, is_dir)) return *v;
        if (it->has_git) break;
      }
    }
    return verdict(global_for(repo->dir), abs, is_dir).value_or(false);
  }

 private:
  static std::optional<bool> verdict(const std::optional<IgnoreFile>& file, const std::string& abs, bool is_dir) {
    if (!file) return std::nullopt;
    switch (file->match(abs, is_dir)) {
      case IgnoreFile::Verdict::kIgnore:
        return true;
      case IgnoreFile::Verdict::kKeep:
        return false;
      case IgnoreFile::Verdict::kNone:
        break;
    }
    return std::nullopt;
  }

  // git's core.excludesFile (else $XDG_CONFIG_HOME/git/ignore), relative to
  // the repository's top folder.
  const std::optional<IgnoreFile>& global_for(const std::string& repo_root) {
    if (!global_text_) {
      global_text_ = std::string{};
      fs::path file;
      if (auto out =
              run_git_in(fs::path(project_), {"config", "--path", "--get", "core.excludesFile"}, kReadTimeLimit)) {
        file = fs::path(std::string(trim_line_ends(*out)));
      }
      if (file.empty())
        if (auto home = platform::config_home()) file = *home / "git" / "ignore";
      if (!file.empty())
        if (auto text = read_small_file(file)) global_text_ = std::move(*text);
    }
    auto [it, inserted] = global_.try_emplace(repo_root);
    if (inserted) {
      IgnoreFile rules = IgnoreFile::parse(*global_text_, repo_root);
      if (!rules.empty()) it->second = std::move(rules);
    }
    return it->second;
  }

  std::string project_;
  std::vector<Layer> layers_;
  std::optional<std::string> global_text_;
  std::map<std::string, std::optional<IgnoreFile>> global_;
};

struct Frame {
  fs::directory_iterator it;
  std::string abs;
  std::string rel;
};

}  // namespace

Result<std::vector<std::string>> list_all_files(const std::string& project_path) {
  // 1. An existing folder.
  std::error_code ec;
  if (fs::status(project_path, ec).type() != fs::file_type::directory || ec)
    return fail(fmt::format("目录不存在: {}", project_path));
  fs::path canonical = fs::canonical(project_path, ec);
  if (ec) return fail(fmt::format("目录不存在: {}", project_path));
  const std::string root = canonical.string();

  // The ignore files of the folders above the project count too.
  IgnoreStack stack(root);
  std::string above;
  for (auto part = canonical.begin(); part != canonical.end(); ++part) {
    above = above.empty() ? part->string() : join_abs(above, part->string());
    if (above != root) stack.push(read_layer(above));
  }

  // 2-4. Depth first, in the order the file system lists entries.
  std::vector<std::string> files;
  std::vector<Frame> frames;
  {
    fs::directory_iterator it(canonical, ec);
    if (ec) return files;
    stack.push(read_layer(root));
    frames.push_back(Frame{std::move(it), root, ""});
  }
  while (!frames.empty() && files.size() < kMaxListedFiles) {
    Frame& top = frames.back();
    if (top.it == fs::directory_iterator()) {
      frames.pop_back();
      stack.pop();
      continue;
    }
    const fs::directory_entry entry = *top.it;
    top.it.increment(ec);
    if (ec) top.it = fs::directory_iterator();

    const std::string name = entry.path().filename().string();
    if (name.starts_with('.')) continue;  // hidden, .git included
    std::error_code st_ec;
    const auto type = entry.symlink_status(st_ec).type();
    if (st_ec) continue;
    const bool is_dir = type == fs::file_type::directory;
    std::string abs = join_abs(top.abs, name);
    std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    if (stack.ignored(abs, is_dir)) continue;
    if (!is_dir) {
      files.push_back(core::utf8_lossy(rel));
      continue;
    }
    fs::directory_iterator child(entry.path(), st_ec);
    if (st_ec) continue;
    stack.push(read_layer(abs));
    frames.push_back(Frame{std::move(child), std::move(abs), std::move(rel)});
  }

  // 5. Sorted by bytes.
  std::sort(files.begin(), files.end());
  return files;
}

// --- relative paths -------------------------------------------------------

namespace {

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

struct Component {
  std::string_view text;
  std::size_t end;  // offset after it in the whole path
};

// Components as the path rules see them: a leading separator is the root;
// empty and "." components do not count.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!path.empty() && is_sep(path[0])) {
    out.push_back({"/", 1});
    i = 1;
  }
  while (i < path.size()) {
    while (i < path.size() && is_sep(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_sep(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    if (!part.empty() && part != ".") out.push_back({part, i});
  }
  return out;
}

bool same_component(std::string_view a, std::string_view b) {
  auto is_drive = [](std::string_view s) {
    return s.size() == 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
  };
  if (is_drive(a) && is_drive(b)) return (a[0] | 0x20) == (b[0] | 0x20);
  return a == b;
}

// Separators and "." components at either end are dropped.
std::string_view trim_rest(std::string_view s) {
  while (true) {
    std::size_t before = s.size();
    while (!s.empty() && is_sep(s.front())) s.remove_prefix(1);
    if (s == "." || (s.size() >= 2 && s[0] == '.' && is_sep(s[1]))) s.remove_prefix(1);
    while (!s.empty() && is_sep(s.back())) s.remove_suffix(1);
    if (s.size() >= 2 && s.back() == '.' && is_sep(s[s.size() - 2])) s.remove_suffix(1);
    if (s.size() == before) return s;
  }
}

}  // namespace

std::string relative_path(std::string_view base, std::string_view path) {
  const auto b = components(base);
  const auto p = components(path);
  if (b.size() > p.size()) return std::string(path);
  for (std::size_t i = 0; i < b.size(); ++i)
    if (!same_component(b[i].text, p[i].text)) return std::string(path);
  std::size_t from = b.empty() ? 0 : p[b.size() - 1].end;
  return std::string(trim_rest(path.substr(from)));
}

bool in_watch_ignored_folder(const fs::path& project, const fs::path& changed) {
  static constexpr std::array<std::string_view, 5> kIgnored = {"out", ".git", "dist", "target", "node_modules"};
  auto it = changed.begin();
  auto p = project.begin();
  auto c = changed.begin();
  bool below = true;
  for (; p != project.end(); ++p) {
    if (p->empty()) continue;
    if (c == changed.end() || *c != *p) {
      below = false;
      break;
    }
    ++c;
  }
  if (below) it = c;
  for (; it != changed.end(); ++it)
    if (std::ranges::find(kIgnored, it->native()) != kIgnored.end()) return true;
  return false;
}

}  // namespace kovra::git
