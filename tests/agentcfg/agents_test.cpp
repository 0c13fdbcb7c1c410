/*
 * Drives the agent commands (save, list, set model, delete) through the dispatcher against real
 * files in a temporary home folder and registered projects, then compares replies and file bytes.
 * Most tests build a full argument object, change a field or two, and check either the reply or
 * the exact error text. The parser is also called directly, to pin down how an agent file is read
 * back. A large part deals with paths: which folders a command may touch, and what happens when a
 * link leads out of a project. Those tests check both the error and that the files at the far end
 * are unchanged.
 */
#include <gtest/gtest.h>

#include "agentcfg_env.hpp"
#include "agents/agent_editing.hpp"
#include "agents/agent_files.hpp"
#include "support/after_within_check.hpp"

namespace kovra::agents {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Fixture for the command tests. Each test gets its own temporary home folder from the base class,
// so the global agents folder does not exist until a test or a command creates it.
class AgentCommands : public test::AgentCfgEnv {
 protected:
  // Agents with scope "global" live here, below the HOME set by the base fixture. Calling this
  // creates nothing, which lets a test check that refused saves leave no folder behind.
  fs::path global() const { return home_dir / ".gemini" / "config" / "agents"; }

  // A complete save request for a global agent that passes the checks when name and description
  // are valid. There is no "existingPath", so it asks for a new agent; tests add that key to turn
  // it into an edit.
  json::Json save_args(std::string name, std::string description) {
    return json::Json{{"scope", "global"},  {"name", name},     {"description", description},   {"model", ""},
                      {"mainAgent", false}, {"subagent", true}, {"tools", json::Json::array()}, {"prompt", ""}};
  }
  // Returns the error text, or "(succeeded)" when the call went through, so that an unexpected
  // success shows up as a plain string mismatch instead of reading an error that is not there.
  std::string error_of(std::string name, const json::Json& args) {
    auto r = call(std::move(name), args);
    return r ? "(succeeded)" : r.error();
  }
};

// The name is sent with spaces around it and comes back trimmed, in the file name as well as in
// the listing. The prompt is sent empty, so the one listed is the default text built from the name
// and the description.
TEST_F(AgentCommands, SavedExampleMatchesGoldenFileAndListsBack) {
  json::Json args = save_args(" code-reviewer ", "审查代码: 找出问题");
  args["model"] = "flash";
  args["tools"] = {"read_file", "run_command"};
  auto path = call("agents_save", args);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (global() / "code-reviewer.md").string());
  // Byte comparison with the fixture, so key order, quoting and line ends of a saved file are all
  // fixed by it.
  EXPECT_EQ(read_file(global() / "code-reviewer.md"), read_file(test::fixture_b("code-reviewer.md")));

  auto listed = call("agents_list");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  const json::Json& e = (*listed)[0];
  EXPECT_EQ(json::dump_compact(e),
            json::dump_compact(json::Json{{"path", *path},
                                          {"scope", "global"},
                                          {"name", "code-reviewer"},
                                          {"description", "审查代码: 找出问题"},
                                          {"model", "flash"},
                                          {"mainAgent", false},
                                          {"subagent", true},
                                          {"tools", {"read_file", "run_command"}},
                                          {"prompt",
                                           "你是 code-reviewer，负责审查代码: 找出问题。\n\n工作原则：\n"
                                           "- 先阅读相关上下文与源码再行动\n- 改动保持精炼并与既有架构一致\n"
                                           "- 完成后简明汇报变更与验证结论"}}));
  // The same request again has no "existingPath", so it counts as a second new agent and must not
  // overwrite the first.
  EXPECT_EQ(error_of("agents_save", args), "代理「code-reviewer」已存在");
}

// Save, read back through the listing, save what was read over the same
// file: the file must not change and the description must be the one sent.
TEST_F(AgentCommands, SaveReadSaveIsAFixedPoint) {
  // Texts that need care in YAML: double and single quotes, backslashes, a colon followed by a
  // space, a leading dash and a " #" that would start a comment. Wrong quoting or unquoting would
  // change the description on the way back.
  const std::vector<std::string> descriptions = {
      "say \"hi\" now", "C:\\tmp\\new", "审查: 代码", "\\\" mixed: \\\\ \"", "'q'",
      "rock'",          "- dash",       "a # b",      "plain \\ slash",
  };
  int n = 0;
  for (const auto& d : descriptions) {
    // A fresh name for each description, since saving a new agent under a taken name is refused.
    const std::string name = "agent-" + std::to_string(n++);
    json::Json args = save_args(name, d);
    args["prompt"] = "Do it.";
    auto path = call("agents_save", args);
    ASSERT_TRUE(path) << d << ": " << path.error();
    const std::string first = read_file(path->get<std::string>());

    // Reads the file with the parser itself rather than through the listing, so a failure points
    // at writing or parsing one file.
    auto entry = parse_agent_file(path->get<std::string>(), "global", name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->description, d) << first;
    EXPECT_EQ(entry->prompt, "Do it.");

    json::Json again = save_args(entry->name, entry->description);
    // Marks the second save as an edit of the same file. Without it the call would fail because
    // the name is taken.
    again["existingPath"] = entry->path;
    again["prompt"] = entry->prompt;
    ASSERT_TRUE(call("agents_save", again));
    EXPECT_EQ(read_file(path->get<std::string>()), first) << d;
  }
}

// Editing rewrites the keys the editor shows and keeps every other front
// matter line (keys the user or the tool added, comments, their nested
// lines) in its order and spelling.
TEST_F(AgentCommands, EditingKeepsFrontMatterKeysItDoesNotKnow) {
  const fs::path file = global() / "helper.md";
  // CRLF line ends, a list item at column zero that still belongs to "tools", a folded description
  // spanning two lines, and nested lines below "hooks". The editor has to find where each key's
  // block ends to replace some and carry the others over whole.
  write_file(file,
             "---\r\n"
             "# set up by hand\r\n"
             "name: helper\r\n"
             "color: \"#ff8800\"\r\n"
             "tools:\r\n"
             "  - read_file\r\n"
             "- write_file\r\n"
             "description: >\r\n"
             "  old text\r\n"
             "hooks:\r\n"
             "  Stop:\r\n"
             "    - command: ./done.sh\r\n"
             "model: pro\r\n"
             "x-custom: 1\r\n"
             "---\r\n"
             "old prompt\r\n");
  // The model in this request is empty, so the file's "model: pro" line has to disappear rather
  // than stay as an unknown key.
  json::Json edit = save_args("helper", "新的描述");
  edit["existingPath"] = file.string();
  edit["tools"] = {"run_command"};
  edit["prompt"] = "new prompt";
  ASSERT_TRUE(call("agents_save", edit));
  // The written keys come first, as name, description and tools; the kept lines follow in their
  // old order. Both old tool items and the folded description text are gone, and line ends are now
  // LF. "mainAgent" and "subagent" hold their defaults and are not written.
  const std::string expected =
      "---\n"
      "name: helper\n"
      "description: 新的描述\n"
      "tools: [run_command]\n"
      "# set up by hand\n"
      "color: \"#ff8800\"\n"
      "hooks:\n"
      "  Stop:\n"
      "    - command: ./done.sh\n"
      "x-custom: 1\n"
      "---\n"
      "\n"
      "new prompt\n";
  EXPECT_EQ(read_file(file), expected);

  // Saving again changes nothing; a new agent has only the written keys.
  ASSERT_TRUE(call("agents_save", edit));
  EXPECT_EQ(read_file(file), expected);
  ASSERT_TRUE(call("agents_save", save_args("fresh", "d")));
  // The blank line after the closing marker is part of the written form, and an empty model leaves
  // no "model" line.
  EXPECT_TRUE(read_file(global() / "fresh.md").starts_with("---\nname: fresh\ndescription: d\n---\n\n"));

  // A file it cannot read is not replaced by one without its keys.
  const fs::path gbk = global() / "gbk.md";
  // The bytes after "note: " are not valid UTF-8, so the file cannot be read as text. The edit has
  // to fail, because going on would drop the "note" line it could not carry over.
  write_file(gbk, "---\nname: gbk\nnote: \xC4\xE3\xBA\xC3\n---\n");
  edit["existingPath"] = gbk.string();
  EXPECT_TRUE(error_of("agents_save", edit).starts_with("读取失败: "));
  EXPECT_EQ(read_file(gbk), "---\nname: gbk\nnote: \xC4\xE3\xBA\xC3\n---\n");
}

// Reads text without touching the disk. The last argument is the name used when the front matter
// gives none, which is why "dflt" shows up in the expected values.
TEST(AgentReader, Table) {
  struct Case {
    std::string text;
    std::string name, description, model;
    bool main_agent, subagent;
    std::vector<std::string> tools;
    std::string prompt;
  };
  // Text without closed front matter is all prompt. Flags match true and false in either case, and
  // another word keeps the default: "subagent: no" stays true. A model of "inherit" reads as
  // empty. A plain line ends a tool list, so "- three" after "note" is not taken. An indented
  // "name" or a capitalised "Name" is not the name key.
  const std::vector<Case> cases = {
      {"  just a prompt  \n", "dflt", "", "", false, true, {}, "just a prompt"},
      {"---\nname: x\nnever closed\n", "dflt", "", "", false, true, {}, "---\nname: x\nnever closed"},
      {"---\nname: n\nmodel: inherit\nmainAgent: TRUE\nsubagent: no\n---\n\n  body  \n\n",
       "n",
       "",
       "",
       true,
       true,
       {},
       "  body"},
      {"---\nsubagent: False\ntools: [\"a\", 'b', ]\n---\nx", "dflt", "", "", false, false, {"a", "b"}, "x"},
      {"---\ntools:\n  - one\n  - \"two\"\n  note\n- three\n---\n", "dflt", "", "", false, true, {"one", "two"}, ""},
      {"---\r\nname: crlf\r\ndescription: \"q \\\"x\\\"\"\r\n---\r\nbody\r\n",
       "crlf",
       "q \"x\"",
       "",
       false,
       true,
       {},
       "body"},
      {"---\n  name: indented\n# c\nName: other\n---\nb", "dflt", "", "", false, true, {}, "b"},
  };
  for (const auto& c : cases) {
    // The path "p" is only a label here; no such file is needed for parsing.
    AgentFileEntry e = parse_agent_text(c.text, "p", "global", "dflt");
    EXPECT_EQ(e.name, c.name) << c.text;
    EXPECT_EQ(e.description, c.description) << c.text;
    EXPECT_EQ(e.model, c.model) << c.text;
    EXPECT_EQ(e.mainAgent, c.main_agent) << c.text;
    EXPECT_EQ(e.subagent, c.subagent) << c.text;
    EXPECT_EQ(e.tools, c.tools) << c.text;
    EXPECT_EQ(e.prompt, c.prompt) << c.text;
  }
}

// Covers both layouts, "name.md" and "name/agent.md", in the global folder and in a project's
// folder.
TEST_F(AgentCommands, ListingTakesBothFormsSortedGlobalFirst) {
  const fs::path project = add_project("p");
  const fs::path pdir = project / ".agents" / "agents";
  write_file(global() / "zeta.md", "z");
  // Left out of the listing, because the extension has to be lower case ".md". The next file shows
  // that only that last part is cut off: "a.b.md" is listed as "a.b".
  write_file(global() / "notes.MD", "x");
  write_file(global() / "a.b.md", "x");
  // For the folder form the name in the front matter wins over the folder name, so this entry is
  // listed as "renamed" and not as "x".
  write_file(global() / "x" / "agent.md", "---\nname: renamed\n---\n");
  // A folder whose name starts with a dot is skipped. The file after it holds a byte that is not
  // UTF-8 and is skipped too, without failing the whole listing.
  write_file(global() / ".hidden" / "agent.md", "x");
  write_file(global() / "bad.md", std::string("\xFF", 1));
  write_file(pdir / "alpha.md", "a");

  // Reduces each entry to "scope:name" in reply order, so the comparisons check the order as well
  // as the content.
  auto names = [&](const json::Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["scope"].get<std::string>() + ":" + e["name"].get<std::string>());
    return out;
  };
  // A project path of only spaces counts as no project, so the reply holds just the global agents.
  EXPECT_EQ(names(*call("agents_list", {{"projectPath", "  "}})),
            (std::vector<std::string>{"global:a.b", "global:renamed", "global:zeta"}));
  EXPECT_EQ(names(*call("agents_list", {{"projectPath", project.string()}})),
            (std::vector<std::string>{"global:a.b", "global:renamed", "global:zeta", "project:alpha"}));
  EXPECT_EQ(call("agents_builtin_list")->size(), 3u);
  EXPECT_EQ((*call("agents_builtin_list"))[1]["defaultModel"], "flash");
}

// A cloned project's agent reached through a link out of it (its file, its
// folder, the agents folder) is left out of the listing, so its prompt never
// shows; one linked inside the project is listed.
TEST_F(AgentCommands, ListingLeavesOutAgentsReachedThroughALinkOutOfTheProject) {
  // Both private files call themselves "leaked", so the name would show in the listing if a link
  // to either were followed.
  write_file(root / "private" / "helper.md", "---\nname: leaked\n---\nHost intranet\n");
  write_file(root / "private" / "folder" / "agent.md", "---\nname: leaked\n---\nHost intranet\n");
  const struct {
    std::string name;
    std::string linked;  // below the project's agents folder
    std::string link_to;
    std::vector<std::string> listed;
  } cases[] = {
      {"file out", "helper.md", (root / "private" / "helper.md").string(), {}},
      {"folder out", "folder", (root / "private" / "folder").string(), {}},
      {"agents folder out", "", (root / "private").string(), {}},
      {"file inside", "helper.md", "../../docs/helper.md", {"project:inside"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new project per case, since each case puts a different link in the same place.
    const fs::path project = add_project("clone-" + std::to_string(n++));
    const fs::path pdir = project / ".agents" / "agents";
    write_file(project / "docs" / "helper.md", "---\nname: inside\n---\n");
    // An empty "linked" makes the agents folder itself the link; otherwise the link is an entry
    // inside it.
    const fs::path link = c.linked.empty() ? pdir : pdir / c.linked;
    // Only the parent is created, because making the link fails if something already stands at its
    // path.
    fs::create_directories(link.parent_path());
    // A relative target is resolved from the folder holding the link: from ".agents/agents",
    // "../../docs/helper.md" leads to the project's own "docs" folder, which is why that case is
    // listed.
    fs::create_symlink(c.link_to, link);
    std::vector<std::string> listed;
    const auto reply = call("agents_list", {{"projectPath", project.string()}});
    ASSERT_TRUE(reply) << reply.error();
    for (const auto& e : *reply) listed.push_back(e["scope"].get<std::string>() + ":" + e["name"].get<std::string>());
    EXPECT_EQ(listed, c.listed);
  }
}

// A project whose .agents folder is a link out of it: saving a new agent
// there fails and makes no folder where the link leads.
TEST_F(AgentCommands, SavingThroughALinkedAgentsFolderMakesNothingOutside) {
  const fs::path project = add_project("p");
  fs::create_directories(root / "outside");
  // The link target exists and is empty, so creating "agents" through it would work at the file
  // system level; only the command's own check stops it.
  fs::create_directory_symlink(root / "outside", project / ".agents");
  json::Json args = save_args("helper", "帮忙");
  args["scope"] = "project";
  args["projectPath"] = project.string();
  const std::string error = error_of("agents_save", args);
  EXPECT_TRUE(error.starts_with("路径超出允许的目录: ")) << error;
  // The error alone is not enough: a folder made before the failure would still show up here.
  EXPECT_TRUE(fs::is_empty(root / "outside"));
}

// The agents folder swapped for a link out of the project after the check
// of the folder a new agent needs: saving makes no folder where it leads.
TEST_F(AgentCommands, SavingThroughAFolderSwappedForALinkAfterTheCheckMakesNothingOutside) {
  const fs::path project = add_project("p");
  const fs::path outside = root / "outside";
  // A real folder at first, so the check passes and the refusal has to come from the later step
  // that creates the folder.
  fs::create_directories(project / ".agents");
  fs::create_directories(outside);
  // Runs once the check has accepted the path, replacing the folder with a link before it is used.
  // This makes the race repeatable without a second thread.
  test::AfterCheck swap([&] {
    fs::remove_all(project / ".agents");
    fs::create_directory_symlink(outside, project / ".agents");
  });
  json::Json args = save_args("helper", "帮忙");
  args["scope"] = "project";
  args["projectPath"] = project.string();
  // The message names the agents folder and not the agent file, as the folder is what the save has
  // to create first.
  EXPECT_EQ(error_of("agents_save", args), "路径超出允许的目录: " + (project / ".agents" / "agents").string());
  EXPECT_TRUE(fs::is_empty(outside));
}

// A project's agent file that is a link out of the project (a clone's file
// pointing at a private one): no line of that file ends up in the project.
TEST_F(AgentCommands, EditingALinkOutOfTheProjectTakesNothingFromWhereItLeads) {
  const fs::path project = add_project("p");
  const fs::path pdir = project / ".agents" / "agents";
  // The "Host intranet" line is not a key the editor writes, so an edit that read through the link
  // would carry it over as an unknown line.
  const std::string held = "---\nname: helper\nHost intranet\nmodel: pro\n---\nprivate\n";
  write_file(root / "private" / "config", held);
  fs::create_directories(pdir / "folder");
  fs::create_symlink(root / "private" / "config", pdir / "helper.md");
  fs::create_symlink(root / "private" / "config", pdir / "folder" / "agent.md");
  // The file form and the folder form, each a link to the same private file.
  for (const fs::path& file : {pdir / "helper.md", pdir / "folder" / "agent.md"}) {
    json::Json edit = save_args("helper", "帮忙");
    edit["existingPath"] = file.string();
    // The edit succeeds: the link is replaced by a regular file with only the sent values, and
    // nothing is written through it to the private file.
    ASSERT_TRUE(call("agents_save", edit)) << file;
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_file(file).find("intranet"), std::string::npos) << read_file(file);
    EXPECT_EQ(read_file(root / "private" / "config"), held);
  }

  // Setting the model reads the file it rewrites: there is none in the project.
  fs::remove(pdir / "helper.md");
  // The save above turned this path into a regular file, so the link has to be made again for the
  // next check.
  fs::create_symlink(root / "private" / "config", pdir / "helper.md");
  // Unlike a save, which brings all its values along, this command needs the old text. With the
  // link not followed there is nothing to read, so it fails and leaves the link in place.
  EXPECT_TRUE(error_of("agents_set_model", {{"path", (pdir / "helper.md").string()}, {"model", "flash"}})
                  .starts_with("读取失败: "));
  EXPECT_TRUE(fs::is_symlink(pdir / "helper.md"));
  EXPECT_EQ(read_file(root / "private" / "config"), held);
}

// A project whose .agents folder, or one of whose agent folders, is a link
// out of it: deleting an agent there removes nothing where the link leads.
TEST_F(AgentCommands, DeletingThroughALinkOutOfTheProjectRemovesNothingThere) {
  const fs::path linked = add_project("linked");
  // Real agents of both forms behind the link, so a delete that followed it would have something
  // to remove.
  write_file(root / "outside" / "agents" / "helper.md", "---\nname: helper\n---\n");
  write_file(root / "outside" / "agents" / "folder" / "agent.md", "---\nname: folder\n---\n");
  fs::create_directory_symlink(root / "outside", linked / ".agents");
  const fs::path project = add_project("p");
  write_file(root / "shared" / "agent.md", "---\nname: shared\n---\n");
  fs::create_directories(project / ".agents" / "agents");
  fs::create_directory_symlink(root / "shared", project / ".agents" / "agents" / "shared");
  // The first two paths leave the project at ".agents", the third only at the agent's own folder.
  // The error repeats the path as it was sent, not where it leads.
  for (const fs::path& path :
       {linked / ".agents" / "agents" / "helper.md", linked / ".agents" / "agents" / "folder" / "agent.md",
        project / ".agents" / "agents" / "shared" / "agent.md"})
    EXPECT_EQ(error_of("agents_delete", {{"path", path.string()}}), "路径超出允许的目录: " + path.string()) << path;
  EXPECT_TRUE(fs::exists(root / "outside" / "agents" / "helper.md"));
  EXPECT_TRUE(fs::exists(root / "outside" / "agents" / "folder" / "agent.md"));
  EXPECT_TRUE(fs::exists(root / "shared" / "agent.md"));
}

// The agents folder swapped for a link out of the project after the check:
// deleting an agent removes nothing where the link leads.
TEST_F(AgentCommands, DeletingThroughAFolderSwappedForALinkAfterTheCheckRemovesNothingThere) {
  // The path length, 9 or 15, goes into the folder names and gives each round its own project and
  // outside folder.
  for (const std::string file : {"helper.md", "folder/agent.md"}) {
    const fs::path project = add_project("swapped-" + std::to_string(file.size()));
    const fs::path outside = root / ("elsewhere-" + std::to_string(file.size()));
    const fs::path agents = project / ".agents" / "agents";
    write_file(agents / file, "---\nname: mine\n---\n");
    // The outside folder has a file at the same relative path, so a delete going through the
    // swapped folder would hit it.
    write_file(outside / file, "---\nname: theirs\n---\n");
    // The swap happens between the check and the removal; the path checked as being inside the
    // project then leads elsewhere.
    test::AfterCheck swap([&] {
      fs::remove_all(agents);
      fs::create_directory_symlink(outside, agents);
    });
    const fs::path path = agents / file;
    EXPECT_EQ(error_of("agents_delete", {{"path", path.string()}}), "路径超出允许的目录: " + path.string()) << file;
    EXPECT_EQ(read_file(outside / file), "---\nname: theirs\n---\n") << file;
  }
}

// The three commands that take a file path share one set of rules, tried first with paths that
// must be refused and then with deletes that must work.
TEST_F(AgentCommands, PathGuardAllowsOnlyTheGlobalAndRegisteredFolders) {
  const fs::path project = add_project("p");
  const fs::path pdir = project / ".agents" / "agents";
  // Has the layout of a project's agents folder, but the project is not registered, and that alone
  // makes it out of bounds.
  const fs::path stranger = root / "stranger" / ".agents" / "agents";
  write_file(pdir / "ok.md", "---\nname: ok\n---\n");
  write_file(stranger / "no.md", "x");
  write_file(global() / "agent.md", "x");
  write_file(global() / "sub" / "agent.md", "x");
  write_file(global() / "sub2" / "agent.md", "x");
  write_file(global() / "sub2" / "keep.txt", "x");
  const std::string outside = "目标不在全局（~/.gemini/config/agents）或已配置项目（.agents/agents）目录内，已拒绝";
  // The extension is checked first, and ".md" alone counts as having none. A relative path gets
  // its own message. "agent.md" directly in the agents folder is refused, as that name is meant
  // for the folder form.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {(pdir / "ok.MD").string(), "目标文件必须是 .md 格式"},
      {(pdir / ".md").string(), "目标文件必须是 .md 格式"},
      {"agent.md", "非法代理文件路径"},
      {(stranger / "no.md").string(), outside},
      {(global() / "agent.md").string(), outside},
      {(pdir / ".." / ".." / "x.md").string(), outside},
      // An agent folder named "." or ".." is no agent folder: the file lies in or above the agents folder.
      {(global() / ".." / "agent.md").string(), outside},
      {(global() / "." / "agent.md").string(), outside},
      {(pdir / "sub" / ".." / "agent.md").string(), outside},
      {(pdir / ".." / "agent.md").string(), outside},
  };
  // Real files at the places the ".." paths lead to, so a path that slipped through would delete
  // or change something that can be checked afterwards.
  write_file(global().parent_path() / "agent.md", "---\nname: above\n---\n");
  write_file(pdir.parent_path() / "agent.md", "---\nname: above\n---\n");
  for (const auto& [path, message] : refusals) {
    EXPECT_EQ(error_of("agents_delete", {{"path", path}}), message) << path;
    EXPECT_EQ(error_of("agents_set_model", {{"path", path}, {"model", "m"}}), message) << path;
    json::Json edit = save_args("edited", "d");
    edit["existingPath"] = path;
    EXPECT_EQ(error_of("agents_save", edit), message) << path;
  }
  EXPECT_EQ(read_file(global().parent_path() / "agent.md"), "---\nname: above\n---\n");
  EXPECT_EQ(read_file(pdir.parent_path() / "agent.md"), "---\nname: above\n---\n");
  EXPECT_TRUE(fs::exists(stranger / "no.md"));
  json::Json stranger_save = save_args("new-one", "d");
  stranger_save["scope"] = "project";
  stranger_save["projectPath"] = (root / "stranger").string();
  // A new agent has no file path to check, so here the folder derived from the project path is
  // what gets refused.
  EXPECT_EQ(error_of("agents_save", stranger_save), outside);
  EXPECT_FALSE(fs::exists(stranger / "new-one.md"));

  ASSERT_TRUE(call("agents_delete", {{"path", (pdir / "ok.md").string()}}));
  EXPECT_FALSE(fs::exists(pdir / "ok.md"));
  // The path is still allowed but the file is gone, so the failure now comes from the removal and
  // not from the path rules.
  EXPECT_TRUE(error_of("agents_delete", {{"path", (pdir / "ok.md").string()}}).starts_with("删除失败: "));
  ASSERT_TRUE(call("agents_delete", {{"path", (global() / "sub" / "agent.md").string()}}));
  // Deleting the folder form also removes the agent's folder once it is empty. The next case has
  // another file beside the agent, so that folder stays.
  EXPECT_FALSE(fs::exists(global() / "sub"));
  ASSERT_TRUE(call("agents_delete", {{"path", (global() / "sub2" / "agent.md").string()}}));
  EXPECT_TRUE(fs::exists(global() / "sub2" / "keep.txt"));

  // An agent folder that is a link to a shared folder: the agent goes, the link stays.
  const fs::path shared = root / "shared-agent";
  write_file(shared / "agent.md", "x");
  write_file(shared / "README", "x");
  // In the global folder a link leading elsewhere is followed, unlike in a project, where the same
  // delete is refused.
  fs::create_directory_symlink(shared, global() / "linked");
  ASSERT_TRUE(call("agents_delete", {{"path", (global() / "linked" / "agent.md").string()}}));
  EXPECT_FALSE(fs::exists(shared / "agent.md"));
  EXPECT_TRUE(fs::is_symlink(global() / "linked"));
  EXPECT_TRUE(fs::exists(shared / "README"));
}

// Each case breaks one thing in a request that is otherwise valid, or two things where that shows
// a rule holds regardless of the second.
TEST_F(AgentCommands, SaveChecksInOrder) {
  struct Case {
    std::function<void(json::Json&)> change;
    std::string error;
  };
  const std::string bad_name = "名称需为小写字母、数字或连字符（kebab-case），且不以连字符开头或结尾";
  // A reserved name is refused even when "existingPath" is set. Tool names are compared exactly,
  // so the leading space makes " read_file" unknown. The scope is case-sensitive, so "Global" is
  // not "global".
  const std::vector<Case> cases = {
      {[](json::Json& a) { a["name"] = "Upper"; }, bad_name},
      {[](json::Json& a) { a["name"] = "under_score"; }, bad_name},
      {[](json::Json& a) { a["name"] = "-lead"; }, bad_name},
      {[](json::Json& a) { a["name"] = "trail-"; }, bad_name},
      {[](json::Json& a) { a["name"] = "  "; }, bad_name},
      {[](json::Json& a) {
         a["name"] = "browser";
         a["existingPath"] = "/x.md";
       },
       "「browser」为 Antigravity 内置代理保留名，请更换其他名称"},
      {[](json::Json& a) {
         a["mainAgent"] = false;
         a["subagent"] = false;
       },
       "mainAgent 与 subagent 至少需要启用一项"},
      {[](json::Json& a) { a["description"] = " \n "; }, "描述不能为空"},
      {[](json::Json& a) {
         a["tools"] = {"read_file", " read_file"};
       },
       "未知工具名「 read_file」"},
      {[](json::Json& a) { a["scope"] = "project"; }, "未选择项目"},
      {[](json::Json& a) { a["scope"] = "Global"; }, "未知作用域: Global"},
  };
  for (const auto& c : cases) {
    // The double hyphen is itself a valid name: the cases that leave it alone get past the name
    // check to their own error.
    json::Json args = save_args("ok--name", "d");
    c.change(args);
    EXPECT_EQ(error_of("agents_save", args), c.error) << json::dump_compact(args);
  }
  // Checks come before any folder is created, so after all these refusals the global agents folder
  // is still missing.
  EXPECT_FALSE(fs::exists(global()));

  // A line break in the description becomes a space, the prompt is trimmed, and "inherit" is not
  // written. Both flags differ from their defaults here, so both appear in the file. The blank
  // "existingPath" counts as none.
  json::Json both = save_args("both-flags", "line one\nline two");
  both["mainAgent"] = true;
  both["subagent"] = false;
  both["model"] = "inherit";
  both["prompt"] = "  P  ";
  both["existingPath"] = " ";
  auto path = call("agents_save", both);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(path->get<std::string>()),
            "---\nname: both-flags\ndescription: line one line two\nmainAgent: true\nsubagent: false\n---\n\nP\n");
  // The folder form takes the name as well: a new "taken.md" beside "taken/agent.md" would give
  // two agents of one name.
  write_file(global() / "taken" / "agent.md", "x");
  EXPECT_EQ(error_of("agents_save", save_args("taken", "d")), "代理「taken」已存在");
}

TEST_F(AgentCommands, SetModelRewritesOnlyTheTopLevelModelLine) {
  const fs::path dir = global();
  struct Case {
    std::string before, model, after;
  };
  // The line is replaced in place and CRLF is kept. "inherit" removes the first "model" line only,
  // so "second" remains. The nested "model: keep" is not the top-level key, so the new line is
  // added at the end of the front matter. Without a line to remove, "inherit" changes nothing.
  const std::vector<Case> cases = {
      {"---\r\nname: a\r\nmodel: old\r\n---\r\nbody\r\n", "new", "---\r\nname: a\r\nmodel: new\r\n---\r\nbody\r\n"},
      {"---\nname: a\nmodel: old\nmodel: second\n---\n", " inherit ", "---\nname: a\nmodel: second\n---\n"},
      {"---\nname: a\nnested:\n  model: keep\n---\nb", "m", "---\nname: a\nnested:\n  model: keep\nmodel: m\n---\nb"},
      {"---\nname: a\n---\nb\n", "inherit", "---\nname: a\n---\nb\n"},
  };
  for (const auto& c : cases) {
    write_file(dir / "a.md", c.before);
    auto r = call("agents_set_model", {{"path", (dir / "a.md").string()}, {"model", c.model}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "a.md"), c.after) << c.before;
  }
  // The front matter has to be present and closed, since the command must know where the line
  // belongs. Each refusal leaves the file as it was, even the empty one.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"", "该文件缺少标准 YAML frontmatter（---）"},
      {"name: a\n", "该文件缺少标准 YAML frontmatter（---）"},
      {"---\nname: a\n", "frontmatter 未闭合"},
  };
  for (const auto& [text, message] : failures) {
    write_file(dir / "a.md", text);
    EXPECT_EQ(error_of("agents_set_model", {{"path", (dir / "a.md").string()}, {"model", "m"}}), message);
    EXPECT_EQ(read_file(dir / "a.md"), text);
  }
  EXPECT_TRUE(
      error_of("agents_set_model", {{"path", (dir / "gone.md").string()}, {"model", "m"}}).starts_with("读取失败: "));
}

}  // namespace
}  // namespace kovra::agents
