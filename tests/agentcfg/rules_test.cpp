/*
 * Covers rules from their text form to their files in a project: slugs, YAML quoting, front
 * matter, rendering, folder scans and the commands built on these. The first tests call the
 * functions directly with tables, while those on RuleCommands run named commands against a test
 * config and real folders. A rule goes from save_rule into the config, inject_rule renders it to a
 * file named by its slug, and disabling moves that file into the .disabled folder. Many command
 * tests plant links that lead out of the project and check that the files outside keep their
 * content.
 */
#include <gtest/gtest.h>

#include "agentcfg_env.hpp"
#include "lib/rules_commands.hpp"
#include "rules/rule_files.hpp"
#include "support/after_within_check.hpp"

namespace kovra::rules {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(RuleSlug, Table) {
  // A run of other characters, underscores included, becomes one hyphen, and hyphens at the ends
  // are dropped. Letters and digits of other scripts and the letter case are kept. As slashes,
  // backslashes, colons and dots are replaced as well, "../../etc" gives the plain file name etc.
  // A name with nothing left becomes "rule", so a slug is never empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Rule!", "My-Rule"},
      {"代码 风格", "代码-风格"},
      {"a__b--c", "a-b-c"},
      {"  Hello,  World", "Hello-World"},
      {"x.y/z", "x-y-z"},
      {"!!!", "rule"},
      {"", "rule"},
      {"Ünïcode café", "Ünïcode-café"},
      {"v2 ½ ٣", "v2-½-٣"},
      {"../../etc", "etc"},
      {"a\\b:c", "a-b-c"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;
}

TEST(RuleQuote, Table) {
  // A value is quoted only where YAML could read it differently: a colon or a # counts only next
  // to a space, so a:b stays plain while "a: b" does not. Inside quotes a backslash and a quote
  // are each escaped, which turns a\"b into "a\\\"b". Outer spaces are trimmed, not protected by
  // quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain words", "plain words"},
      {"a: b", "\"a: b\""},
      {"a:b", "a:b"},
      {"x #y", "\"x #y\""},
      {"*.ts", "\"*.ts\""},
      {"src/**", "\"src/**\""},
      {"-x", "\"-x\""},
      {"'q'", "\"'q'\""},
      {"", "\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"  padded  ", "padded"},
      {"{a}", "\"{a}\""},
      {"it's", "it's"},
      // A closing apostrophe would be lost on reading, so it is quoted.
      {"rock'", "\"rock'\""},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(yaml_quote(value), quoted) << value;
}

// The block is the text between the two --- lines; the other fields are the values expected from
// it, with globs joined by a comma and a space.
struct FrontMatterCase {
  std::string block;
  std::string trigger, description, globs;
};

TEST(RuleFrontMatter, KeyTable) {
  // Keys are case-sensitive and the last one wins, even when it is empty: a second "description:"
  // clears the first. List items need indentation, so "- a" at the start of a line is not taken.
  // An indented "trigger: manual" is not a key and does not end the list it stands in. For "a" and
  // "b" just the outermost pair of quotes is removed, which leaves a" and "b.
  const std::vector<FrontMatterCase> cases = {
      {"trigger: manual\n", "manual", "", ""},
      {"trigger:\n", "always_on", "", ""},
      {"Trigger: manual\n", "always_on", "", ""},
      {"description: a\ndescription:\n", "always_on", "", ""},
      {"globs: [\"*.ts\", '*.tsx']\n", "always_on", "", "*.ts, *.tsx"},
      {"globs:\n  - src/**\n  - \"*.md\"\n", "always_on", "", "src/**, *.md"},
      {"globs: a, b\nglobs:\n  - c\n", "always_on", "", "c"},
      {"globs:\n- a\n", "always_on", "", ""},
      {"globs:\n  trigger: manual\n  - x\n", "always_on", "", "x"},
      {"# comment\n\ndescription: 'single'\n", "always_on", "single", ""},
      {"description: \"say \\\"hi\\\" C:\\\\tmp\"\n", "always_on", "say \"hi\" C:\\tmp", ""},
      {"description: \"a\" and \"b\"\n", "always_on", "a\" and \"b", ""},
  };
  for (const auto& c : cases) {
    // The body is the same in each case, so a block whose end was misjudged shows up there.
    RuleFrontMatter fm = parse_front_matter("---\n" + c.block + "---\nbody");
    EXPECT_EQ(fm.trigger, c.trigger) << c.block;
    EXPECT_EQ(fm.description, c.description) << c.block;
    EXPECT_EQ(fm.globs, c.globs) << c.block;
    EXPECT_EQ(fm.body, "body") << c.block;
  }
}

TEST(RuleFrontMatter, BlockShapes) {
  // Without a closing line nothing counts as front matter: the values are the defaults and the
  // whole text is the body, so no content is lost.
  const RuleFrontMatter unclosed = parse_front_matter("---\ntrigger: manual\nbody");
  EXPECT_EQ(unclosed, (RuleFrontMatter{"always_on", "", "", "---\ntrigger: manual\nbody"}));
  // CRLF line ends are accepted. The empty lines after the closing line are dropped, but the first
  // text line keeps its indentation and its own line end.
  EXPECT_EQ(parse_front_matter("---\r\ntrigger: glob\r\n---\r\n\r\n\r\n  body\r\n"),
            (RuleFrontMatter{"glob", "", "", "  body\r\n"}));
  // The opening line must be the very first bytes, so a byte order mark before it makes the whole
  // file body, mark included.
  const std::string bom = "\xEF\xBB\xBF---\ntrigger: manual\n---\nx";
  EXPECT_EQ(parse_front_matter(bom).body, bom);
  EXPECT_EQ(parse_front_matter("no front matter").body, "no front matter");
}

// Builds an item for the render tests; categoryId and updatedAt keep their defaults.
app::RuleItem rule(std::string name, std::string trigger, std::string description, std::string globs,
                   std::string content) {
  app::RuleItem r;
  r.id = "id";
  r.name = std::move(name);
  r.trigger = std::move(trigger);
  r.description = std::move(description);
  r.globs = std::move(globs);
  r.content = std::move(content);
  return r;
}

TEST(RuleRender, SpecifiedExampleMatchesGoldenFile) {
  // The inject_rule test compares against the same golden file, which ties the command's output to
  // this direct rendering.
  EXPECT_EQ(render_rule_file(rule("TS style", "glob", "TypeScript style", "*.ts, src/**/*.tsx", "Use tabs.")),
            read_file(test::fixture_b("TS-style.md")));
}

TEST(RuleRender, Table) {
  struct Case {
    app::RuleItem rule;
    std::string text;
  };
  // An empty description is left out except for model_decision, where the name takes its place. An
  // unknown trigger falls back to always_on, a line break in a description becomes a space, and
  // globs holding only separators give no globs key. Content that brings its own front matter is
  // written as it is, trimmed, and the item's fields are ignored. "---not front matter" does not
  // qualify, since its first line is more than the three hyphens.
  const std::vector<Case> cases = {
      {rule("n", "model_decision", "", "", "c"), "---\ntrigger: model_decision\ndescription: n\n---\n\nc\n"},
      {rule("n", "sometimes", "", "a.md", " c "), "---\ntrigger: always_on\nglobs:\n  - a.md\n---\n\nc\n"},
      {rule("n", "glob", "", " , ", "c"), "---\ntrigger: glob\n---\n\nc\n"},
      {rule("n", " manual ", "line one\nline two", "", "c"),
       "---\ntrigger: manual\ndescription: line one line two\n---\n\nc\n"},
      {rule("n", "glob", "d", "x", "  ---\ntrigger: manual\n---\nown\n\n"), "---\ntrigger: manual\n---\nown\n"},
      {rule("n", "manual", "d", "", "---not front matter"),
       "---\ntrigger: manual\ndescription: d\n---\n\n---not front matter\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_rule_file(c.rule), c.text) << c.rule.content;
}

// Render, read back, render the values read: the file must not change, and
// the values must be the ones written.
TEST(RuleRender, SaveReadSaveIsAFixedPoint) {
  // These are the values where quoting and unquoting could disagree: quotes, backslashes, a colon
  // before a space and a leading #. None holds a comma, which would split it into two globs.
  const std::vector<std::string> texts = {
      "say \"hi\"", "C:\\tmp\\x", "a: b", "mixed \\\" and : and \\\\", "'q'", "rock'", "\"", "\\", "# not a comment",
  };
  for (const auto& text : texts) {
    app::RuleItem first = rule("n", "glob", text, text + "*", "body");
    const std::string file1 = render_rule_file(first);
    RuleFrontMatter fm = parse_front_matter(file1);
    EXPECT_EQ(fm.description, text) << file1;
    EXPECT_EQ(fm.globs, text + "*") << file1;
    // fm.body still ends with the newline that rendering added; rendering trims it and adds it
    // again, so the text does not grow with each save.
    app::RuleItem second = rule("n", fm.trigger, fm.description, fm.globs, fm.body);
    EXPECT_EQ(render_rule_file(second), file1) << text;
  }
}

TEST(RuleScan, ListsRegularMdFilesWithTheirFrontMatter) {
  test::TempDir dir;
  // Only the last .md is taken off, which makes the slug a.b and not a.
  write_file(dir / "a.b.md", "---\ntrigger: manual\ndescription: d\n---\nx");
  // The extension is matched with its case, so this file is not listed.
  write_file(dir / "upper.MD", "x");
  write_file(dir / "notes.txt", "x");
  // A file that is not UTF-8 is still listed, with default values, so it stays visible to the
  // user.
  write_file(dir / "bad.md", std::string("\xFF\xFE", 2));
  fs::create_directories(dir / ".disabled");
  // A directory is skipped even when its name ends in .md.
  fs::create_directories(dir / "folder.md");
  std::vector<InjectedRuleEntry> out;
  // The flag is copied into the entries as their enabled state. They are sorted below because the
  // scan gives no order to rely on.
  scan_rule_dir(dir.path(), true, out);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.slug < b.slug; });
  const std::vector<InjectedRuleEntry> want = {{"a.b", true, "manual", "d", ""}, {"bad", true, "always_on", "", ""}};
  EXPECT_EQ(out, want);
  // A missing folder is no error, and the entries gathered before stay in place.
  scan_rule_dir(dir / "missing", false, out);
  EXPECT_EQ(out.size(), 2u);
}

// --- commands ----------------------------------------------------------------

class RuleCommands : public test::AgentCfgEnv {
 protected:
  // Holds just the fields the tests need; save_rule must accept the item without trigger,
  // description, globs or categoryId and fill in defaults.
  json::Json item(std::string id, std::string name, std::string content) {
    return json::Json{{"id", id}, {"name", name}, {"content", content}};
  }
  // An unexpected success becomes a text that matches no expected error, so the comparison fails
  // with a clear message instead of reading an error that is not there.
  std::string error_of(std::string name, const json::Json& args) {
    auto r = call(std::move(name), args);
    return r ? "(succeeded)" : r.error();
  }
};

TEST_F(RuleCommands, SaveRuleReplacesInPlaceAndStampsTheTime) {
  ASSERT_TRUE(call("save_rule", {{"item", item("a", "A", "one")}}));
  ASSERT_TRUE(call("save_rule", {{"item", item("b", "B", "two")}}));
  // Reusing the id "a" must replace the first rule at its index instead of adding a third. The
  // sent updatedAt of 5 must not survive, and the unknown member must not make the call fail.
  json::Json again = item("a", "A2", "three");
  again["updatedAt"] = 5;
  again["extra"] = true;
  auto r = call("save_rule", {{"item", again}});
  ASSERT_TRUE(r) << r.error();
  const app::Config c = state->config_copy();
  ASSERT_EQ(c.rules.size(), 2u);
  EXPECT_EQ(c.rules[0].content, "three");
  EXPECT_EQ(c.rules[0].trigger, "always_on");
  EXPECT_FALSE(c.rules[0].categoryId);
  EXPECT_GT(c.rules[0].updatedAt, 1'600'000'000'000u);
  // The reply carries the updated config, so a caller sees the new name without asking again.
  EXPECT_EQ((*r)["rules"][0]["name"], "A2");
  // Reloading from disk shows that the change was saved and not only held in memory.
  EXPECT_EQ(app::load_config().rules, c.rules);
  // The content member is missing here, and the message names the argument it belongs to.
  EXPECT_TRUE(error_of("save_rule", {{"item", {{"id", "x"}, {"name", "n"}}}}).starts_with("invalid args `item`"));
}

TEST_F(RuleCommands, CategoriesStaySortedAndDeletingOneKeepsItsRules) {
  auto cat = [](std::string id, int order) { return json::Json{{"id", id}, {"name", id}, {"order", order}}; };
  for (auto [id, order] : {std::pair{"x", 2}, {"y", 1}, {"z", 2}, {"w", 1}})
    ASSERT_TRUE(call("save_rule_category", {{"category", cat(id, order)}}));
  // Moving x to order 0 puts it first. The rest must come out as y(1), w(1), z(2): categories of
  // equal order stay as they were saved, y before w.
  ASSERT_TRUE(call("save_rule_category", {{"category", cat("x", 0)}}));
  std::vector<std::string> ids;
  for (const auto& k : state->config_copy().ruleCategories) ids.push_back(k.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "y", "w", "z"}));
  // This order is one above the largest signed 32-bit value, and it must be refused instead of
  // wrapping to a negative number.
  EXPECT_FALSE(call("save_rule_category", {{"category", {{"id", "b"}, {"name", "b"}, {"order", 2147483648LL}}}}));

  json::Json r = item("r", "R", "c");
  r["categoryId"] = "y";
  ASSERT_TRUE(call("save_rule", {{"item", r}}));
  // Deleting the category clears categoryId on its rule, so no rule points to a category that is
  // gone.
  ASSERT_TRUE(call("delete_rule_category", {{"id", "y"}}));
  const app::Config c = state->config_copy();
  ASSERT_EQ(c.rules.size(), 1u);
  EXPECT_FALSE(c.rules[0].categoryId);
  EXPECT_EQ(c.ruleCategories.size(), 3u);
  // Deleting an unknown id succeeds and changes nothing.
  ASSERT_TRUE(call("delete_rule", {{"id", "nothing"}}));
  EXPECT_EQ(state->config_copy().rules.size(), 1u);
}

TEST_F(RuleCommands, InjectWritesTheRenderedFileAndReplacesTheDisabledCopy) {
  const fs::path project = add_project("p");
  json::Json r = item("r1", "TS style", "Use tabs.");
  r["trigger"] = "glob";
  r["description"] = "TypeScript style";
  r["globs"] = "*.ts, src/**/*.tsx";
  ASSERT_TRUE(call("save_rule", {{"item", r}}));
  // A stale disabled copy under the same slug; if injecting left it there, the rule would exist in
  // both states at once.
  write_file(disabled_dir(project) / "TS-style.md", "old");

  auto slug = call("inject_rule", {{"projectPath", project.string()}, {"ruleId", "r1"}});
  ASSERT_TRUE(slug) << slug.error();
  // The command replies with the slug, which the read, switch and remove commands take to find the
  // file.
  EXPECT_EQ(*slug, "TS-style");
  EXPECT_EQ(read_file(rules_dir(project) / "TS-style.md"), read_file(test::fixture_b("TS-style.md")));
  EXPECT_FALSE(fs::exists(disabled_dir(project) / "TS-style.md"));
  EXPECT_EQ(error_of("inject_rule", {{"projectPath", project.string()}, {"ruleId", "none"}}), "规则不存在");

  auto body = call("read_injected_rule", {{"projectPath", project.string()}, {"slug", "TS-style"}});
  ASSERT_TRUE(body);
  // Reading drops the front matter and trims the text, so the final newline in the file does not
  // appear.
  EXPECT_EQ(*body, "Use tabs.");
}

TEST_F(RuleCommands, ListEnableDisableAndRemove) {
  const fs::path project = add_project("p");
  const std::string p = project.string();
  // The project has no rules folder yet, and that lists as empty, not as an error.
  EXPECT_EQ(*call("list_injected_rules", {{"projectPath", p}}), json::Json::array());
  write_file(rules_dir(project) / "b.md", "---\ntrigger: manual\n---\nB");
  write_file(rules_dir(project) / "both.md", "enabled");
  write_file(disabled_dir(project) / "both.md", "disabled");
  write_file(disabled_dir(project) / "A.md", "---\ndescription: off\n---\n\n  A body  \n");

  auto listed = call("list_injected_rules", {{"projectPath", p}});
  ASSERT_TRUE(listed);
  // The result is sorted by slug over both folders. "both" exists in each but appears once, as
  // enabled, so the enabled file hides the disabled one.
  EXPECT_EQ(json::dump_compact(*listed),
            R"([{"slug":"A","enabled":false,"trigger":"always_on","description":"off","globs":""},)"
            R"({"slug":"b","enabled":true,"trigger":"manual","description":"","globs":""},)"
            R"({"slug":"both","enabled":true,"trigger":"always_on","description":"","globs":""}])");
  EXPECT_EQ(*call("read_injected_rule", {{"projectPath", p}, {"slug", "A"}}), "A body");
  EXPECT_EQ(*call("read_injected_rule", {{"projectPath", p}, {"slug", "none"}}), "");

  // With two copies present, enabling moves the disabled file over the enabled one, so the text
  // "disabled" is what remains.
  ASSERT_TRUE(call("set_rule_enabled", {{"projectPath", p}, {"slug", "both"}, {"enabled", true}}));
  EXPECT_EQ(read_file(rules_dir(project) / "both.md"), "disabled");
  EXPECT_FALSE(fs::exists(disabled_dir(project) / "both.md"));
  ASSERT_TRUE(call("set_rule_enabled", {{"projectPath", p}, {"slug", "b"}, {"enabled", false}}));
  // The second call finds the rule already disabled; it must succeed and leave the moved file
  // alone. The repeated removal below follows the same rule.
  ASSERT_TRUE(call("set_rule_enabled", {{"projectPath", p}, {"slug", "b"}, {"enabled", false}}));
  EXPECT_EQ(read_file(disabled_dir(project) / "b.md"), "---\ntrigger: manual\n---\nB");
  ASSERT_TRUE(call("remove_injected_rule", {{"projectPath", p}, {"slug", "b"}}));
  ASSERT_TRUE(call("remove_injected_rule", {{"projectPath", p}, {"slug", "b"}}));
  EXPECT_FALSE(fs::exists(disabled_dir(project) / "b.md"));
}

// A cloned repository whose rules/.disabled is a link (here to the folder
// holding the clone): no command deletes, replaces or takes away a file of
// that folder through it.
TEST_F(RuleCommands, ALinkedDisabledFolderIsNeverWrittenThrough) {
  const fs::path project = add_project("clone");
  const std::string p = project.string();
  ASSERT_TRUE(call("save_rule", {{"item", item("n", "notes", "c")}}));
  write_file(rules_dir(project) / "notes.md", "from the clone");
  write_file(rules_dir(project) / "todo.md", "from the clone");
  write_file(root / "notes.md", "the user's notes");
  write_file(root / "todo.md", "the user's list");
  write_file(root / "plans.md", "the user's plans");
  // The target is resolved from the folder that holds the link, .agents/rules, so three steps up
  // lead past .agents and the project to root. The assertion below confirms this, as the checks
  // would prove nothing with a dangling link.
  fs::create_directory_symlink("../../..", disabled_dir(project));
  ASSERT_EQ(read_file(disabled_dir(project) / "notes.md"), "the user's notes");

  const std::string refused = "停用目录是链接，已拒绝";
  EXPECT_EQ(error_of("set_rule_enabled", {{"projectPath", p}, {"slug", "todo"}, {"enabled", false}}), refused);
  EXPECT_EQ(error_of("set_rule_enabled", {{"projectPath", p}, {"slug", "plans"}, {"enabled", true}}), refused);
  EXPECT_EQ(read_file(rules_dir(project) / "todo.md"), "from the clone");
  EXPECT_FALSE(fs::exists(rules_dir(project) / "plans.md"));

  // Removing still succeeds for the project's own file; only the copy behind the link is left
  // alone.
  ASSERT_TRUE(call("remove_injected_rule", {{"projectPath", p}, {"slug", "todo"}}));
  EXPECT_FALSE(fs::exists(rules_dir(project) / "todo.md"));
  // Injecting normally deletes the disabled copy of the same slug, which here would be the user's
  // notes.md.
  ASSERT_TRUE(call("inject_rule", {{"projectPath", p}, {"ruleId", "n"}}));
  EXPECT_EQ(read_file(root / "notes.md"), "the user's notes");
  EXPECT_EQ(read_file(root / "todo.md"), "the user's list");
  EXPECT_EQ(read_file(root / "plans.md"), "the user's plans");
}

TEST_F(RuleCommands, AgentsMdReadAndWrite) {
  const fs::path project = add_project("p");
  const std::string p = project.string();
  // A missing AGENTS.md reads as empty text, not as an error.
  EXPECT_EQ(*call("read_agentsmd", {{"projectPath", p}}), "");
  ASSERT_TRUE(call("write_agentsmd", {{"projectPath", p}, {"content", "# 说明\n"}}));
  EXPECT_EQ(read_file(project / "AGENTS.md"), "# 说明\n");
  EXPECT_EQ(*call("read_agentsmd", {{"projectPath", p}}), "# 说明\n");
  // A trailing slash must not stop the path from matching the registered project. Empty content is
  // written as an empty file; it does not delete AGENTS.md.
  ASSERT_TRUE(call("write_agentsmd", {{"projectPath", p + "/"}, {"content", ""}}));
  EXPECT_EQ(read_file(project / "AGENTS.md"), "");

  // A file that reads as empty because it is not UTF-8 is never written over.
  const std::string gbk = "# \xCB\xB5\xC3\xF7\n";
  write_file(project / "AGENTS.md", gbk);
  EXPECT_EQ(*call("read_agentsmd", {{"projectPath", p}}), "");
  // The read above showed nothing, so an editor would offer an empty page; the write has to look
  // at the bytes again and refuse, or the text would be lost.
  EXPECT_EQ(error_of("write_agentsmd", {{"projectPath", p}, {"content", "new"}}),
            "读取 AGENTS.md 失败（为保护已有内容已中止）: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(project / "AGENTS.md"), gbk);
  EXPECT_EQ(*call("rule_slug", {{"name", "!!!"}}), "rule");

  // Such a file out of the project, reached through a link, shows as empty
  // too; saving replaces the link and leaves that file as it was.
  write_file(root / "private" / "AGENTS.md", gbk);
  fs::remove(project / "AGENTS.md");
  fs::create_symlink(root / "private" / "AGENTS.md", project / "AGENTS.md");
  EXPECT_EQ(*call("read_agentsmd", {{"projectPath", p}}), "");
  // The same bytes blocked the write while the file lay in the project. Here it succeeds, because
  // the target outside is not what gets replaced.
  ASSERT_TRUE(call("write_agentsmd", {{"projectPath", p}, {"content", "new"}}));
  EXPECT_FALSE(fs::is_symlink(project / "AGENTS.md"));
  EXPECT_EQ(read_file(project / "AGENTS.md"), "new");
  EXPECT_EQ(read_file(root / "private" / "AGENTS.md"), gbk);
}

// A cloned project's links are written through only while they stay in the
// project: one to a file outside becomes a plain file and the outside file
// keeps what it held.
TEST_F(RuleCommands, ProjectFilesFollowOnlyLinksThatStayInTheProject) {
  const fs::path project = add_project("p");
  const std::string p = project.string();
  // The name gives the slug keys, so injecting this rule aims at the keys.md link made below.
  ASSERT_TRUE(call("save_rule", {{"item", item("r", "keys", "c")}}));
  write_file(root / "authorized_keys", "ssh-ed25519 mine");
  write_file(root / "bashrc", "export A=1");
  write_file(project / "docs" / "AGENTS.md", "old");
  fs::create_directories(rules_dir(project));
  fs::create_symlink(root / "authorized_keys", rules_dir(project) / "keys.md");
  fs::create_symlink("../bashrc", project / "AGENTS.md");

  ASSERT_TRUE(call("inject_rule", {{"projectPath", p}, {"ruleId", "r"}}));
  ASSERT_TRUE(call("write_agentsmd", {{"projectPath", p}, {"content", "# 说明\n"}}));
  EXPECT_EQ(read_file(root / "authorized_keys"), "ssh-ed25519 mine");
  EXPECT_EQ(read_file(root / "bashrc"), "export A=1");
  EXPECT_FALSE(fs::is_symlink(rules_dir(project) / "keys.md"));
  // Reading works again because keys.md is now a plain file with the rendered rule.
  EXPECT_EQ(*call("read_injected_rule", {{"projectPath", p}, {"slug", "keys"}}), "c");
  EXPECT_FALSE(fs::is_symlink(project / "AGENTS.md"));
  EXPECT_EQ(read_file(project / "AGENTS.md"), "# 说明\n");

  // The second half covers the allowed case: the link leads to docs inside the project, so the
  // link must remain and its target receive the text.
  fs::remove(project / "AGENTS.md");
  fs::create_symlink("docs/AGENTS.md", project / "AGENTS.md");
  ASSERT_TRUE(call("write_agentsmd", {{"projectPath", p}, {"content", "inside"}}));
  EXPECT_TRUE(fs::is_symlink(project / "AGENTS.md"));
  EXPECT_EQ(read_file(project / "docs" / "AGENTS.md"), "inside");
}

// What the window shows of a cloned project's rule or AGENTS.md never comes
// through a link out of the project (the user's keys): such a file reads as a
// missing one; a link that stays inside is read.
TEST_F(RuleCommands, ReadingShowsNothingReachedThroughALinkOutOfTheProject) {
  // The same secret text is placed under the different names that the links below resolve to, such
  // as private/rules/keys.md for a linked .agents folder. Each refused case therefore has a real
  // file it could show, and an empty reply is not just a missing file.
  write_file(root / "private" / "authorized_keys", "---\ndescription: k\n---\nssh-ed25519 mine");
  write_file(root / "private" / "AGENTS.md", "ssh-ed25519 mine");
  write_file(root / "private" / "keys.md", "ssh-ed25519 mine");
  write_file(root / "private" / "rules" / "keys.md", "ssh-ed25519 mine");
  const struct {
    std::string name;
    std::string linked;  // below the project
    std::string link_to;
    std::string command;
    std::string shown;
  } cases[] = {
      {"rule file out", ".agents/rules/keys.md", (root / "private" / "authorized_keys").string(), "read_injected_rule",
       ""},
      {"disabled rule file out", ".agents/rules/.disabled/keys.md", "../../../../private/authorized_keys",
       "read_injected_rule", ""},
      {"rules folder out", ".agents/rules", (root / "private").string(), "read_injected_rule", ""},
      {"AGENTS.md out", "AGENTS.md", "../private/AGENTS.md", "read_agentsmd", ""},
      {"project folder out", ".agents", (root / "private").string(), "read_injected_rule", ""},
      {"rule file inside", ".agents/rules/keys.md", "../../docs/keys.md", "read_injected_rule", "inside"},
      {"AGENTS.md inside", "AGENTS.md", "docs/keys.md", "read_agentsmd", "---\ndescription: d\n---\ninside"},
  };
  // Gives each case a project of its own, so no link or file carries over.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = add_project("clone-" + std::to_string(n++));
    write_file(project / "docs" / "keys.md", "---\ndescription: d\n---\ninside");
    // Only the parent folders are made, because the link itself must be able to take its place.
    fs::create_directories((project / c.linked).parent_path());
    fs::create_symlink(c.link_to, project / c.linked);
    json::Json args = {{"projectPath", project.string()}};
    if (c.command == "read_injected_rule") args["slug"] = "keys";
    // The reply is compared in JSON form, so a refused read is exactly "ok" followed by two
    // quotes. In the inside cases the same docs/keys.md comes back without its front matter as a
    // rule, but whole as AGENTS.md.
    EXPECT_EQ(answer(c.command, args), "ok " + json::dump_compact(c.shown));
  }
}

// A cloned project's rule file reached through a link out of it (the file,
// the rules folder, the disabled folder) is left out of the listing, with
// the front matter it holds; one linked inside the project is listed.
TEST_F(RuleCommands, ListingLeavesOutRulesReachedThroughALinkOutOfTheProject) {
  // The private text sits in the description, the part that a listing returns.
  write_file(root / "private" / "keys.md", "---\ndescription: ssh-ed25519 mine\n---\n");
  const struct {
    std::string name;
    std::string linked;  // below the project
    std::string link_to;
    std::vector<std::string> listed;
  } cases[] = {
      {"rule file out", ".agents/rules/keys.md", (root / "private" / "keys.md").string(), {}},
      {"rules folder out", ".agents/rules", (root / "private").string(), {}},
      {"disabled folder out", ".agents/rules/.disabled", (root / "private").string(), {}},
      {"rule file inside", ".agents/rules/keys.md", "../../docs/keys.md", {"keys: inside"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = add_project("clone-" + std::to_string(n++));
    write_file(project / "docs" / "keys.md", "---\ndescription: inside\n---\n");
    fs::create_directories((project / c.linked).parent_path());
    fs::create_symlink(c.link_to, project / c.linked);
    std::vector<std::string> listed;
    const auto reply = call("list_injected_rules", {{"projectPath", project.string()}});
    ASSERT_TRUE(reply) << reply.error();
    for (const auto& e : *reply)
      listed.push_back(e["slug"].get<std::string>() + ": " + e["description"].get<std::string>());
    EXPECT_EQ(listed, c.listed);
  }
}

// A project whose .agents folder is a link out of it: injecting a rule fails
// and makes no folder where the link leads.
TEST_F(RuleCommands, InjectingThroughALinkedAgentsFolderMakesNothingOutside) {
  const fs::path project = add_project("p");
  ASSERT_TRUE(call("save_rule", {{"item", item("r", "R", "c")}}));
  // The folder starts empty, so even a rules folder created before the refusal would be noticed at
  // the end.
  fs::create_directories(root / "outside");
  fs::create_directory_symlink(root / "outside", project / ".agents");
  const std::string error = error_of("inject_rule", {{"projectPath", project.string()}, {"ruleId", "r"}});
  // The refused path follows this prefix, so only the start is compared.
  EXPECT_TRUE(error.starts_with("路径超出允许的目录: ")) << error;
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

// The same project, or one whose rules folder is such a link: switching a
// rule on or off moves no file where the link leads.
TEST_F(RuleCommands, SwitchingThroughALinkedAgentsFolderMovesNothingOutside) {
  for (const std::string linked : {".agents", ".agents/rules"}) {
    // The two lengths, 7 and 13, serve as distinct suffixes for the folder names.
    const fs::path project = add_project("switch-" + std::to_string(linked.size()));
    const fs::path outside = root / ("elsewhere-" + std::to_string(linked.size()));
    // Where the rules lie depends on which level is linked: a linked .agents needs a rules folder
    // below the target, while a linked rules folder is the target itself.
    const fs::path rules = linked == ".agents" ? outside / "rules" : outside;
    write_file(rules / "on.md", "the user's rule");
    write_file(rules / ".disabled" / "off.md", "the user's other rule");
    fs::create_directories((project / linked).parent_path());
    fs::create_directory_symlink(outside, project / linked);
    // One rule is switched off and the other on, so moves in both directions are tried.
    for (const auto& [slug, enabled] : {std::pair{"on", false}, std::pair{"off", true}}) {
      const std::string error =
          error_of("set_rule_enabled", {{"projectPath", project.string()}, {"slug", slug}, {"enabled", enabled}});
      EXPECT_TRUE(error.starts_with("路径超出允许的目录: ")) << linked << " " << slug << ": " << error;
    }
    EXPECT_EQ(read_file(rules / "on.md"), "the user's rule");
    EXPECT_EQ(read_file(rules / ".disabled" / "off.md"), "the user's other rule");
    // Besides the originals, the places the files would have moved to are checked, as a copy left
    // behind would also be a write outside.
    EXPECT_FALSE(fs::exists(rules / ".disabled" / "on.md"));
    EXPECT_FALSE(fs::exists(rules / "off.md"));
  }
}

// The same projects: removing a rule, enabled or disabled, deletes no file
// where the link leads and names the file it refused.
TEST_F(RuleCommands, RemovingThroughALinkedAgentsFolderDeletesNothingOutside) {
  int n = 0;
  for (const std::string linked : {".agents", ".agents/rules"}) {
    // Each round creates only one of the two files, so the refusal must name that one. With two
    // levels of link this makes four projects.
    for (const std::string file : {"gone.md", ".disabled/gone.md"}) {
      const std::string id = std::to_string(n++);
      const fs::path project = add_project("remove-" + id);
      const fs::path outside = root / ("elsewhere-" + id);
      const fs::path rules = linked == ".agents" ? outside / "rules" : outside;
      write_file(rules / file, "the user's rule");
      fs::create_directories((project / linked).parent_path());
      fs::create_directory_symlink(outside, project / linked);
      // The message gives the path as seen from the project, not the place the link leads to.
      EXPECT_EQ(error_of("remove_injected_rule", {{"projectPath", project.string()}, {"slug", "gone"}}),
                "路径超出允许的目录: " + (rules_dir(project) / file).string())
          << linked << " " << file;
      EXPECT_EQ(read_file(rules / file), "the user's rule") << linked << " " << file;
    }
  }
}

// The rules folder swapped for a link out of the project after the check:
// switching a rule on or off, or removing it, renames and removes nothing
// where the link leads and names the file it refused.
TEST_F(RuleCommands, AFolderSwappedForALinkAfterTheCheckLeadsNothingOut) {
  struct Case {
    std::string command;
    json::Json args;
    std::string refused;  // below the rules folder
  };
  const std::vector<Case> cases = {
      {"set_rule_enabled", {{"slug", "on"}, {"enabled", false}}, "on.md"},
      {"set_rule_enabled", {{"slug", "off"}, {"enabled", true}}, ".disabled/off.md"},
      {"remove_injected_rule", {{"slug", "on"}}, "on.md"},
      {"remove_injected_rule", {{"slug", "off"}}, ".disabled/off.md"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::to_string(n++);
    const fs::path project = add_project("swapped-" + id);
    const fs::path outside = root / ("elsewhere-" + id);
    // The same files exist on both sides: those in the project let the check pass, and those
    // outside are what a rename or delete by path would hit after the swap.
    for (const fs::path& base : {rules_dir(project), outside}) {
      write_file(base / "on.md", "the user's rule");
      write_file(base / ".disabled" / "off.md", "the user's other rule");
    }
    // The callback replaces the real rules folder with the link between the check and the file
    // operation. The object lives to the end of the round, so it must be created before the
    // command is called.
    test::AfterCheck swap([&] {
      fs::remove_all(rules_dir(project));
      fs::create_directory_symlink(outside, rules_dir(project));
    });
    // The table entries are const and the project differs per round, so the path is added to a
    // copy.
    json::Json args = c.args;
    args["projectPath"] = project.string();
    EXPECT_EQ(error_of(c.command, args), "路径超出允许的目录: " + (rules_dir(project) / c.refused).string())
        << c.command << " " << c.refused;
    EXPECT_EQ(read_file(outside / "on.md"), "the user's rule") << c.command << " " << c.refused;
    EXPECT_EQ(read_file(outside / ".disabled" / "off.md"), "the user's other rule") << c.command << " " << c.refused;
    EXPECT_FALSE(fs::exists(outside / ".disabled" / "on.md"));
    EXPECT_FALSE(fs::exists(outside / "off.md"));
  }
}

// Writes reach only registered projects, and a slug never leaves the rules folders.
TEST_F(RuleCommands, WritesOutsideRegisteredProjectsAndPathSlugsAreRefused) {
  const fs::path registered = add_project("p");
  ASSERT_TRUE(call("save_rule", {{"item", item("r", "R", "c")}}));
  const fs::path stranger = root / "stranger";
  fs::create_directories(stranger);
  const std::string s = stranger.string();
  const std::string refused = "目标项目不在已配置项目列表中，已拒绝";
  EXPECT_EQ(error_of("inject_rule", {{"projectPath", s}, {"ruleId", "r"}}), refused);
  EXPECT_EQ(error_of("write_agentsmd", {{"projectPath", s}, {"content", "x"}}), refused);
  // The unregistered project holds a real rule, so the refusals below cannot be explained by a
  // missing file.
  write_file(rules_dir(stranger) / "x.md", "x");
  EXPECT_EQ(error_of("set_rule_enabled", {{"projectPath", s}, {"slug", "x"}, {"enabled", false}}), refused);
  EXPECT_EQ(error_of("remove_injected_rule", {{"projectPath", s}, {"slug", "x"}}), refused);
  // An empty path is refused like any unregistered one.
  EXPECT_EQ(error_of("write_agentsmd", {{"projectPath", ""}, {"content", "x"}}), refused);
  EXPECT_FALSE(fs::exists(stranger / "AGENTS.md"));
  EXPECT_TRUE(fs::exists(rules_dir(stranger) / "x.md"));
  EXPECT_FALSE(fs::exists(rules_dir(stranger) / "R.md"));

  write_file(registered / "outside.md", "keep");
  // From .agents/rules the first slug would reach the outside.md written above. The backslash and
  // drive forms are refused as well, whatever the platform treats as a separator.
  for (const std::string slug : {"../../outside", "..\\x", "c:x"}) {
    for (const std::string name : {"set_rule_enabled", "remove_injected_rule", "read_injected_rule"}) {
      // One set of arguments serves the three commands; those that do not use enabled must still
      // get as far as the slug check.
      json::Json args = {{"projectPath", registered.string()}, {"slug", slug}, {"enabled", false}};
      EXPECT_TRUE(error_of(name, args).starts_with("规则标识无效")) << name << " " << slug;
    }
  }
  EXPECT_EQ(read_file(registered / "outside.md"), "keep");
}

}  // namespace
}  // namespace kovra::rules
