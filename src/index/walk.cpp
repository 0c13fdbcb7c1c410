/*
 * Matches paths against gitignore-style patterns and uses the verdicts to steer a depth-first
 * folder walk. Ignore files are parsed into pattern lists that remember the folder they came from;
 * the rules of the folders above the root are gathered first, then the walk adds those of a folder
 * just before listing it. walk(), list_files() and path_ignored() share that setup and the same
 * precedence check, so a lookup of one path follows the rules of a full walk. Rule lists run from
 * outermost to deepest folder and are searched from the back, so whatever adds to them must keep
 * that order.
 */
#include "index/walk.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/text.hpp"

namespace kovra::index::walk {

namespace fs = std::filesystem;

namespace {

// Two kinds of failure let a star stop early. kNoMatch means this starting point failed and a star
// may retry further on; kAbortAll means no later start can succeed; kAbortToStarStar means a
// single star ran into a "/", so just an enclosing "**" may go on.
enum Wild { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

// Takes an unsigned char because the is* functions are undefined for negative values other than
// EOF. An unknown class name matches nothing.
bool class_named(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

// A port of git's dowild (WM_PATHNAME, case-sensitive).
int dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  // Reading past the end yields 0, so look-ahead such as pc(p + 1) needs no bounds check and 0
  // doubles as the end mark.
  const auto pc = [&](std::size_t i) -> unsigned char { return i < pat.size() ? pat[i] : 0; };
  const auto tc = [&](std::size_t i) -> unsigned char { return i < text.size() ? text[i] : 0; };
  for (; p < pat.size(); ++p, ++t) {
    unsigned char t_ch = tc(t);
    unsigned char p_ch = pc(p);
    // The text has run out while the pattern still wants a character. Moving an earlier star
    // forward would leave even less text, so the whole search ends. A star is let through because
    // it can match nothing.
    if (t_ch == 0 && p_ch != '*') return kAbortAll;
    switch (p_ch) {
      case '\\':
        // The escaped character is compared literally. A backslash at the end of the pattern gives
        // 0, which cannot equal t_ch here, so it fails.
        p_ch = pc(++p);
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return kNoMatch;
        continue;
      case '?':
        if (t_ch == '/') return kNoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (pc(++p) == '*') {
          const std::size_t prev = p - 1;  // the first '*'
          while (pc(++p) == '*') {
          }
          // A run of stars crosses folders when it starts the pattern or follows "/", and ends the
          // pattern or precedes "/". Otherwise, as in "a**b", it acts as a single star.
          const bool before_ok = prev == 0 || pat[prev - 1] == '/';
          const bool after_ok = pc(p) == 0 || pc(p) == '/' || (pc(p) == '\\' && pc(p + 1) == '/');
          if (before_ok && after_ok) {
            if (pc(p) == '/' && dowild(pat, p + 1, text, t) == kMatch) return kMatch;
            match_slash = true;
          }
        }
        // A trailing star takes the rest of the text without a search, but a single star must find
        // no "/" in it.
        if (p >= pat.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return kNoMatch;
          return kMatch;
        }
        if (!match_slash && pc(p) == '/') {
          const std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return kNoMatch;
          t = slash;
          break;  // the loop steps over both slashes
        }
        while (true) {
          if (t_ch == 0) break;
          // Tries the rest of the pattern at each position in turn, letting the star take one more
          // character after a failure. Anything but kNoMatch is final, except that "**" outlives
          // an inner single star's stop at a slash.
          const int m = dowild(pat, p, text, t);
          if (m != kNoMatch) {
            if (!match_slash || m != kAbortToStarStar) return m;
          } else if (!match_slash && t_ch == '/') {
            return kAbortToStarStar;
          }
          t_ch = tc(++t);
        }
        return kAbortAll;
      }
      case '[': {
        p_ch = pc(++p);
        bool negated = false;
        if (p_ch == '!' || p_ch == '^') {
          negated = true;
          p_ch = pc(++p);
        }
        unsigned char prev_ch = 0;
        bool matched = false;
        // The test for "]" comes after the first member has been handled, so a "]" right after "["
        // or "[!" is an ordinary member: "[]a]" matches "]" or "a".
        do {
          if (p_ch == 0) return kAbortAll;
          if (p_ch == '\\') {
            p_ch = pc(++p);
            if (p_ch == 0) return kAbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && pc(p + 1) && pc(p + 1) != ']') {
            // A "-" makes a range when a member precedes it and something other than "]" follows;
            // elsewhere it is literal. For "[a-c]" and "b", prev_ch is "a" and p_ch becomes "c",
            // so "b" lies within.
            p_ch = pc(++p);
            if (p_ch == '\\') {
              p_ch = pc(++p);
              if (p_ch == 0) return kAbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            p_ch = 0;  // a range's end starts no new range
          } else if (p_ch == '[' && pc(p + 1) == ':') {
            const std::size_t close = pat.find(":]", p + 2);
            if (close == std::string_view::npos) {
              if (t_ch == '[') matched = true;
            } else {
              if (class_named(pat.substr(p + 2, close - p - 2), t_ch)) matched = true;
              // Leaves p on the "]" of ":]", so the step below moves past the class. Clearing p_ch
              // keeps the class from serving as the start of a range.
              p = close + 1;
              p_ch = 0;
            }
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          p_ch = pc(++p);
        } while (p_ch != ']');
        // A "/" is refused even by a negated set: "[!a]" must not cross into another folder.
        if (matched == negated || t_ch == '/') return kNoMatch;
        continue;
      }
    }
  }
  // The pattern is used up, so text left over means failure; an enclosing star may still retry
  // from a later start.
  return t < text.size() ? kNoMatch : kMatch;
}

std::string home_dir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// An XDG_CONFIG_HOME that is set but empty counts as unset.
std::string xdg_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return xdg;
  return home_dir() + "/.config";
}

// Expands the plain "~/" form; a value such as "~name/x" is returned unchanged.
std::string expand_tilde(std::string value) {
  if (value.starts_with("~/")) return home_dir() + value.substr(1);
  return value;
}

// core.excludesFile of a git config file, when set there.
std::optional<std::string> excludes_file_of(const fs::path& config, const RefusedSink* refused) {
  auto text = read_steering_file(config, {}, refused);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string_view line = core::trim_unicode_space(std::string_view(*text).substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      std::string section(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      // The whole text between the brackets must be "core", in any case, so a header with a
      // subsection turns in_core off.
      in_core = core::iequals_ascii(core::trim_unicode_space(section), "core");
      continue;
    }
    if (!in_core) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!core::iequals_ascii(core::trim_unicode_space(line.substr(0, eq)), "excludesfile")) continue;
    std::string value(core::trim_unicode_space(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // No early return: a later setting in the same file replaces an earlier one.
    found = expand_tilde(value);
  }
  return found;
}

fs::path global_excludes_file(const RefusedSink* refused) {
  std::optional<std::string> file = excludes_file_of(fs::path(xdg_config_home()) / "git" / "config", refused);
  // Read second so that a value in ~/.gitconfig overrides the one under the config home. With
  // neither set, the default git/ignore path is used.
  if (auto home = excludes_file_of(fs::path(home_dir()) / ".gitconfig", refused)) file = home;
  if (file) return *file;
  return fs::path(xdg_config_home()) / "git" / "ignore";
}

// The git folder named by a ".git" entry (a folder, or a file "gitdir: ...").
std::optional<fs::path> git_dir_of(const fs::path& dot_git, const RefusedSink* refused) {
  std::error_code ec;
  if (fs::is_directory(dot_git, ec)) return dot_git;
  auto text = read_steering_file(dot_git, dot_git.parent_path(), refused);
  if (!text || !text->starts_with("gitdir:")) return std::nullopt;
  fs::path dir(std::string(core::trim_unicode_space(std::string_view(*text).substr(7))));
  if (dir.is_relative()) dir = dot_git.parent_path() / dir;
  // A linked worktree has its own git folder, whose commondir file leads to the shared one holding
  // info/exclude. With dir "/r/.git/worktrees/w" and the content "../..", the result is
  // "/r/.git/worktrees/w/../..", which is "/r/.git".
  if (auto common = read_steering_file(dir / "commondir", {}, refused)) {
    fs::path c(std::string(core::trim_unicode_space(*common)));
    return c.is_relative() ? dir / c : c;
  }
  return dir;
}

std::string slash_text(const fs::path& p) { return p.generic_string(); }

// The rules in force for one folder: its own ignore files and those inherited.
struct Rules {
  std::vector<std::shared_ptr<const IgnoreFile>> ignores;     // .ignore, deepest last
  std::vector<std::shared_ptr<const IgnoreFile>> gitignores;  // .gitignore, deepest last
};

// `root`: the folder out of which a link may not lead (none: anywhere).
std::shared_ptr<const IgnoreFile> load(const fs::path& file, const std::string& base, const fs::path& root,
                                       const RefusedSink* refused) {
  auto text = read_steering_file(file, root, refused);
  if (!text) return nullptr;
  return std::make_shared<const IgnoreFile>(base, *text);
}

// Holds what stays the same during one walk; the rules that vary by folder travel separately in
// Rules. The raw pointers refer to objects of the caller, which must outlive the walk.
struct Walker {
  std::shared_ptr<const IgnoreFile> exclude, global;  // relative to the repository root
  bool in_repo = false;
  const Options* options = nullptr;
  fs::path root;
  std::string root_text;
  const std::function<bool(const Item&)>* sink = nullptr;
  const RefusedSink* refused = nullptr;

  static IgnoreFile::Verdict first_of(const std::vector<std::shared_ptr<const IgnoreFile>>& files,
                                      const std::string& abs, bool is_dir) {
    // Goes from the deepest file outwards and stops at the first verdict, so an include in a
    // subfolder overrides an ignore from above.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      const std::string& base = (*it)->base();
      // The file applies when abs lies strictly below its base. Checking for the slash keeps base
      // "/a/b" from claiming "/a/bc". The filesystem root has the base "", which passes this test
      // for "/x" and leaves "x" as the relative path.
      if (abs.size() <= base.size() || abs.compare(0, base.size(), base) != 0 || abs[base.size()] != '/') continue;
      auto v = (*it)->match(std::string_view(abs).substr(base.size() + 1), is_dir);
      if (v != IgnoreFile::Verdict::none) return v;
    }
    return IgnoreFile::Verdict::none;
  }

  // Precedence is .ignore, .gitignore, info/exclude, then the global file. A later source is asked
  // just when the earlier ones gave no verdict, so a "!" pattern in .ignore also overrides the git
  // rules.
  bool ignored(const Rules& rules, const std::string& abs, bool is_dir) const {
    auto v = first_of(rules.ignores, abs, is_dir);
    if (v == IgnoreFile::Verdict::none && in_repo) {
      v = first_of(rules.gitignores, abs, is_dir);
      if (v == IgnoreFile::Verdict::none && exclude) v = first_of({exclude}, abs, is_dir);
      if (v == IgnoreFile::Verdict::none && global) v = first_of({global}, abs, is_dir);
    }
    return v == IgnoreFile::Verdict::ignore;
  }

  bool kept(const std::function<bool(std::string_view)>& keep, std::string_view name) const {
    return !keep || keep(name);
  }

  bool emit(Item::Kind kind, const fs::path& path, const std::string& rel) const {
    return (*sink)(Item{kind, path, rel});
  }

  // False once the sink has asked to stop.
  bool visit(const fs::path& dir, const std::string& abs, const std::string& rel, Rules rules) {
    // `rules` is this call's own copy, so files added here reach the folders below but not the
    // siblings.
    if (auto f = load(dir / ".ignore", abs, root, refused)) rules.ignores.push_back(f);
    if (in_repo)
      if (auto f = load(dir / ".gitignore", abs, root, refused)) rules.gitignores.push_back(f);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A failure at the root, where rel is empty, ends the walk without an item; below it, the
    // folder is reported and the walk goes on if the sink agrees.
    if (ec) return rel.empty() || emit(Item::Kind::error, dir, rel);
    std::vector<std::pair<fs::path, std::string>> subdirs;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& e = *it;
      const std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      const std::string child_abs = abs + "/" + name;
      const std::string child_rel = rel.empty() ? name : rel + "/" + name;
      std::error_code sec;
      // Looks at the entry itself, not at a link's target, so a link to a folder goes out as
      // `other` and is not entered. The separate error code keeps one bad entry from ending the
      // listing loop.
      const fs::file_status st = e.symlink_status(sec);
      if (sec) {
        if (!emit(Item::Kind::error, e.path(), child_rel)) return false;
        continue;
      }
      const bool is_dir = fs::is_directory(st);
      if (is_dir) {
        // A passed-over folder is not entered, so its own ignore files are not read and a "!"
        // pattern cannot bring back something inside it.
        if (!kept(options->keep_dir, name) || ignored(rules, child_abs, true)) continue;
        subdirs.emplace_back(e.path(), child_rel);
      } else {
        if (!kept(options->keep_file, name) || ignored(rules, child_abs, false)) continue;
        if (!emit(fs::is_regular_file(st) ? Item::Kind::file : Item::Kind::other, e.path(), child_rel)) return false;
      }
    }
    // A failed increment leaves the iterator at its end with ec set. Subfolders found before that
    // are still walked.
    if (ec && !emit(Item::Kind::error, dir, rel)) return false;
    // Subfolders wait until the listing is done, so a folder's own files reach the sink before
    // anything deeper.
    for (auto& [path, child_rel] : subdirs) {
      if (!emit(Item::Kind::dir, path, child_rel)) return false;
      if (!visit(path, abs + "/" + path.filename().string(), child_rel, rules)) return false;
    }
    return true;
  }
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) { return dowild(pattern, 0, text, 0) == kMatch; }

std::optional<std::string> read_steering_file(const fs::path& path, const fs::path& root, const RefusedSink* refused) {
  auto read = platform::read_project_file(path, kMaxConfigFileBytes, root);
  if (read) return std::move(*read);
  // A missing file is the normal case for most folders and stays silent. Both the pointer and the
  // function behind it may be empty.
  if (read.error() != platform::ProjectFileRefusal::kMissing && refused && *refused) (*refused)({path, read.error()});
  return std::nullopt;
}

IgnoreFile::IgnoreFile(std::string base, std::string_view text) : base_(std::move(base)) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Trailing blanks go unless escaped.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    if (line.empty()) continue;
    Pattern p;
    if (line[0] == '!') {
      p.negate = true;
      line.erase(0, 1);
    } else if (line[0] == '\\' && line.size() > 1 && (line[1] == '!' || line[1] == '#')) {
      line.erase(0, 1);
    }
    // The trailing slash must go before the test for anchoring: "build/" then has no slash left
    // and matches a folder of that name at any depth.
    if (!line.empty() && line.back() == '/') {
      p.dir_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    // A slash at the start or in the middle ties the pattern to the file's folder. This is read
    // before the leading slash is dropped: "/build/" ends as glob "build" with dir_only and
    // anchored set.
    p.anchored = line.find('/') != std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    p.glob = std::move(line);
    patterns_.push_back(std::move(p));
  }
}

IgnoreFile::Verdict IgnoreFile::match(std::string_view rel, bool is_dir) const {
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  // Searched backwards because the last matching line decides: after "*.log" and "!keep.log", the
  // name "keep.log" is included. Unanchored patterns see just the last component, so "*.o" matches
  // "a/b.o" through "b.o".
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->glob, it->anchored ? rel : name)) return it->negate ? Verdict::include : Verdict::ignore;
  }
  return Verdict::none;
}

namespace {

// The walker and the inherited rules of a walk rooted at `abs_root`.
std::pair<Walker, Rules> prepare(const fs::path& abs_root, const RefusedSink* refused) {
  std::error_code ec;
  Walker w;
  w.refused = refused;
  w.root = abs_root;
  w.root_text = slash_text(abs_root);
  while (w.root_text.size() > 1 && w.root_text.back() == '/') w.root_text.pop_back();
  std::vector<fs::path> chain;  // root first, then each parent
  for (fs::path p = abs_root;; p = p.parent_path()) {
    chain.push_back(p);
    // The parent of the filesystem root is the root itself, which ends the climb.
    if (p == p.parent_path()) break;
  }
  std::optional<std::size_t> repo_at;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    // The nearest folder with a ".git" entry of any type is the repository root; symlink_status
    // counts a link without following it.
    if (fs::exists(fs::symlink_status(chain[i] / ".git", ec))) {
      repo_at = i;
      break;
    }
  }
  Rules rules;
  // The folders above: links stay inside the repository they belong to.
  for (std::size_t i = chain.size(); i-- > 1;) {
    const std::string base = slash_text(chain[i]) == "/" ? "" : slash_text(chain[i]);
    // The chain runs upwards, so indices up to repo_at are inside the repository. For {"/r/a",
    // "/r", "/"} with repo_at 1, "/r" supplies a .gitignore and "/" does not. Index 0 is left out
    // of this loop because the callers load the root's own files themselves.
    const bool in_repo = repo_at && i <= *repo_at;
    const fs::path within = in_repo ? chain[*repo_at] : fs::path();
    if (auto f = load(chain[i] / ".ignore", base, within, refused)) rules.ignores.push_back(f);
    if (in_repo)
      if (auto f = load(chain[i] / ".gitignore", base, within, refused)) rules.gitignores.push_back(f);
  }
  if (repo_at) {
    w.in_repo = true;
    const fs::path repo = chain[*repo_at];
    const std::string repo_text = slash_text(repo) == "/" ? "" : slash_text(repo);
    if (auto git_dir = git_dir_of(repo / ".git", refused))
      w.exclude = load(*git_dir / "info" / "exclude", repo_text, {}, refused);
    // Both repository-wide files get the repository root as base, so their anchored patterns count
    // from there even when the walk starts in a subfolder.
    w.global = load(global_excludes_file(refused), repo_text, {}, refused);
  }
  return {std::move(w), std::move(rules)};
}

Result<fs::path> checked_root(const fs::path& root) {
  std::error_code ec;
  const fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  const fs::file_status st = fs::status(abs_root, ec);
  if (ec) return fail(fmt::format("项目目录不可用: {}", ec.message()));
  if (!fs::is_directory(st)) return fail("项目目录不可用: 不是文件夹");
  // A folder can pass the status check and still refuse to be listed, so it is opened once here to
  // report that as an error before the walk starts.
  fs::directory_iterator probe(abs_root, ec);
  if (ec) return fail(fmt::format("项目目录不可用: {}", ec.message()));
  return abs_root;
}

}  // namespace

Status walk(const fs::path& root, const Options& options, const std::function<bool(const Item&)>& visit) {
  const fs::path abs_root = KOVRA_TRY(checked_root(root));
  auto [w, rules] = prepare(abs_root, options.refused ? &options.refused : nullptr);
  if (!options.global_excludes) w.global.reset();
  w.options = &options;
  w.sink = &visit;
  // The result is dropped on purpose: a sink that asks to stop still makes a successful walk.
  w.visit(abs_root, w.root_text == "/" ? "" : w.root_text, "", rules);
  return {};
}

Result<std::vector<Entry>> list_files(const fs::path& root, const std::function<bool(std::string_view)>& keep_dir,
                                      const std::function<bool(std::string_view)>& keep_file,
                                      const RefusedSink& refused) {
  std::vector<Entry> out;
  const Options options{true, keep_dir, keep_file, refused};
  KOVRA_TRY(walk(root, options, [&](const Item& item) {
    // Links, folders and unreadable entries are dropped here, and the sink keeps answering true so
    // that they do not end the walk.
    if (item.kind == Item::Kind::file) out.push_back({item.path, item.rel});
    return true;
  }));
  return out;
}

bool path_ignored(const fs::path& root, std::string_view rel, bool is_dir) {
  std::error_code ec;
  const fs::path abs_root = fs::absolute(root, ec).lexically_normal();
  auto [w, rules] = prepare(abs_root, nullptr);
  std::string abs = w.root_text == "/" ? "" : w.root_text;
  fs::path dir = abs_root;
  std::size_t start = 0;
  // Replays the walk's descent along one path: load the folder's ignore files, append the next
  // name, test it. For "src/gen/x.c", "src" and "src/gen" are tested as folders and the last name
  // with is_dir; the first ignored one settles the answer.
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    const bool last = end == std::string_view::npos;
    if (last) end = rel.size();
    const std::string name(rel.substr(start, end - start));
    start = end + 1;
    if (name.empty()) continue;
    if (name[0] == '.') return true;
    if (auto f = load(dir / ".ignore", abs, abs_root, nullptr)) rules.ignores.push_back(f);
    if (w.in_repo)
      if (auto f = load(dir / ".gitignore", abs, abs_root, nullptr)) rules.gitignores.push_back(f);
    abs += "/" + name;
    dir /= name;
    if (w.ignored(rules, abs, last ? is_dir : true)) return true;
    if (last) break;
  }
  return false;
}

}  // namespace kovra::index::walk
