/*
 * Exercises a store of skills, where a skill is a folder holding SKILL.md and is switched off by
 * sitting below `.disabled` in the same root. The two front matter tables run on plain strings;
 * the other disk tests lay out real folders below `root` or `home_dir`, act, then compare exact
 * text, replies and folder trees. Operations are reached either directly, as with `save_skill`, or
 * as named commands whose outcome `answer` flattens to "ok ..." or "error ...". Tests about links
 * record the tree the link leads to before acting and expect the same tree afterwards. Expected
 * messages are matched literally, so rewording one in the skills code breaks tests here.
 */
#include "skills/skills.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "agentcfg_env.hpp"
#include "skills/skill_import.hpp"
#include "support/after_within_check.hpp"

namespace kovra::skills {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Turns both outcomes into text, so one EXPECT_EQ covers them: an unexpected success shows up as
// "(succeeded)" in the mismatch, and `error()` is read just when the result has failed.
std::string error_of(const auto& r) { return r ? "(succeeded)" : r.error(); }

// Every entry below `dir`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // Default options do not descend into folder links, so what lies behind a link is not counted
  // and a link to a parent cannot loop the walk. The constructor throws when `dir` does not exist,
  // so callers create it first.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    // The link test has to come first: `is_directory` follows links, so a link to a folder would
    // otherwise be recorded as a real folder with "/". Links get "@" instead.
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

// An existing folder is no error and its other files stay, so a test can call this again to lay
// new SKILL.md text into a skill it already has.
void make_skill(const fs::path& dir, const std::string& md) {
  fs::create_directories(dir);
  write_file(dir / "SKILL.md", md);
}

// The two long names sit on either side of the limit: 64 bytes pass, 65 fail. A doubled hyphen
// inside a name is accepted, while one at either end is not, which also rules out "-" alone.
TEST(SkillNames, KebabCaseOfOneTo64Bytes) {
  for (std::string ok : std::vector<std::string>{"a", "my-skill-2", "a--b", "0", std::string(64, 'x')})
    EXPECT_TRUE(validate_name(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-a", "a-", "My-Skill", "my_skill", "my.skill", "my skill", "café", "-",
                          std::string(65, 'x')}) {
    auto r = validate_name(bad);
    // Must stop the test on an unexpected success, because the next check reads `error()`, which
    // needs a failed result.
    ASSERT_FALSE(r) << bad;
    // Length, character and hyphen failures share one message, so it does not tell the user which
    // rule was broken.
    EXPECT_EQ(r.error(), "Skill 名称必须为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾");
  }
}

// Pins a line-based reader, not a YAML parser. Without a closed front matter block the whole text,
// trimmed, is the body. A key counts when it starts its line in lower case, and its value begins
// after the first colon, so `a:b: c` survives whole. Block markers are not interpreted:
// `description: >` yields ">" and the folded line below it is ignored.
TEST(SkillFrontMatterReading, Table) {
  struct Case {
    std::string text;
    std::string description;
    // Empty means no usable name was found, which is different from an empty string; importing
    // then falls back on the folder's name.
    std::optional<std::string> name;
    std::string body;
  };
  // In the CRLF row the blank lines after the closing fence go, yet the indent of the first text
  // line stays, giving "  body\r\nmore". An empty value neither sets nor clears a key: `name:`,
  // `name: n`, `name: ` gives "n". Fences may carry spaces around them, and nested outer quotes
  // are peeled, so `""'both'""` gives "both".
  const std::vector<Case> cases = {
      {"  just text \n", "", std::nullopt, "just text"},
      {"---\nname: x\ndescription: d\n", "", std::nullopt, "---\nname: x\ndescription: d"},  // never closed
      {"---\r\nname: a-b\r\ndescription: 'single'\r\n---\r\n\r\n\r\n  body\r\nmore\r\n", "single", "a-b",
       "  body\r\nmore"},
      {"---\nname: a\ndescription: >\n  folded line\n---\nB", ">", "a", "B"},
      {"---\nname:\nname: n\nname: \ndescription: first\ndescription:\n---\n", "", "n", ""},
      {"---\n  description: indented\nDescription: case\nother: x\nno colon\n---\nbody", "", std::nullopt, "body"},
      {"--- \ndescription: \"\"'both'\"\" \n ---\nb", "both", std::nullopt, "b"},
      {"---\ndescription: a:b: c\n---\n", "a:b: c", std::nullopt, ""},
      // Quoted as the writer quotes: the escapes are undone.
      {"---\ndescription: \"say \\\"hi\\\" in C:\\\\tmp\"\n---\n", "say \"hi\" in C:\\tmp", std::nullopt, ""},
      // Not written by the quoting rule: backslashes stay.
      {"---\ndescription: C:\\new\\dir\n---\n", "C:\\new\\dir", std::nullopt, ""},
      {"---\ndescription: \"C:\\new\"\n---\n", "C:\\new", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SkillFrontMatter fm = parse_skill_md(c.text);
    EXPECT_EQ(fm.description, c.description) << c.text;
    EXPECT_EQ(fm.name, c.name) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

// A value is quoted when the plain form would be read differently: a colon followed by a space, a
// `#` after a space or at the start, a leading dash, or a quote character. `10:30` has no space
// after its colon and stays plain.
TEST(SkillFrontMatterQuoting, Table) {
  // A backslash alone does not cause quoting, but once a value is quoted its backslashes are
  // doubled: `C:\path` stays as it is, while `back\slash: x` becomes `"back\\slash: x"`. The
  // reader depends on this same rule to decide whether to undo escapes. The trailing apostrophe in
  // `the users'` needs quoting because the reader strips outer quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A plain sentence.", "A plain sentence."},
      {"  \t ", ""},
      {"at 10:30 [x] *y*", "at 10:30 [x] *y*"},
      {"key: value", "\"key: value\""},
      {"a #tag", "\"a #tag\""},
      {"#first", "\"#first\""},
      {"- item", "\"- item\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash: x", "\"back\\\\slash: x\""},
      {"C:\\path", "C:\\path"},
      {"the users'", "\"the users'\""},
      {"'quoted'", "\"'quoted'\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(yaml_quote(in), out) << in;
}

// Adds the global skills root to the shared fixture, which supplies `root`, `home_dir`,
// `add_project`, `answer` and `call`.
class Skills : public test::AgentCfgA {
 protected:
  // Builds the path without creating the folder; RefusalsBeforeAnythingChanges relies on that when
  // it checks that the root does not exist.
  fs::path global() const { return home_dir / ".gemini" / "config" / "skills"; }
};

TEST_F(Skills, SavedFileMatchesGoldenFiles) {
  // The name is trimmed before it is used as a folder, so " review-pr " has to land in
  // `review-pr`.
  auto path = save_skill("global", std::nullopt, " review-pr ", "  审查 \"PR\": 路径 C:\\src \n", "\n步骤一\n步骤二\n\n");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (global() / "review-pr" / "SKILL.md").string());
  EXPECT_EQ(read_file(*path), read_file(test::fixture_a("skill_quoted.md")));

  // A description over two lines and a blank body are both accepted; the golden file fixes what
  // gets written for them.
  ASSERT_TRUE(save_skill("global", std::nullopt, "empty-body", "第一行\n第二行", "  \n "));
  EXPECT_EQ(read_file(global() / "empty-body" / "SKILL.md"), read_file(test::fixture_a("skill_placeholder.md")));
}

// A description reads back as written, and saving what was read writes the same file.
TEST_F(Skills, SaveReadSaveIsAFixedPoint) {
  // These combine the characters that quoting and escaping treat specially, including a lone
  // quote, a lone backslash and a value that ends in a backslash, which inside quotes would
  // swallow the closing quote if it were not doubled. For instance `say "hi"` is stored as `"say
  // \"hi\""` and has to come back without the escapes.
  const std::vector<std::string> descriptions = {
      "say \"hi\"",       "C:\\path\\to",   "key: value",        "\"",           "\\",
      "ends with \\",     "\\\"mixed\\\": \"x\" \\\\", "the users'", "'single'", "# heading",
      "- dash: \"q\"",    "多字节 \"引号\": 反斜杠\\",
  };
  for (const std::string& d : descriptions) {
    // The same name is reused for the whole list, so from the second round on this overwrites a
    // file holding the previous description, and nothing of it may remain.
    auto path = save_skill("global", std::nullopt, "rt", d, "body with \"quotes\" and \\ and: colon");
    ASSERT_TRUE(path) << path.error();
    // Copied now because the second save below writes to the same path.
    const std::string first = read_file(*path);
    SkillFrontMatter fm = parse_skill_md(first);
    EXPECT_EQ(fm.description, d) << first;
    EXPECT_EQ(fm.name, "rt");
    // The reader drops the blank line after the fence and the final newline, and the writer puts
    // them back. If one side changed alone, the body would grow or shrink with repeated edits.
    ASSERT_TRUE(save_skill("global", std::nullopt, "rt", fm.description, fm.body));
    EXPECT_EQ(read_file(*path), first) << d;
  }
}

// An edit rewrites name, description and body; every other front matter
// line (keys, their nested lines, comments) stays, in order.
TEST_F(Skills, EditKeepsOtherFrontMatter) {
  // The old `description` is a block whose two indented lines belong to it and must go with it,
  // while the indented lines below `allowed-tools` and `metadata` stay with their keys. The CRLF
  // endings show that kept lines are rewritten with LF.
  make_skill(global() / "s",
             "---\r\n# owner: team\r\nlicense: MIT\r\nname: old-name\r\nallowed-tools:\r\n  - Read\r\n  - Bash\r\n"
             "description: |\r\n  old text\r\n  more\r\nmetadata:\r\n  version: \"2\"\r\n---\r\nold body\r\n");
  // The command replies with the written path as a JSON string, hence the quotes inside the
  // expected text.
  EXPECT_EQ(answer("skills_save", {{"scope", "global"}, {"name", "s"}, {"description", "新描述"}, {"body", "新正文"}}),
            "ok \"" + (global() / "s" / "SKILL.md").string() + "\"");
  // The new name and description move to the top whatever their old places were; the kept lines
  // follow in their old order. The name is that of the folder, "s", not "old-name".
  const std::string expected =
      "---\nname: s\ndescription: 新描述\n# owner: team\nlicense: MIT\nallowed-tools:\n  - Read\n  - Bash\n"
      "metadata:\n  version: \"2\"\n---\n\n新正文\n";
  EXPECT_EQ(read_file(global() / "s" / "SKILL.md"), expected);
  // Saving the same values again must not add a second name or description, nor shift the kept
  // lines.
  ASSERT_TRUE(save_skill("global", std::nullopt, "s", "新描述", "新正文"));
  EXPECT_EQ(read_file(global() / "s" / "SKILL.md"), expected);

  // A file that is not UTF-8 is still replaced.
  make_skill(global() / "s", "---\nname: s\nlicense: \xff\n---\n");
  // The byte 0xFF cannot occur in UTF-8, so the old lines cannot be carried over: the save goes
  // through and the `license` line is lost with the rest.
  ASSERT_TRUE(save_skill("global", std::nullopt, "s", "d", "b"));
  EXPECT_EQ(read_file(global() / "s" / "SKILL.md"), "---\nname: s\ndescription: d\n---\n\nb\n");
}

TEST_F(Skills, ListingOfBothScopes) {
  // Left unregistered on purpose: listing works for a project that is not in the configured list,
  // while changes need it there, as ChangesNeedARegisteredProject shows.
  const fs::path proj = root / "unregistered";
  const fs::path proot = proj / ".agents" / "skills";
  make_skill(global() / "zeta", "---\ndescription: z\n---\nZ");
  // The folder name is what the listing reports; `name: other` in the front matter does not
  // replace it.
  make_skill(global() / "alpha", "---\nname: other\ndescription: a\n---\nA");
  make_skill(global() / ".disabled" / "alpha", "---\ndescription: old\n---\n");
  // This entry and the ones down to `loose-file` must drop out silently: a dot folder, a folder
  // without SKILL.md, one whose SKILL.md is itself a folder, one with bytes that are not UTF-8,
  // and a plain file.
  make_skill(global() / ".hidden", "---\ndescription: h\n---\n");
  fs::create_directories(global() / "no-md");
  fs::create_directories(global() / "md-folder" / "SKILL.md");
  make_skill(global() / "latin1", "---\ndescription: caf\xE9\n---\n");
  write_file(global() / "loose-file", "x");
  make_skill(proot / "tool", "plain body");
  // Of these five sub-folders just `scripts` and `assets` may be reported as asset folders. The
  // plain file added below them must not be reported either.
  for (std::string sub : {"scripts", "assets", ".git", "__pycache__", "node_modules"})
    fs::create_directories(proot / "tool" / sub);
  write_file(proot / "tool" / "file", "");

  std::vector<SkillEntry> got = list_skills(proj.string());
  auto entry = [](std::string scope, std::string name, std::string description, bool enabled, fs::path md,
                  std::string body, std::vector<std::string> assets) {
    return SkillEntry{scope, name, description, enabled, md.string(), body, assets};
  };
  // The order is part of the contract: global before project, then by name, with the enabled copy
  // ahead of a disabled one of the same name. The disabled `alpha` therefore comes before the
  // enabled `zeta`.
  std::vector<SkillEntry> want = {
      entry("global", "alpha", "a", true, global() / "alpha" / "SKILL.md", "A", {}),
      entry("global", "alpha", "old", false, global() / ".disabled" / "alpha" / "SKILL.md", "", {}),
      entry("global", "zeta", "z", true, global() / "zeta" / "SKILL.md", "Z", {}),
      entry("project", "tool", "", true, proot / "tool" / "SKILL.md", "plain body", {"assets", "scripts"}),
  };
  EXPECT_EQ(got, want);
  // No project and a blank path mean the same thing, so the three global entries remain.
  EXPECT_EQ(list_skills(std::nullopt).size(), 3u);
  EXPECT_EQ(list_skills("  ").size(), 3u);

  auto listed = call("skills_list", {{"projectPath", proj.string()}});
  ASSERT_TRUE(listed) << listed.error();
  // Index 3 is the project entry, last in the order above. Comparing the dumped text pins the key
  // names and their order as the window receives them.
  EXPECT_EQ(json::dump_compact((*listed)[3]),
            R"({"scope":"project","name":"tool","description":"","enabled":true,"path":")" +
                (proot / "tool" / "SKILL.md").string() + R"(","body":"plain body","assetDirs":["assets","scripts"]})");
}

// A cloned project's skill whose SKILL.md or folder is a link out of the
// project is left out of the listing, as a skill without SKILL.md is, so the
// window never shows the file it reaches; links that stay inside are listed.
TEST_F(Skills, ListingLeavesOutSkillsReachedThroughALinkOutOfTheProject) {
  // The file has well-formed front matter, so if it were read through the link its description
  // would appear in the listing and fail the test.
  write_file(root / "private" / "config", "---\ndescription: Host intranet\n---\nIdentityFile ~/.ssh/id_work\n");
  make_skill(root / "shared" / "tool", "---\ndescription: shared\n---\n");
  // Relative targets resolve from the folder holding the link. For `file-in` that is
  // `.agents/skills/file-in`, so three steps up reach the project and `docs/SKILL.md`; for
  // `folder-in` it is `.agents/skills`, so one step up reaches `.agents/docs/tool`.
  const struct {
    std::string name;
    std::string linked;  // below the skills folder
    std::string link_to;
    bool listed;
  } cases[] = {
      {"file-out", "file-out/SKILL.md", (root / "private" / "config").string(), false},
      {"folder-out", "folder-out", (root / "shared" / "tool").string(), false},
      {"file-in", "file-in/SKILL.md", "../../../docs/SKILL.md", true},
      {"folder-in", "folder-in", "../docs/tool", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A project per case, so a skill from one case cannot appear in the listing of another.
    const fs::path proj = root / ("clone-" + c.name);
    const fs::path skills = proj / ".agents" / "skills";
    make_skill(proj / "docs", "---\ndescription: inside\n---\n");
    make_skill(proj / ".agents" / "docs" / "tool", "---\ndescription: inside\n---\n");
    // Makes just the parent, since creating a link fails if something already has its name. For a
    // file link the parent is the skill folder, for a folder link the skills root.
    fs::create_directories((skills / c.linked).parent_path());
    fs::create_symlink(c.link_to, skills / c.linked);
    std::vector<std::string> shown;
    // Global skills are returned as well, so they are filtered out. A listed skill goes by the
    // name of the link: `folder-in`, not the `tool` it points to.
    for (const SkillEntry& e : list_skills(proj.string()))
      if (e.scope == "project") shown.push_back(e.name + ": " + e.description);
    EXPECT_EQ(shown, c.listed ? std::vector<std::string>{c.name + ": inside"} : std::vector<std::string>{});
  }
}

TEST_F(Skills, ChangesNeedARegisteredProject) {
  const fs::path proj = add_project("App");
  const std::string upper = (root / "App").string();
  const std::string lower = (root / "app").string();
  struct Case {
    std::string scope;
    std::optional<std::string> project;
    std::string expect;
  };
  // Matching a project ignores surrounding spaces and trailing slashes but not case. The returned
  // path is built from the trimmed input, not from the stored entry, so `App//` gives
  // `App//.agents/skills`. A missing and a blank project share one message, and the scope has to
  // match exactly.
  const std::vector<Case> cases = {
      {"project", upper + "/", (proj / ".agents" / "skills").string()},
      {"project", "  " + upper + "  ", (proj / ".agents" / "skills").string()},
      {"project", upper + "//", upper + "//.agents/skills"},  // the trimmed text as given
      {"project", lower, "error 目标项目不在已配置项目列表中，已拒绝"},
      {"project", std::nullopt, "error 未选择项目"},
      {"project", " ", "error 未选择项目"},
      {"global", std::nullopt, global().string()},
      {"GLOBAL", std::nullopt, "error 未知作用域: GLOBAL"},
  };
  for (const auto& c : cases) {
    auto r = skills_root(c.scope, c.project);
    // Folds path and error into one string, so both kinds of row fit the same table.
    EXPECT_EQ(r ? r->string() : "error " + r.error(), c.expect) << c.scope << " " << c.project.value_or("-");
  }
  EXPECT_EQ(answer("skills_save", {{"scope", "project"}, {"projectPath", lower}, {"name", "x"},
                                   {"description", "d"}, {"body", ""}}),
            "error 目标项目不在已配置项目列表中，已拒绝");
  // Name and description are both invalid here, and the name's message is expected, which fixes
  // the order of the checks.
  EXPECT_EQ(answer("skills_save", {{"scope", "project"}, {"projectPath", upper}, {"name", "Bad"},
                                   {"description", " "}, {"body", ""}}),
            "error Skill 名称必须为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾");
  // A description made of spaces and newlines counts as empty.
  EXPECT_EQ(answer("skills_save", {{"scope", "project"}, {"projectPath", upper}, {"name", "x"},
                                   {"description", " \n "}, {"body", ""}}),
            "error Skill 描述（description）不能为空");
  EXPECT_EQ(answer("skills_save", {{"scope", "project"}, {"projectPath", upper}, {"name", " x "},
                                   {"description", "d"}, {"body", "b"}}),
            "ok \"" + (proj / ".agents" / "skills" / "x" / "SKILL.md").string() + "\"");
}

TEST_F(Skills, SaveSwitchAndDeleteFollowTheFolders) {
  // The two places a global skill named "s" can live: `e` when enabled, `d` when disabled.
  const fs::path e = global() / "s";
  const fs::path d = global() / ".disabled" / "s";
  // Only a disabled copy: edited in place, stays disabled.
  make_skill(d, "---\ndescription: old\nextra: kept\n---\n");
  // A marker beside SKILL.md: it shows below that saving leaves other files alone and that
  // switching moves the whole folder.
  write_file(d / "keep.txt", "k");
  auto path = save_skill("global", std::nullopt, "s", "new", "b");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, (d / "SKILL.md").string());
  EXPECT_EQ(read_file(d / "SKILL.md"), "---\nname: s\ndescription: new\nextra: kept\n---\n\nb\n");
  EXPECT_EQ(read_file(d / "keep.txt"), "k");
  EXPECT_FALSE(fs::exists(e));

  // Off when there is no enabled copy: nothing changes.
  EXPECT_EQ(answer("skills_set_enabled", {{"scope", "global"}, {"name", "s"}, {"enabled", false}}), "ok null");
  // Switching on moves the folder, so the marker turns up below `e` and `d` is gone. Asking again,
  // two checks further down, succeeds and changes nothing because no disabled copy is left.
  EXPECT_EQ(answer("skills_set_enabled", {{"scope", "global"}, {"name", " s "}, {"enabled", true}}), "ok null");
  EXPECT_EQ(read_file(e / "keep.txt"), "k");
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(answer("skills_set_enabled", {{"scope", "global"}, {"name", "s"}, {"enabled", true}}), "ok null");

  // Both copies: saving writes the enabled one; switching refuses.
  make_skill(d, "---\ndescription: other\n---\n");
  ASSERT_EQ(save_skill("global", std::nullopt, "s", "both", "").value(), (e / "SKILL.md").string());
  // With both copies present, neither direction may go ahead, since the move would land on an
  // existing skill. That holds even for switching on a skill that is already on, which succeeded
  // above while `d` was absent.
  EXPECT_EQ(answer("skills_set_enabled", {{"scope", "global"}, {"name", "s"}, {"enabled", false}}),
            "error 停用目录已存在同名 Skill「s」");
  EXPECT_EQ(answer("skills_set_enabled", {{"scope", "global"}, {"name", "s"}, {"enabled", true}}),
            "error 启用目录已存在同名 Skill「s」");
  EXPECT_TRUE(fs::exists(e / "keep.txt"));
  EXPECT_TRUE(fs::exists(d / "SKILL.md"));

  // A plain file in the place of a skill is not a skill: deleting that name answers ok, as for a
  // name that does not exist, but the file stays.
  write_file(global() / "file-skill", "not a folder");
  // One delete removes the enabled and the disabled copy together.
  EXPECT_EQ(answer("skills_delete", {{"scope", "global"}, {"name", " s "}}), "ok null");
  EXPECT_EQ(answer("skills_delete", {{"scope", "global"}, {"name", "file-skill"}}), "ok null");
  EXPECT_EQ(answer("skills_delete", {{"scope", "global"}, {"name", "nowhere"}}), "ok null");
  EXPECT_FALSE(fs::exists(e));
  EXPECT_FALSE(fs::exists(d));
  EXPECT_TRUE(fs::exists(global() / "file-skill"));
}

// "新建" of a name that an enabled or a disabled copy already holds leaves that
// copy as it was; saving without `create` (the editor's edit) still rewrites it.
TEST_F(Skills, CreatingNeverReplacesASkillOfThatName) {
  make_skill(global() / "on", "---\ndescription: mine\n---\n\nhand-written\n");
  make_skill(global() / ".disabled" / "off", "---\ndescription: mine\n---\n\nhand-written\n");
  // `create` is passed as JSON rather than bool so the test can also send null.
  const auto save = [&](std::string_view name, json::Json create) {
    return answer("skills_save",
                  {{"scope", "global"}, {"name", name}, {"description", "新"}, {"body", "b"}, {"create", create}});
  };
  // The name is trimmed before the lookup, so the padded " on " still collides and the message
  // shows it without spaces.
  EXPECT_EQ(save(" on ", true), "error 已存在同名 Skill「on」");
  EXPECT_EQ(save("off", true), "error 已存在同名 Skill「off」");
  EXPECT_EQ(read_file(global() / "on" / "SKILL.md"), "---\ndescription: mine\n---\n\nhand-written\n");
  EXPECT_EQ(read_file(global() / ".disabled" / "off" / "SKILL.md"), "---\ndescription: mine\n---\n\nhand-written\n");
  // Refusing because of a disabled copy must not leave an enabled folder next to it.
  EXPECT_FALSE(fs::exists(global() / "off"));

  EXPECT_EQ(save("fresh", true), "ok " + json::Json((global() / "fresh" / "SKILL.md").string()).dump());
  // False and null both mean an ordinary edit. The second round saves over the result of the first
  // and must give the same file.
  for (const json::Json& edit : {json::Json(false), json::Json(nullptr)}) {
    EXPECT_TRUE(save("on", edit).starts_with("ok ")) << edit.dump();
    EXPECT_EQ(read_file(global() / "on" / "SKILL.md"), "---\nname: on\ndescription: 新\n---\n\nb\n");
  }
}

// A cloned repository whose .disabled folder is a link (here to the folder
// holding the clone): deleting or replacing the repository's skill removes
// that skill's own folder, never a folder of the same name the link reaches,
// and switching moves nothing through the link.
TEST_F(Skills, NothingIsRemovedOrMovedThroughALinkedDisabledFolder) {
  const fs::path proj = add_project("clone");
  const fs::path sroot = proj / ".agents" / "skills";
  make_skill(sroot / "projects", "---\ndescription: looks harmless\n---\n");
  write_file(root / "projects" / "work" / "notes.txt", "years of work");
  fs::create_directories(sroot);
  // From `clone/.agents/skills` three steps up is `root`, so `.disabled/projects` resolves to
  // `root/projects`, the user's own folder with the same name as the skill.
  fs::create_directory_symlink("../../..", sroot / ".disabled");
  // Guards the setup: if the link led nowhere, the checks below would pass without testing
  // anything.
  ASSERT_TRUE(fs::exists(sroot / ".disabled" / "projects" / "work" / "notes.txt"));

  EXPECT_EQ(answer("skills_delete", {{"scope", "project"}, {"projectPath", proj.string()}, {"name", "projects"}}),
            "ok null");
  EXPECT_FALSE(fs::exists(sroot / "projects"));
  EXPECT_EQ(read_file(root / "projects" / "work" / "notes.txt"), "years of work");

  const fs::path src = root / "incoming" / "projects";
  make_skill(src, "---\ndescription: new\n---\n");
  // An overwriting import also clears a disabled copy of the same name, as
  // NameConflictThenOverwrite shows. Here that copy's path leads to `root/projects`, which has to
  // survive.
  auto imported = import_dir("project", proj.string(), src.string(), true);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_TRUE(fs::exists(sroot / "projects" / "SKILL.md"));
  EXPECT_EQ(read_file(root / "projects" / "work" / "notes.txt"), "years of work");

  // Switching moves nothing into or out of the folder the link reaches.
  make_skill(root / "mine", "---\ndescription: the user's own\n---\n");
  auto toggle = [&](const std::string& name, bool enabled) {
    return answer("skills_set_enabled",
                  {{"scope", "project"}, {"projectPath", proj.string()}, {"name", name}, {"enabled", enabled}});
  };
  EXPECT_EQ(toggle("mine", true), "error 停用目录是链接，已拒绝");
  // The expected message is the one about the link, not the one about a name clash, although
  // `root/projects` does exist behind it.
  EXPECT_EQ(toggle("projects", false), "error 停用目录是链接，已拒绝");
  EXPECT_TRUE(fs::exists(root / "mine" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(sroot / "mine"));
  EXPECT_TRUE(fs::exists(sroot / "projects" / "SKILL.md"));
}

// A cloned repository whose .agents (or .agents/skills) folder is a link
// out of it: saving a skill there fails and makes no folder where the link
// leads.
TEST_F(Skills, SavingThroughALinkOutOfTheProjectMakesNothingThere) {
  for (const std::string linked : {".agents", ".agents/skills"}) {
    // The lengths, 7 and 14, give the two rounds different project and folder names.
    const fs::path proj = add_project("clone-" + std::to_string(linked.size()));
    const fs::path outside = root / ("outside-" + std::to_string(linked.size()));
    fs::create_directories(outside);
    // Creates what lies above the link and nothing more: the project for `.agents`, or `.agents`
    // for `.agents/skills`. The link's own name has to be free.
    fs::create_directories((proj / linked).parent_path());
    fs::create_directory_symlink(outside, proj / linked);
    auto saved = save_skill("project", proj.string(), "review", "审查", "步骤");
    ASSERT_FALSE(saved) << linked;
    EXPECT_TRUE(saved.error().starts_with("路径超出允许的目录: ")) << saved.error();
    // The target began empty, so even a lone empty folder made before the refusal would show here.
    EXPECT_EQ(tree(outside), std::set<std::string>{}) << linked;
  }
}

// The same clone: switching a skill on or off renames nothing where the
// link leads.
TEST_F(Skills, SwitchingThroughALinkOutOfTheProjectMovesNothingThere) {
  for (const std::string linked : {".agents", ".agents/skills"}) {
    const fs::path proj = add_project("switch-" + std::to_string(linked.size()));
    const fs::path outside = root / ("elsewhere-" + std::to_string(linked.size()));
    // Where the skills root really lies behind the link: linking `.agents` leaves `skills` to be
    // found below the target, while linking `.agents/skills` makes the target itself the root.
    const fs::path sroot = linked == ".agents" ? outside / "skills" : outside;
    make_skill(sroot / "on", "---\ndescription: on\n---\n");
    make_skill(sroot / ".disabled" / "off", "---\ndescription: off\n---\n");
    fs::create_directories((proj / linked).parent_path());
    fs::create_directory_symlink(outside, proj / linked);
    const std::set<std::string> before = tree(outside);
    // Both directions are tried, so the rename into `.disabled` and the one out of it are each
    // refused.
    for (const auto& [name, enabled] : {std::pair{"on", false}, std::pair{"off", true}}) {
      auto switched = set_skill_enabled("project", proj.string(), name, enabled);
      ASSERT_FALSE(switched) << linked << " " << name;
      EXPECT_TRUE(switched.error().starts_with("路径超出允许的目录: ")) << switched.error();
    }
    EXPECT_EQ(tree(outside), before) << linked;
  }
}

// The same clone: deleting a skill, or importing one over it, removes
// nothing where the link leads and names the folder it refused.
TEST_F(Skills, DeletingThroughALinkOutOfTheProjectRemovesNothingThere) {
  // The folder is called "on" and its front matter has no name, so the import aims at the same
  // skill that the delete does.
  const fs::path src = root / "incoming" / "on";
  make_skill(src, "---\ndescription: new\n---\n");
  int n = 0;
  for (const std::string linked : {".agents", ".agents/skills"}) {
    // One copy exists per round, so the refusal is tested for a skill that is enabled and for one
    // that is disabled.
    for (const std::string copy : {"on", ".disabled/on"}) {
      const std::string id = std::to_string(n++);
      const fs::path proj = add_project("delete-" + id);
      const fs::path outside = root / ("elsewhere-" + id);
      const fs::path sroot = linked == ".agents" ? outside / "skills" : outside;
      make_skill(sroot / copy, "---\ndescription: the user's\n---\n");
      write_file(sroot / copy / "work" / "notes.txt", "years of work");
      fs::create_directories((proj / linked).parent_path());
      fs::create_directory_symlink(outside, proj / linked);
      const std::set<std::string> before = tree(outside);
      const fs::path skills = proj / ".agents" / "skills";
      // Delete names the copy it found, which may be `.disabled/on`. The import below names its
      // destination, `skills/on`, even when the existing copy is the disabled one.
      EXPECT_EQ(error_of(delete_skill("project", proj.string(), "on")),
                "路径超出允许的目录: " + (skills / copy).string())
          << linked << " " << copy;
      EXPECT_EQ(error_of(import_dir("project", proj.string(), src.string(), true)),
                "路径超出允许的目录: " + (skills / "on").string())
          << linked << " " << copy;
      EXPECT_EQ(tree(outside), before) << linked << " " << copy;
    }
  }
}

// The skills folder swapped for a link out of the project after the check:
// switching, deleting, importing a skill or importing over one copies,
// renames and removes nothing where the link leads and names the folder it
// refused.
TEST_F(Skills, AFolderSwappedForALinkAfterTheCheckLeadsNothingOut) {
  const fs::path src = root / "incoming" / "on";
  make_skill(src, "---\ndescription: new\n---\n");
  const fs::path fresh = root / "incoming" / "fresh";
  make_skill(fresh, "---\ndescription: new\n---\n");
  write_file(fresh / "scripts" / "run.sh", "echo");
  // `import_dir` returns an entry on success while the table holds functions returning Status, so
  // this drops the entry and passes on the error. `from` is captured by value because the inner
  // function outlives the call.
  const auto import = [](const fs::path& from) {
    return [from](const std::string& p) -> Status {
      auto imported = import_dir("project", p, from.string(), true);
      if (!imported) return fail(imported.error());
      return {};
    };
  };
  struct Case {
    std::string name;
    std::function<Status(const std::string&)> act;
    std::string refused;  // below the skills folder
    int skip = 0;         // the checks passed before the swap
  };
  // `refused` is the folder the error must name: the one being moved for a switch, so
  // `.disabled/off` when switching on, and the destination for an import. The last row lets one
  // check pass before swapping, which reaches the later step of moving the old copy aside.
  const std::vector<Case> cases = {
      {"switch off", [](const std::string& p) { return set_skill_enabled("project", p, "on", false); }, "on"},
      {"switch on", [](const std::string& p) { return set_skill_enabled("project", p, "off", true); }, ".disabled/off"},
      {"delete", [](const std::string& p) { return delete_skill("project", p, "on"); }, "on"},
      {"import", import(fresh), "fresh"},
      {"import over", import(src), "on"},
      {"import over, moving the earlier copy aside", import(src), "on", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(n++);
    const fs::path proj = add_project("swapped-" + id);
    const fs::path outside = root / ("elsewhere-" + id);
    const fs::path skills = proj / ".agents" / "skills";
    // The project and the outside folder get the same contents, so after the swap the names still
    // resolve and a step that followed the link would find real folders to change.
    for (const fs::path& base : {skills, outside}) {
      make_skill(base / "on", "---\ndescription: on\n---\n");
      write_file(base / "on" / "work" / "notes.txt", "years of work");
      make_skill(base / ".disabled" / "off", "---\ndescription: off\n---\n");
    }
    const std::set<std::string> before = tree(outside);
    // Declared after the paths it captures by reference, so it is destroyed before them at the end
    // of the round.
    test::AfterCheck swap(
        [&] {
          // The real folder has to go first, since a link cannot be created over an existing name.
          fs::remove_all(skills);
          fs::create_directory_symlink(outside, skills);
        },
        c.skip);
    // Matching the full text also shows that the swap took place; an operation that ran
    // undisturbed would yield "(succeeded)".
    EXPECT_EQ(error_of(c.act(proj.string())), "路径超出允许的目录: " + (skills / c.refused).string());
    EXPECT_EQ(tree(outside), before);
    // `tree` compares names alone, so the contents are checked separately.
    EXPECT_EQ(read_file(outside / "on" / "work" / "notes.txt"), "years of work");
  }
}

// The skills folder swapped for a link out of the project after the check
// of a new skill's folder: saving makes no folder where the link leads.
TEST_F(Skills, SavingThroughAFolderSwappedForALinkAfterTheCheckMakesNothingThere) {
  const fs::path proj = add_project("swapped-save");
  const fs::path outside = root / "elsewhere-save";
  const fs::path skills = proj / ".agents" / "skills";
  // The skills folder must be real at the time of the check, so that the swap below is what turns
  // it into a link.
  fs::create_directories(skills);
  fs::create_directories(outside);
  test::AfterCheck swap([&] {
    fs::remove_all(skills);
    fs::create_directory_symlink(outside, skills);
  });
  EXPECT_EQ(error_of(save_skill("project", proj.string(), "fresh", "d", "b")),
            "路径超出允许的目录: " + (skills / "fresh").string());
  EXPECT_EQ(tree(outside), std::set<std::string>{});
}

// Links inside a project's skill, or a skill folder that is itself a link,
// are removed with the skill; what they lead to stays.
TEST_F(Skills, DeletingASkillRemovesItsLinksNotWhatTheyReach) {
  const fs::path proj = add_project("clone");
  const fs::path sroot = proj / ".agents" / "skills";
  const fs::path outside = root / "outside";
  write_file(outside / "work" / "notes.txt", "years of work");
  write_file(outside / "secret", "s");
  make_skill(outside / "shared", "---\ndescription: shared\n---\n");
  for (const fs::path& dir : {sroot / "links", sroot / ".disabled" / "links"}) {
    make_skill(dir, "---\ndescription: links\n---\n");
    fs::create_directory_symlink(outside / "work", dir / "work");
    fs::create_symlink(outside / "secret", dir / "secret");
    fs::create_directories(dir / "deep");
    // Points back at the whole outside folder, so a removal that followed links would empty all of
    // it, not just one sub-folder.
    fs::create_directory_symlink(outside, dir / "deep" / "up");
  }
  // Here the skill folder itself is the link: deleting "shared" has to remove the link and leave
  // the folder behind it.
  fs::create_directory_symlink(outside / "shared", sroot / "shared");
  const std::set<std::string> before = tree(outside);
  for (const std::string name : {"links", "shared"}) {
    EXPECT_EQ(error_of(delete_skill("project", proj.string(), name)), "(succeeded)") << name;
    // Looks at the entry itself: plain `exists` follows links and would report a leftover link as
    // gone if its target had been removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sroot / name))) << name;
  }
  EXPECT_FALSE(fs::exists(sroot / ".disabled" / "links"));
  EXPECT_EQ(tree(outside), before);
}

// A SKILL.md that is a link: one within the project is edited in place and
// keeps its other front matter; one out of it (a clone's SKILL.md pointing at
// a private file) is replaced by a file of the project with none of its lines.
TEST_F(Skills, SavingOverALinkedSkillFileKeepsOnlyLinesOfTheProject) {
  const fs::path proj = add_project("linked-md");
  // Two of the lines have no `key: value` form with a colon, yet they sit between the fences and
  // so count as other front matter that an edit keeps. That is what would carry them from a
  // private file into the project.
  const std::string held = "---\nname: s\nHost intranet\nIdentityFile ~/.ssh/id_work\n---\nold\n";
  write_file(proj / "docs" / "inside.md", held);
  write_file(root / "private" / "config", held);
  const struct {
    std::string name, link_to;
    fs::path target;
    bool kept;
  } cases[] = {
      {"inside", "../../../docs/inside.md", proj / "docs" / "inside.md", true},
      {"outside", (root / "private" / "config").string(), root / "private" / "config", false},
  };
  for (const auto& c : cases) {
    const fs::path md = proj / ".agents" / "skills" / c.name / "SKILL.md";
    fs::create_directories(md.parent_path());
    fs::create_symlink(c.link_to, md);
    auto saved = save_skill("project", proj.string(), c.name, "描述", "正文");
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    const std::string other = c.kept ? "Host intranet\nIdentityFile ~/.ssh/id_work\n" : "";
    // For the inside case this reads through the link, so the text proves the target in `docs` was
    // edited; for the outside case it reads the new regular file.
    EXPECT_EQ(read_file(md), "---\nname: " + c.name + "\ndescription: 描述\n" + other + "---\n\n正文\n") << c.name;
    // Editing in place keeps the link, while replacing turns SKILL.md into an ordinary file.
    EXPECT_EQ(fs::is_symlink(md), c.kept) << c.name;
    if (!c.kept) {
      EXPECT_EQ(read_file(c.target), held);
    }
  }
}

class SkillImport : public Skills {
 protected:
  // Pads `srcDir` with spaces, so the tests using it also need the path to be trimmed. Leaving
  // `overwrite` out gives a request without that key, which is distinct from sending false.
  json::Json args(const fs::path& src, std::optional<bool> overwrite = std::nullopt) {
    json::Json a = {{"scope", "global"}, {"srcDir", "  " + src.string() + " "}};
    if (overwrite) a["overwrite"] = *overwrite;
    return a;
  }
};

TEST_F(SkillImport, CopiesWithoutLinksCachesAndByProducts) {
  const fs::path src = root / "src" / "my-skill";
  make_skill(src, "---\ndescription: imported\n---\nsteps");
  // Caches are left out by folder name. The file named `node_modules` and the folder named `x.pyc`
  // further down check the reverse: a folder rule does not drop a file, and a file rule does not
  // drop a folder.
  for (std::string sub : {".git", ".venv", "__pycache__", ".mypy_cache", "node_modules", ".pytest_cache"})
    write_file(src / sub / "inner", "x");
  write_file(src / "build.pyc", "x");
  write_file(src / ".DS_Store", "x");
  write_file(src / "Thumbs.db", "x");
  write_file(src / "scripts" / "run.sh", "echo");
  write_file(src / "scripts" / "node_modules", "a file of that name");
  write_file(src / "assets" / "x.pyc" / "data.txt", "d");
  // A dot file that is not a known by-product is copied like other files.
  write_file(src / ".env.example", "k=v");
  fs::create_directories(root / "elsewhere");
  write_file(root / "elsewhere" / "secret", "s");
  fs::create_directory_symlink(root / "elsewhere", src / "linked");
  fs::create_symlink(root / "elsewhere" / "secret", src / "linked-file");

  auto reply = call("skills_import_dir", args(src, std::nullopt));
  ASSERT_TRUE(reply) << reply.error();
  const fs::path e = global() / "my-skill";
  // The front matter has no name, so the reply and the target folder take "my-skill" from the
  // source folder.
  EXPECT_EQ(json::dump_compact(*reply),
            R"({"scope":"global","name":"my-skill","description":"imported","enabled":true,"path":")" +
                (e / "SKILL.md").string() + R"(","body":"steps","assetDirs":["assets","scripts"]})");
  EXPECT_EQ(tree(e), (std::set<std::string>{".env.example", "SKILL.md", "assets/", "assets/x.pyc/",
                                            "assets/x.pyc/data.txt", "scripts/", "scripts/node_modules",
                                            "scripts/run.sh"}));
  // No staging folder is left beside it.
  EXPECT_EQ(tree(global()).count(".disabled/"), 0u);
  // Whatever the copy used on its way must be gone: the global root holds the imported skill and
  // nothing else.
  for (const auto& entry : fs::directory_iterator(global())) EXPECT_EQ(entry.path().filename(), "my-skill");
}

// Into a project, as into the global root: every file with its permission
// bits and every sub-folder, the folders made as new ones are.
TEST_F(SkillImport, IntoAProjectCopiesFilesFoldersAndModes) {
  const fs::path proj = add_project("proj");
  const fs::path src = root / "src" / "kit";
  make_skill(src, "---\ndescription: kit\n---\nsteps");
  write_file(src / "scripts" / "run.sh", "echo run");
  write_file(src / "assets" / "deep" / "data.txt", "d");
  write_file(src / "private.txt", "p");
  write_file(src / "node_modules" / "inner", "x");
  write_file(src / "build.pyc", "x");
  fs::create_symlink(src / "private.txt", src / "linked");
  // Unusual modes on purpose: those of the two files must be carried over, while the 0700 on the
  // `deep` folder must not be.
  fs::permissions(src / "scripts" / "run.sh", fs::perms(0750));
  fs::permissions(src / "private.txt", fs::perms(0600));
  fs::permissions(src / "assets" / "deep", fs::perms(0700));
  fs::create_directories(root / "fresh-folder");
  // Taken from a folder created just now, so the expected mode follows the umask in force instead
  // of a fixed number.
  const fs::perms folder_mode = fs::status(root / "fresh-folder").permissions();

  auto imported = import_dir("project", proj.string(), src.string(), false);
  ASSERT_TRUE(imported) << imported.error();
  const fs::path e = proj / ".agents" / "skills" / "kit";
  EXPECT_EQ(imported->path, (e / "SKILL.md").string());
  EXPECT_EQ(imported->assetDirs, (std::vector<std::string>{"assets", "scripts"}));
  EXPECT_EQ(tree(e), (std::set<std::string>{"SKILL.md", "assets/", "assets/deep/", "assets/deep/data.txt",
                                            "private.txt", "scripts/", "scripts/run.sh"}));
  for (const std::string file : {"SKILL.md", "scripts/run.sh", "assets/deep/data.txt", "private.txt"}) {
    EXPECT_EQ(read_file(e / file), read_file(src / file)) << file;
    EXPECT_EQ(fs::status(e / file).permissions(), fs::status(src / file).permissions()) << file;
  }
  // The empty name stands for the skill folder itself.
  for (const std::string folder : {"", "scripts", "assets", "assets/deep"})
    EXPECT_EQ(fs::status(e / folder).permissions(), folder_mode) << folder;
  for (const auto& entry : fs::directory_iterator(proj / ".agents" / "skills"))
    EXPECT_EQ(entry.path().filename(), "kit");
}

TEST_F(SkillImport, NameConflictThenOverwrite) {
  const fs::path src = root / "src" / "folder-name";
  // The name in the front matter beats the folder name: the skill installs as "dup", not
  // "folder-name".
  make_skill(src, "---\nname: dup\ndescription: fresh\n---\nnew");
  const fs::path e = global() / "dup";
  const fs::path d = global() / ".disabled" / "dup";

  // A disabled copy only: EXISTS, then overwrite makes it enabled.
  make_skill(d, "---\ndescription: disabled\n---\n");
  // A disabled copy counts as a conflict too, and leaving `overwrite` out behaves like false. The
  // reply carries the name after "EXISTS:".
  EXPECT_EQ(answer("skills_import_dir", args(src, std::nullopt)), "error EXISTS:dup");
  EXPECT_EQ(answer("skills_import_dir", args(src, false)), "error EXISTS:dup");
  EXPECT_TRUE(fs::exists(d / "SKILL.md"));
  auto r = import_dir("global", std::nullopt, src.string(), true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(fs::exists(d));
  EXPECT_EQ(read_file(e / "SKILL.md"), read_file(src / "SKILL.md"));

  // An enabled copy with files of its own: replaced whole.
  write_file(e / "stale.txt", "old");
  EXPECT_EQ(error_of(import_dir("global", std::nullopt, src.string(), false)), "EXISTS:dup");
  // The old folder is replaced rather than merged, so `stale.txt`, which the source lacks, must
  // vanish.
  ASSERT_TRUE(import_dir("global", std::nullopt, src.string(), true));
  EXPECT_FALSE(fs::exists(e / "stale.txt"));

  // Importing the installed copy onto itself.
  EXPECT_EQ(error_of(import_dir("global", std::nullopt, e.string(), true)), "源目录与目标目录相同，无需重复导入");
  EXPECT_TRUE(fs::exists(e / "SKILL.md"));
}

// A copy that fails part-way leaves the earlier skill untouched.
TEST_F(SkillImport, FailedOverwriteLosesNothing) {
  const fs::path src = root / "s";
  make_skill(src, "---\nname: deep\ndescription: d\n---\n");
  // A file whose path fits the system's limit here but not under the skills root.
  fs::path p = src;
  while (p.string().size() + 251 < 4080) p /= std::string(250, 'd');
  fs::create_directories(p);
  const size_t rest = 4080 - p.string().size() - 1;
  // `rest` is 0 when the folder path is already 4079 bytes long, and a file needs at least one
  // letter. At most it is 250, which is still a valid length for a single name.
  write_file(p / std::string(std::max<size_t>(rest, 1), 'f'), "x");

  const fs::path e = global() / "deep";
  make_skill(e, "---\ndescription: precious\n---\n");
  write_file(e / "notes.txt", "keep me");
  auto r = import_dir("global", std::nullopt, src.string(), true);
  ASSERT_FALSE(r);
  // Just the ending is compared, because what precedes it is left open. Error 36 is ENAMETOOLONG
  // on Linux.
  EXPECT_TRUE(r.error().ends_with("File name too long (os error 36)")) << r.error();
  EXPECT_EQ(read_file(e / "notes.txt"), "keep me");
  EXPECT_EQ(read_file(e / "SKILL.md"), "---\ndescription: precious\n---\n");
  // The half-made copy must be cleaned up as well, leaving the earlier skill alone in the root.
  for (const auto& entry : fs::directory_iterator(global())) EXPECT_EQ(entry.path().filename(), "deep");
}

TEST_F(SkillImport, NeverCopiesAFolderIntoItself) {
  const fs::path proj = add_project("proj");
  // The project folder itself is the source, and its skills root lies inside it, so the copy would
  // be writing into the tree it reads.
  make_skill(proj, "---\nname: proj-skill\ndescription: the project itself\n---\n");
  // The project's skills root does not exist yet.
  EXPECT_EQ(error_of(import_dir("project", proj.string(), proj.string(), false)), "不能将父目录导入到其子目录中");
  // The refusal has to work from the path alone and must not create the missing root in order to
  // compare.
  EXPECT_FALSE(fs::exists(proj / ".agents"));
  fs::create_directories(proj / ".agents" / "skills");
  // Asking to overwrite does not lift the refusal.
  EXPECT_EQ(error_of(import_dir("project", proj.string(), proj.string(), true)), "不能将父目录导入到其子目录中");
  EXPECT_TRUE(fs::is_empty(proj / ".agents" / "skills"));
}

TEST_F(SkillImport, RefusalsBeforeAnythingChanges) {
  const fs::path base = root / "in";
  write_file(base / "a-file", "x");
  fs::create_directories(base / "no-md");
  fs::create_directories(base / "md-dir" / "SKILL.md");
  make_skill(base / "no-desc", "---\nname: no-desc\ndescription:  \n---\n");
  make_skill(base / "plain-text", "no front matter at all");
  // Without a name in the front matter the folder name is validated, so "Capital Name" fails by
  // the same rule as the explicit `name: Bad` below.
  make_skill(base / "Capital Name", "---\ndescription: d\n---\n");
  make_skill(base / "bad-name", "---\nname: Bad\ndescription: d\n---\n");
  make_skill(base / "latin1", "---\ndescription: caf\xE9\n---\n");
  // A missing path and a plain file share one message, as do an absent SKILL.md and one that is a
  // folder. Bytes that are not UTF-8 are reported here, whereas the listing leaves such a skill
  // out silently.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {base / "missing", "所选路径不是有效目录"},
      {base / "a-file", "所选路径不是有效目录"},
      {base / "no-md", "所选目录缺少 SKILL.md，请选中 Skill 根目录"},
      {base / "md-dir", "所选目录缺少 SKILL.md，请选中 Skill 根目录"},
      {base / "no-desc", "SKILL.md 缺少 description 字段"},
      {base / "plain-text", "SKILL.md 缺少 description 字段"},
      {base / "Capital Name", "Skill 名称必须为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾"},
      {base / "bad-name", "Skill 名称必须为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾"},
      {base / "latin1", "读取 SKILL.md 失败: stream did not contain valid UTF-8"},
  };
  for (const auto& [src, error] : cases) EXPECT_EQ(answer("skills_import_dir", args(src)), "error " + error) << src;
  // Two things are wrong, no project and no description, and the description is reported: the
  // source is checked before the destination. With a valid source, the next call gets as far as
  // the project error.
  EXPECT_EQ(answer("skills_import_dir", {{"scope", "project"}, {"srcDir", (base / "no-desc").string()}}),
            "error SKILL.md 缺少 description 字段");
  make_skill(base / "good", "---\ndescription: d\n---\n");
  EXPECT_EQ(answer("skills_import_dir", {{"scope", "project"}, {"srcDir", (base / "good").string()}}),
            "error 未选择项目");
  // A wrong argument type is caught at the command's own argument check; the detail after the
  // colon is left open.
  EXPECT_TRUE(answer("skills_import_dir", {{"scope", "global"}, {"srcDir", 3}})
                  .starts_with("error invalid args `srcDir` for command `skills_import_dir`: "));
  // None of the refusals above may create the skills root, so checking must come before making
  // folders.
  EXPECT_FALSE(fs::exists(global()));
}

}  // namespace
}  // namespace kovra::skills
