/*
 * Probes the machine by running interpreter candidates and looking for marker files, and lays out
 * new prototypes by copying a template folder. sketch_env gathers the probes into one report,
 * where a missing piece leaves its flag false instead of failing the call. prototype_init_template
 * finds a template, checks the destination, copies, and then builds the preview plan. Results are
 * not kept between calls, so find_python starts processes afresh each time it is asked.
 */
#include "preview/sketch_env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "fsx/paths.hpp"
#include "platform/dirs.hpp"

namespace kovra::sketch {

namespace fs = std::filesystem;

namespace {

// "python" comes last because on some systems it is Python 2, which the version check in
// find_python_among then turns down.
constexpr std::array<std::string_view, 5> kCandidates = {"python3", "/opt/homebrew/bin/python3",
                                                         "/usr/local/bin/python3", "/usr/bin/python3", "python"};

// Compared with the whole name, case included, for files and folders at every depth of the copy:
// "dist" is left out, "dist2" is copied.
constexpr std::array<std::string_view, 5> kNeverCopied = {".git", "dist", "node_modules", ".DS_Store", "Thumbs.db"};

// The project folder when given and not blank, trimmed.
std::optional<fs::path> project_dir(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  const std::string_view t = core::trim_unicode_space(*project);
  if (t.empty()) return std::nullopt;
  return fs::path(std::string(t));
}

// Only the exact text "vue" picks the vue template; anything else, "Vue" included, gets the html
// one.
std::string_view template_name(std::string_view kind) {
  return kind == "vue" ? "原型聚合页-vue" : "原型聚合页-html";
}

}  // namespace

std::string trimmed_text(std::string_view bytes) {
  return std::string(core::trim_unicode_space(core::utf8_lossy(bytes)));
}

// A script that ends with a non-zero code is still a successful Result here, so callers must look
// at exit_code themselves.
Result<platform::RunOutput> run_python(const std::string& python, std::vector<std::string> args) {
  platform::RunOptions o;
  o.program = python;
  o.args = std::move(args);
  o.env_set = {{"PYTHONUTF8", "1"}};
  return platform::run(o);
}

std::span<const std::string_view> python_candidates() { return kCandidates; }

std::optional<Interpreter> find_python_among(std::span<const std::string_view> candidates) {
  for (std::string_view c : candidates) {
    platform::RunOptions o;
    o.program = std::string(c);
    o.args = {"--version"};
    auto out = platform::run(o);
    // A candidate that cannot be started or exits non-zero is passed over, so a missing
    // interpreter is no error.
    if (!out || out->exit_code != 0) continue;
    std::string text = trimmed_text(out->stdout);
    // Old Python releases print their version to stderr, so that stream is read when stdout is
    // blank.
    if (text.empty()) text = trimmed_text(out->stderr);
    if (text.find("Python 3") != std::string::npos) return Interpreter{std::string(c), text};
  }
  return std::nullopt;
}

std::optional<Interpreter> find_python() { return find_python_among(kCandidates); }

// Exit code 0 means the import worked in this very interpreter. It says nothing about whether
// playwright's browsers are installed.
bool has_playwright(const std::string& python) {
  platform::RunOptions o;
  o.program = python;
  o.args = {"-c", "import playwright"};
  auto out = platform::run(o);
  return out && out->exit_code == 0;
}

std::optional<fs::path> find_skill_dir(const std::optional<std::string>&) {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  const fs::path dir = *home / ".gemini" / "config" / "skills" / "sketch-to-web";
  if (is_plain_file(dir / "scripts" / "sketch_dump.py") && is_plain_file(dir / "scripts" / "gen_html.py")) return dir;
  return std::nullopt;
}

// The first folder holding index.html wins. For kind "vue" and project /w/app the order is
// /w/app/原型聚合页-html+vue/原型聚合页-vue, the same path under /w, then the user's profile.
std::optional<fs::path> find_template_dir(std::string_view kind, const std::optional<std::string>& project) {
  const std::string name(template_name(kind));
  std::vector<fs::path> candidates;
  if (auto p = project_dir(project)) {
    candidates.push_back(*p / "原型聚合页-html+vue" / name);
    // A one-part relative path has no parent, and the parent of a root is the root itself, which
    // would only repeat the candidate above.
    if (p->has_parent_path() && p->parent_path() != *p)
      candidates.push_back(p->parent_path() / "原型聚合页-html+vue" / name);
  }
  if (auto home = platform::home_dir()) candidates.push_back(*home / ".gemini" / "config" / "templates" / name);
  for (auto& c : candidates)
    if (is_plain_file(c / "index.html")) return c;
  return std::nullopt;
}

// Merges into an existing target and overwrites files of the same name. The first failure ends the
// copy, and what was copied before it stays in place.
Status copy_template_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail(fmt::format("创建目标目录失败: {}", system_error_text(ec.value())));
  fs::directory_iterator it(from, ec);
  if (ec) return fail(fmt::format("读取模板目录失败: {}", system_error_text(ec.value())));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(fmt::format("遍历模板失败: {}", system_error_text(ec.value())));
    const fs::directory_entry& entry = *it;
    std::error_code lec;
    // Tested before is_directory, which follows links: a link to a folder above would otherwise
    // make the recursion copy the tree into itself.
    if (entry.is_symlink(lec)) continue;
    const std::string name = entry.path().filename().string();
    if (!core::is_valid_utf8(name)) continue;
    if (std::find(kNeverCopied.begin(), kNeverCopied.end(), name) != kNeverCopied.end()) continue;
    if (entry.is_directory(lec)) {
      KOVRA_TRY(copy_template_dir(entry.path(), to / name));
      continue;
    }
    std::error_code cec;
    fs::copy_file(entry.path(), to / name, fs::copy_options::overwrite_existing, cec);
    if (cec) return fail(fmt::format("复制模板文件失败（{}）: {}", name, system_error_text(cec.value())));
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop; this check
  // still reports the error.
  if (ec) return fail(fmt::format("遍历模板失败: {}", system_error_text(ec.value())));
  return {};
}

SketchEnv sketch_env(const std::optional<std::string>& project) {
  SketchEnv env;
  if (auto py = find_python()) {
    env.pythonOk = true;
    env.pythonBin = py->first;
    env.pythonVersion = py->second;
    env.playwrightOk = has_playwright(py->first);
  }
  if (auto skill = find_skill_dir(project)) {
    env.skillOk = true;
    env.skillDir = fsx::path_text(*skill);
  }
  env.htmlTemplateOk = find_template_dir("html", project).has_value();
  env.vueTemplateOk = find_template_dir("vue", project).has_value();
  return env;
}

Result<PreviewPlan> prototype_init_template(std::string_view kind_text, std::string_view dest_text,
                                            const std::optional<std::string>& project) {
  const std::string_view kind = kind_text == "vue" ? "vue" : "html";
  auto source = find_template_dir(kind, project);
  if (!source)
    return fail(fmt::format("未找到「原型聚合页-{}」模板目录，请确认工作区内存在 原型聚合页-html+vue/", kind));
  const std::string_view trimmed = core::trim_unicode_space(dest_text);
  if (trimmed.empty()) return fail("目标目录不能为空");
  const fs::path dest{std::string(trimmed)};
  std::error_code ec;
  fs::directory_iterator listing(dest, ec);
  // A folder that does not exist yet sets ec and passes, since copy_template_dir creates it. An
  // existing folder passes only when it has no entries.
  if (!ec && listing != fs::directory_iterator())
    return fail("目标目录非空，请选择新的空白目录以避免覆盖现有文件");
  KOVRA_TRY(copy_template_dir(*source, dest));
  return build_preview_plan(fsx::path_text(dest));
}

}  // namespace kovra::sketch
