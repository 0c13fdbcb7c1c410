// Project rule files: the rules folder and its `.disabled` folder, the file
// name of a rule (its slug), the front matter of a rule file, the quoting of
// front matter values and the file text written for a library rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "core/json.hpp"

namespace kovra::rules {

inline constexpr std::string_view default_rule_trigger = app::kDefaultRuleTrigger;

struct RuleFrontMatter {
  std::string trigger{default_rule_trigger};
  std::string description;
  std::string globs;  // patterns joined by ", "
  std::string body;
  bool operator==(const RuleFrontMatter&) const = default;
};

// One listed rule file.
struct InjectedRuleEntry {
  std::string slug;
  bool enabled = false;
  std::string trigger;
  std::string description;
  std::string globs;

  static constexpr std::string_view json_name = "struct InjectedRuleEntry";
  static constexpr auto json_fields() {
    using E = InjectedRuleEntry;
    return std::tuple{json::field("slug", &E::slug), json::field("enabled", &E::enabled),
                      json::field("trigger", &E::trigger), json::field("description", &E::description),
                      json::field("globs", &E::globs)};
  }
  bool operator==(const InjectedRuleEntry&) const = default;
};

// Letters and digits of any script kept, every run of other characters one
// hyphen, none at either end; "rule" when nothing is left.
std::string slugify(std::string_view name);

// Never fails: a text without a complete front matter block is all body.
// Quoted values are read back as `yaml_quote` wrote them.
RuleFrontMatter parse_front_matter(std::string_view text);

// The trimmed value, double-quoted (backslashes doubled, quotes escaped) when
// a front matter reader would otherwise misread it.
std::string yaml_quote(std::string_view value);

// The whole text of the rule file of a library rule.
std::string render_rule_file(const app::RuleItem& rule);

// <project>/.agents/rules and <project>/.agents/rules/.disabled
std::filesystem::path rules_dir(const std::filesystem::path& project);
std::filesystem::path disabled_dir(const std::filesystem::path& project);

// The refusal of a switch through a disabled folder (of rules or skills) that
// is a link: the files it reaches belong to another folder.
inline constexpr std::string_view kLinkedDisabled = "停用目录是链接，已拒绝";

// Appends one entry per regular `*.md` file of `dir`, in the order the folder
// lists them; a missing or unreadable folder adds nothing. With a `project`,
// a file reached through a link out of it adds nothing either.
void scan_rule_dir(const std::filesystem::path& dir, bool enabled, std::vector<InjectedRuleEntry>& out,
                   const std::optional<std::filesystem::path>& project = {});

}  // namespace kovra::rules
