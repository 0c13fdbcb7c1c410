/*
 * Edits the rule library in the configuration and manages the rule files and AGENTS.md of
 * projects. Library commands go through change_library, which edits, saves and returns the whole
 * configuration for the front end. Project commands turn a slug into one of two paths, an active
 * and a disabled file, and a rule is switched on or off by moving its file between them. Commands
 * that write first resolve the project with registered_project, then use the path-checking helpers
 * for the file itself.
 */
#include "lib/rules_commands.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "app/atomic_write.hpp"
#include "app/paths.hpp"
#include "core/clock.hpp"
#include "core/json_document.hpp"
#include "core/text.hpp"
#include "lib/command.hpp"
#include "lib/config_commands.hpp"
#include "lib/dispatcher.hpp"
#include "rules/rule_files.hpp"

namespace kovra::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnregistered = "目标项目不在已配置项目列表中，已拒绝";
constexpr std::string_view kBadSlug = "规则标识无效：不能包含 /、\\ 或 :";

// The answer of the library commands: the front end's form of the configuration.
Result<json::Json> answer(const Result<Config>& saved) {
  if (!saved) return fail(saved.error());
  return respond_config(*saved);
}

// Change, save and copy as one step under the configuration lock. A failed
// save keeps the change in memory; the next successful save writes it.
template <class F>
Result<json::Json> change_library(AppState& state, F&& change) {
  // The lambda returns a copy of the configuration, so the answer is built after the lock is
  // released.
  return answer(state.with_config([&](Config& c) -> Result<Config> {
    change(c);
    KOVRA_TRY(save_config(c));
    return c;
  }));
}

Result<json::Json> save_rule(AppState& state, RuleItem item) {
  return change_library(state, [&](Config& c) {
    // The time is set here, replacing whatever the caller sent.
    item.updatedAt = core::now_ms();
    // A known id is replaced in place and keeps its position in the list; a new one goes to the
    // end.
    auto it = std::find_if(c.rules.begin(), c.rules.end(), [&](const RuleItem& r) { return r.id == item.id; });
    if (it != c.rules.end())
      *it = std::move(item);
    else
      c.rules.push_back(std::move(item));
  });
}

Result<json::Json> delete_rule(AppState& state, const std::string& id) {
  // An unknown id removes nothing, yet the configuration is still saved and returned.
  return change_library(state,
                        [&](Config& c) { std::erase_if(c.rules, [&](const RuleItem& r) { return r.id == id; }); });
}

Result<json::Json> save_rule_category(AppState& state, Category category) {
  return change_library(state, [&](Config& c) {
    auto& cats = c.ruleCategories;
    auto it = std::find_if(cats.begin(), cats.end(), [&](const Category& k) { return k.id == category.id; });
    if (it != cats.end())
      *it = std::move(category);
    else
      cats.push_back(std::move(category));
    // The list is kept sorted by order. The stable sort leaves equal categories as they were:
    // orders A=2, B=1, C=1 become B, C, A.
    std::stable_sort(cats.begin(), cats.end(), [](const Category& a, const Category& b) { return a.order < b.order; });
  });
}

Result<json::Json> delete_rule_category(AppState& state, const std::string& id) {
  return change_library(state, [&](Config& c) {
    std::erase_if(c.ruleCategories, [&](const Category& k) { return k.id == id; });
    // Rules of the deleted category stay in the library without a category, so none refers to an
    // id that is gone.
    for (auto& r : c.rules)
      if (r.categoryId == id) r.categoryId.reset();
  });
}

// Joins the slug unchecked: "tidy" gives tidy.md in the rules folder. A slug that comes from a
// caller must pass check_rule_slug first.
fs::path active_file(const fs::path& project, std::string_view slug) {
  return rules::rules_dir(project) / (std::string(slug) + ".md");
}
fs::path disabled_file(const fs::path& project, std::string_view slug) {
  return rules::disabled_dir(project) / (std::string(slug) + ".md");
}

bool present(const fs::path& p) {
  std::error_code ec;
  // status follows links, so a link whose target is missing counts as absent. The error_code form
  // keeps a failed query from throwing.
  return fs::exists(fs::status(p, ec));
}

// A disabled folder that is a link (one in a cloned repository can reach any
// folder) is never written through: its files belong to another folder.
bool disabled_dir_linked(const fs::path& project) {
  std::error_code ec;
  // Looks at the folder entry itself without following it; a real or missing folder gives false.
  return fs::is_symlink(rules::disabled_dir(project), ec);
}

Status remove_file(const fs::path& project, const fs::path& p) {
  KOVRA_TRY(remove_within(project, p, false));
  return {};
}

// The UTF-8 text of a file of the project; none when it is missing,
// unreadable, not UTF-8 or reached through a link out of the project.
std::optional<std::string> read_project_text(const fs::path& project, const fs::path& p) {
  std::error_code ec;
  if (!fs::is_directory(project, ec)) return std::nullopt;  // a read makes no folder
  auto text = read_text_within(project, p);
  // Two cases end here: the read failed, or it succeeded and found no file. write_agentsmd needs
  // to tell them apart, so it calls read_text_within directly.
  if (!text || !*text) return std::nullopt;
  return std::move(**text);
}

std::vector<rules::InjectedRuleEntry> list_injected_rules(const std::string& project_path) {
  const fs::path project(project_path);
  std::vector<rules::InjectedRuleEntry> enabled, disabled;
  rules::scan_rule_dir(rules::rules_dir(project), true, enabled, project);
  rules::scan_rule_dir(rules::disabled_dir(project), false, disabled, project);
  // A slug found in both folders is listed once, as enabled, because the active file is the one
  // that counts.
  std::erase_if(disabled, [&](const rules::InjectedRuleEntry& d) {
    return std::any_of(enabled.begin(), enabled.end(), [&](const auto& e) { return e.slug == d.slug; });
  });
  enabled.insert(enabled.end(), std::make_move_iterator(disabled.begin()), std::make_move_iterator(disabled.end()));
  std::stable_sort(enabled.begin(), enabled.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  return enabled;
}

Result<std::string> inject_rule(AppState& state, const std::string& project_path, const std::string& rule_id) {
  const fs::path project = KOVRA_TRY(registered_project(state, project_path));
  // The rule is copied out, since a reference into the configuration must not be used once the
  // lock is released.
  auto rule = state.with_config([&](Config& c) -> std::optional<RuleItem> {
    for (const auto& r : c.rules)
      if (r.id == rule_id) return r;
    return std::nullopt;
  });
  if (!rule) return fail("规则不存在");
  // The file name comes from the rule's name, not its id: two rules whose names give the same slug
  // share one file, and injecting a renamed rule writes a new one.
  std::string slug = rules::slugify(rule->name);
  KOVRA_TRY(check_within(project, rules::rules_dir(project)));
  KOVRA_TRY(atomic_write_within(project, active_file(project, slug), rules::render_rule_file(*rule)));
  // The disabled copy goes only after the active file is written, so a failed write leaves it in
  // place. A failed removal is ignored: the rule is already injected, and list_injected_rules
  // hides the leftover.
  if (fs::path d = disabled_file(project, slug); present(d) && !disabled_dir_linked(project))
    (void)remove_file(project, d);
  return slug;
}

Status set_rule_enabled(AppState& state, const std::string& project_path, const std::string& slug, bool enabled) {
  KOVRA_TRY(check_rule_slug(slug));
  const fs::path project = KOVRA_TRY(registered_project(state, project_path));
  // Enabling "tidy" moves tidy.md from the disabled folder to the rules folder; disabling moves it
  // back.
  const fs::path from = enabled ? disabled_file(project, slug) : active_file(project, slug);
  const fs::path to = enabled ? active_file(project, slug) : disabled_file(project, slug);
  // Nothing to move counts as success, so repeating a switch that was already made does no harm.
  if (!present(from)) return {};
  // Applies in both directions, since either the source or the target lies in the disabled folder.
  if (disabled_dir_linked(project)) return fail(std::string(rules::kLinkedDisabled));
  KOVRA_TRY(check_within(project, from));
  // Both ends are checked before the move, so a refusal leaves the file where it was.
  KOVRA_TRY(check_within(project, to));
  return rename_within(project, from, to);
}

Status remove_injected_rule(AppState& state, const std::string& project_path, const std::string& slug) {
  KOVRA_TRY(check_rule_slug(slug));
  const fs::path project = KOVRA_TRY(registered_project(state, project_path));
  // Collects both copies, because removing only the active one would make a disabled copy show up
  // in the list again. With neither present the command succeeds.
  std::vector<fs::path> removed;
  if (fs::path a = active_file(project, slug); present(a)) removed.push_back(a);
  if (fs::path d = disabled_file(project, slug); present(d) && !disabled_dir_linked(project)) removed.push_back(d);
  // Nothing goes when one of them lies out of the project.
  for (const fs::path& file : removed) KOVRA_TRY(check_within(project, file));
  for (const fs::path& file : removed) KOVRA_TRY(remove_file(project, file));
  return {};
}

Result<std::string> read_injected_rule(const std::string& project_path, const std::string& slug) {
  KOVRA_TRY(check_rule_slug(slug));
  const fs::path project(project_path);
  // The active file wins, as in the list; the disabled one is read only when there is no readable
  // active text.
  auto text = read_project_text(project, active_file(project, slug));
  if (!text) text = read_project_text(project, disabled_file(project, slug));
  // With no text in either folder, empty text is parsed instead of reporting a failure.
  rules::RuleFrontMatter fm = rules::parse_front_matter(text.value_or(std::string()));
  return std::string(core::trim_unicode_space(fm.body));
}

std::string read_agentsmd(const std::string& project_path) {
  const fs::path project(project_path);
  // A missing and an unreadable file both come back as empty text, which is why write_agentsmd
  // reads the file again before writing.
  return read_project_text(project, project / "AGENTS.md").value_or(std::string());
}

Status write_agentsmd(AppState& state, const std::string& project_path, const std::string& content) {
  const fs::path project = KOVRA_TRY(registered_project(state, project_path));
  const fs::path file = project / "AGENTS.md";
  // A file the editor could not show (not UTF-8, no access) came up empty:
  // writing over it would lose what it holds. A link out of the project
  // loses nothing: the write replaces the link.
  if (auto text = read_text_within(project, file); !text)
    return fail("读取 AGENTS.md 失败（为保护已有内容已中止）: " + text.error());
  return atomic_write_within(project, file, content);
}

}  // namespace

Result<std::string> registered_project(AppState& state, std::string_view project_path) {
  // Both sides are normalised before comparing, so paths that differ only in separators match.
  const std::string key = normalize_path_separators(project_path);
  auto found = state.with_config([&](Config& c) -> std::optional<std::string> {
    for (const auto& p : c.projects)
      if (normalize_path_separators(p.path) == key) return p.path;
    return std::nullopt;
  });
  // An empty path is refused even if a registered project has an empty path too.
  if (!found || key.empty()) return fail(std::string(kUnregistered));
  return *found;
}

Status check_rule_slug(std::string_view slug) {
  // The length 4 is needed to include the NUL; without it the view would end before that
  // character. "a/b" is refused, while ".." passes and names the file "...md", because the suffix
  // is added later.
  if (slug.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return fail(std::string(kBadSlug));
  return {};
}

void register_rules_commands(CommandTable& table) {
  // Named functions are passed directly here, so each params list must follow the order of that
  // function's parameters.
  table.add(command("save_rule", Mode::Sync, params(state<AppState>("state"), arg<RuleItem>("item")), save_rule));
  table.add(command("delete_rule", Mode::Sync, params(state<AppState>("state"), arg<std::string>("id")), delete_rule));
  table.add(command("save_rule_category", Mode::Sync, params(state<AppState>("state"), arg<Category>("category")),
                    save_rule_category));
  table.add(command("delete_rule_category", Mode::Sync, params(state<AppState>("state"), arg<std::string>("id")),
                    delete_rule_category));

  table.add(command("list_injected_rules", Mode::Sync, params(arg<std::string>("projectPath")), list_injected_rules));
  table.add(command("inject_rule", Mode::Sync,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("ruleId")),
                    inject_rule));
  table.add(command(
      "set_rule_enabled", Mode::Sync,
      params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("slug"), arg<bool>("enabled")),
      set_rule_enabled));
  table.add(command("remove_injected_rule", Mode::Sync,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("slug")),
                    remove_injected_rule));
  table.add(command("read_injected_rule", Mode::Sync, params(arg<std::string>("projectPath"), arg<std::string>("slug")),
                    read_injected_rule));
  table.add(command("read_agentsmd", Mode::Sync, params(arg<std::string>("projectPath")), read_agentsmd));
  table.add(command("write_agentsmd", Mode::Sync,
                    params(state<AppState>("state"), arg<std::string>("projectPath"), arg<std::string>("content")),
                    write_agentsmd));
  // Uses the same slugify as inject_rule, so the front end can learn the file name before
  // injecting.
  table.add(command("rule_slug", Mode::Sync, params(arg<std::string>("name")),
                    [](const std::string& name) { return rules::slugify(name); }));
}

}  // namespace kovra::app
