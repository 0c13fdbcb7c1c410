/*
 * Checks how MCP server entries are read from and written to the global and per-project
 * configuration files, both through direct functions and through named commands. Direct calls test
 * the file rules: key order, carried members, links, special files and concurrent updates. The
 * command tests add argument decoding and the demand that a target project is registered. Tests
 * usually compare the file on disk after a call, because a refused update must leave its bytes
 * alone. The fixture's root and home_dir hold the files, and add_project registers a project
 * before commands may write to it.
 */
#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "agentcfg_env.hpp"
#include "platform/dynlib.hpp"

namespace kovra::mcp {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Shared helpers for the tests below. error_of turns success into "(succeeded)", so comparing it
// with an expected message also fails, with readable output, when a call unexpectedly works.
class McpFiles : public test::AgentCfgA {
 protected:
  fs::path global_file() const { return home_dir / ".gemini" / "config" / "mcp_config.json"; }
  std::string error_of(const Status& s) { return s ? "(succeeded)" : s.error(); }
};

TEST_F(McpFiles, UpdateSortsEveryLevelAndCarriesUnknownMembers) {
  // 9007199254740993 is 2^53 + 1, which a double would round, and 18446744073709551615 is the
  // largest unsigned 64-bit value. Both must survive the rewrite unchanged, along with members the
  // update knows nothing about, such as "zeta" and "custom".
  write_file(global_file(),
             R"({"zeta": {"keep": [1, 2], "n": 9007199254740993}, "mcpServers": {"b": {"url": "http://x", "z": 1, )"
             R"("a": 18446744073709551615}, "a": {"command": "run", "args": ["--x"], "custom": {"y": 2, "x": 1}}}})");
  ASSERT_TRUE(save_server("global", std::nullopt, "c", R"({"command":"cc","args":[],"env":{}})"));
  EXPECT_EQ(read_file(global_file()), read_file(test::fixture_a("mcp_sorted_carried.json")));

  // Listing shows the stored objects, sorted, with every key.
  auto listed = call("mcp_list");
  // No projectPath is passed, so the project half is an empty object rather than an error. Arrays
  // keep their order; sorting applies to object keys.
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(json::dump_compact(*listed),
            R"({"global":{"a":{"args":["--x"],"command":"run","custom":{"x":1,"y":2}},)"
            R"("b":{"a":18446744073709551615,"url":"http://x","z":1},"c":{"args":[],"command":"cc","env":{}}},)"
            R"("project":{}})");
}

TEST_F(McpFiles, ScopesAndProjectPaths) {
  struct Case {
    std::string scope;
    std::optional<std::string> project;
    std::string expect;  // path, or "error <text>"
  };
  const std::string p = (root / "p").string();
  // Global scope ignores the project argument. For project scope, whitespace counts as
  // unspecified, but a path with a leading space is used untrimmed. Scope names are
  // case-sensitive, so "Global" is unknown.
  const std::vector<Case> cases = {
      {"global", std::nullopt, global_file().string()},
      {"global", " anything ", global_file().string()},
      {"project", p, p + "/.agents/mcp_config.json"},
      {"project", " " + p, " " + p + "/.agents/mcp_config.json"},  // the path as given
      {"project", std::nullopt, "error 未指定项目"},
      {"project", "", "error 未指定项目"},
      {"project", " \t", "error 未指定项目"},
      {"Global", std::nullopt, "error 未知作用域: Global"},
      {"", std::nullopt, "error 未知作用域: "},
  };
  for (const auto& c : cases) {
    auto got = config_path(c.scope, c.project);
    EXPECT_EQ(got ? got->string() : "error " + got.error(), c.expect) << c.scope;
  }
}

TEST_F(McpFiles, ServerArgumentsAreCheckedBeforeTheScope) {
  // The scope is invalid in all these calls, so whichever message appears shows which check ran
  // first: the blank name, then the JSON shape, then the scope. None of them may create the file.
  EXPECT_EQ(error_of(save_server("nope", std::nullopt, "  ", "{}")), "服务器名称不能为空");
  EXPECT_EQ(error_of(save_server("nope", std::nullopt, "x", "[1]")), "服务器配置必须是 JSON 对象");
  EXPECT_TRUE(error_of(save_server("nope", std::nullopt, "x", "{")).starts_with("服务器配置 JSON 不合法: "));
  EXPECT_EQ(error_of(save_server("nope", std::nullopt, "x", "{}")), "未知作用域: nope");
  EXPECT_FALSE(fs::exists(global_file()));
}

TEST_F(McpFiles, PaddedNamesAndSwitching) {
  // Saving trims the name, so the stored key is "srv".
  ASSERT_TRUE(save_server("global", std::nullopt, "  srv  ", R"({"command":"a","env":{"K":"v"}})"));
  // Padded names do not match the stored key for removal or switching.
  ASSERT_TRUE(set_server_disabled("global", std::nullopt, " srv ", true));
  ASSERT_TRUE(remove_server("global", std::nullopt, " srv "));
  // Both padded calls reported success without effect: the entry is still there and has gained no
  // "disabled" member. An absent name is not an error for either operation.
  EXPECT_EQ(json_document::dump(read_servers(global_file())), R"({
  "srv": {
    "command": "a",
    "env": {
      "K": "v"
    }
  }
})");
  ASSERT_TRUE(set_server_disabled("global", std::nullopt, "srv", true));
  EXPECT_EQ(read_servers(global_file())["srv"].dump(), R"({"command":"a","disabled":true,"env":{"K":"v"}})");
  // Enabling removes the "disabled" member instead of storing false, which restores the entry to
  // its earlier form.
  ASSERT_TRUE(set_server_disabled("global", std::nullopt, "srv", false));
  EXPECT_EQ(read_servers(global_file())["srv"].dump(), R"({"command":"a","env":{"K":"v"}})");
  // Saving replaces the whole entry.
  ASSERT_TRUE(set_server_disabled("global", std::nullopt, "srv", true));
  // The entry was disabled just before this save. Nothing is merged from it, so "disabled" and
  // "env" both go.
  ASSERT_TRUE(save_server("global", std::nullopt, "srv", R"({"command":"b"})"));
  EXPECT_EQ(read_servers(global_file())["srv"].dump(), R"({"command":"b"})");
  ASSERT_TRUE(remove_server("global", std::nullopt, "srv"));
  // Removing the last server leaves an empty mcpServers object; the file itself stays.
  EXPECT_EQ(read_file(global_file()), "{\n  \"mcpServers\": {}\n}");
}

TEST_F(McpFiles, MissingAndBlankFilesAreEmptyDocuments) {
  const std::string p = (root / "proj").string();
  // Reading a missing file yields an empty object and must not create the project folder as a side
  // effect.
  EXPECT_EQ(read_servers(project_config_path(p)).dump(), "{}");
  EXPECT_FALSE(fs::exists(root / "proj"));
  // Switching an unknown server succeeds and still writes the document, creating the folders on
  // the way, but adds no entry for "x".
  ASSERT_TRUE(set_server_disabled("project", p, "x", true));
  EXPECT_EQ(read_file(project_config_path(p)), "{\n  \"mcpServers\": {}\n}");

  write_file(global_file(), " \n\t ");
  EXPECT_EQ(read_servers(global_file()).dump(), "{}");
  // With a duplicate member the last value wins, so "d" is stored.
  ASSERT_TRUE(save_server("global", std::nullopt, "s", R"({"command":"c","command":"d"})"));
  EXPECT_EQ(read_file(global_file()), "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"d\"\n    }\n  }\n}");
}

// A file the update cannot use is left exactly as it was.
TEST_F(McpFiles, UnusableFilesAreNeverReplaced) {
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  // The prefix tells the failing stage. A byte order mark or truncated text is a parse failure,
  // while the lone 0xE9 byte is not valid UTF-8 and fails earlier, while reading.
  const std::vector<Case> cases = {
      {"[]", "MCP 配置文件顶层不是 JSON 对象"},
      {R"({"mcpServers": []})", "mcpServers 字段不是对象"},
      {"\xEF\xBB\xBF{\"mcpServers\": {}}", "MCP 配置文件解析失败: "},
      {"{\"mcpServers\": {", "MCP 配置文件解析失败: "},
      {"{\"mcpServers\": {\"a\": {\"command\": \"caf\xE9\"}}}", "MCP 配置文件读取失败: "},
  };
  for (const auto& c : cases) {
    write_file(global_file(), c.content);
    // All three operations run before the first expectation is checked, each on the same unusable
    // file.
    for (const Status& s : {save_server("global", std::nullopt, "n", "{}"), remove_server("global", std::nullopt, "a"),
                            set_server_disabled("global", std::nullopt, "a", true)}) {
      EXPECT_TRUE(error_of(s).starts_with(c.error_prefix)) << error_of(s) << " for " << c.content;
    }
    EXPECT_EQ(read_file(global_file()), c.content);
    // Reading is lenient where updating is strict: the same content that blocks a write lists as
    // no servers.
    EXPECT_EQ(read_servers(global_file()).dump(), "{}");
  }
  // A folder now stands where the file belongs, which gives a read failure rather than counting as
  // a missing file.
  fs::remove(global_file());
  fs::create_directories(global_file());
  EXPECT_TRUE(error_of(save_server("global", std::nullopt, "n", "{}")).starts_with("MCP 配置文件读取失败: "));
}

// The editor's "添加" of a name already configured leaves that server as it
// was; its "编辑" (no `create`) replaces the entry as before.
TEST_F(McpFiles, AddingNeverReplacesAServerOfThatName) {
  const fs::path proj = add_project("proj");
  const std::string original = R"({"mcpServers": {"fs": {"command": "mine", "env": {"TOKEN": "t"}}}, "zeta": 1})";
  write_file(project_config_path(proj.string()), original);
  // "create" is taken as a JSON value so that true, false and null can all be sent through the one
  // helper.
  const auto save = [&](std::string_view name, std::string_view server, json::Json create) {
    return answer("mcp_save", {{"scope", "project"},
                               {"projectPath", proj.string()},
                               {"name", name},
                               {"serverJson", server},
                               {"create", create}});
  };
  // The name is trimmed before the duplicate check, so " fs " collides with "fs". The original is
  // compact and unsorted, so comparing its bytes would reveal even a harmless rewrite.
  EXPECT_EQ(save(" fs ", R"({"command":"npx"})", true), "error 已存在同名 MCP 服务器「fs」");
  EXPECT_EQ(read_file(project_config_path(proj.string())), original);

  EXPECT_EQ(save("git", R"({"command":"g"})", true), "ok null");
  EXPECT_EQ(save("fs", R"({"command":"b"})", false), "ok null");
  // A null "create" acts like false: the "git" entry added two steps earlier is replaced.
  EXPECT_EQ(save("git", R"({"command":"h"})", nullptr), "ok null");
  EXPECT_EQ(read_servers(project_config_path(proj.string())).dump(), R"({"fs":{"command":"b"},"git":{"command":"h"}})");
}

TEST_F(McpFiles, IndexServerReplacesTheWholeEntry) {
  const std::string p = (root / "proj").string();
  // The old entry carries "disabled" and an extra member, so a merge instead of a replacement
  // would show in the comparison below.
  ASSERT_TRUE(save_server("project", p, "kovra-index", R"({"command":"old","disabled":true,"extra":1})"));
  ASSERT_TRUE(save_server("project", p, "other", R"({"command":"o"})"));
  ASSERT_TRUE(register_index_server(p));
  auto servers = read_servers(project_config_path(p));
  // The outer braces hold pairs that start with a string, so they build an object; the three plain
  // strings after "args" build an array.
  json_document::Value expected = {{"command", platform::executable_path().value().string()},
                                   {"args", {"--mcp-index", "--project", p}}};
  EXPECT_EQ(servers["kovra-index"], expected);
  EXPECT_EQ(servers["other"].dump(), R"({"command":"o"})");
  auto [global, project] = read_scopes(p);
  EXPECT_EQ(global.dump(), "{}");
  EXPECT_EQ(project, servers);
}

// The entry never lands where a linked .agents folder (or a linked file in
// it) points, outside the project; a missing project folder gets no entry.
TEST_F(McpFiles, IndexServerRefusesLinksOutOfTheProject) {
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    std::function<void(const fs::path& project)> plant;
  } cases[] = {
      {"linked .agents", [&](const fs::path& p) { fs::create_symlink(outside, p / ".agents"); }},
      {"linked mcp_config.json",
       [&](const fs::path& p) {
         fs::create_directories(p / ".agents");
         fs::create_symlink(outside / "mcp_config.json", p / ".agents" / "mcp_config.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a project folder of its own, so a link planted by one cannot affect the next.
    const fs::path project = root / "linked" / c.what;
    fs::create_directories(project);
    c.plant(project);
    EXPECT_EQ(error_of(register_index_server(project.string())), "路径经过链接或无效目录");
    // In the second case the link's target does not exist yet, so writing through the link would
    // create it here. An empty folder proves that neither route was followed.
    EXPECT_TRUE(fs::is_empty(outside));
  }
  // A missing project must fail without its folder being created. This differs from save_server,
  // which creates missing folders for a project path.
  EXPECT_NE(error_of(register_index_server((root / "gone").string())), "(succeeded)");
  EXPECT_FALSE(fs::exists(root / "gone"));
}

// The user's own file is written through its link; a project's file only
// while its link stays in the project. A link out of the project (say to the
// user's own file with its keys) is refused: nothing there is written, and no
// copy of it lands in the project.
TEST_F(McpFiles, ProjectLinksOutOfTheProjectAreRefused) {
  const std::string secret = R"({"mcpServers":{"keys":{"env":{"API_KEY":"sk-secret"}}}})";
  write_file(root / "dotfiles" / "mcp.json", "{}");
  write_file(root / "outside" / "mcp_config.json", secret);
  fs::create_directories(global_file().parent_path());
  fs::create_symlink(root / "dotfiles" / "mcp.json", global_file());
  ASSERT_TRUE(save_server("global", std::nullopt, "g", R"({"command":"g"})"));
  // Replacing the file by renaming over the link's own path would turn the link into a regular
  // file. The update has to reach the target and leave the link in place.
  EXPECT_TRUE(fs::is_symlink(global_file()));
  EXPECT_NE(read_file(root / "dotfiles" / "mcp.json").find("\"g\""), std::string::npos);

  struct Case {
    const char* what;
    const char* link;  // what must stay a link
    std::function<void(const fs::path& agents)> plant;
  } cases[] = {
      {"relative link", ".agents/mcp_config.json",
       [&](const fs::path& a) {
         fs::create_directories(a);
         // The link is resolved from its own folder: from root/linked/relative link/.agents, three
         // steps up lead to root, and then into outside.
         fs::create_symlink("../../../outside/mcp_config.json", a / "mcp_config.json");
       }},
      {"absolute link", ".agents/mcp_config.json",
       [&](const fs::path& a) {
         fs::create_directories(a);
         fs::create_symlink(root / "outside" / "mcp_config.json", a / "mcp_config.json");
       }},
      {"link to a link", ".agents/mcp_config.json",
       [&](const fs::path& a) {
         fs::create_directories(a);
         fs::create_symlink(root / "outside" / "mcp_config.json", a / "hop.json");
         // The first hop stays inside .agents and only the second leaves the project, so checking
         // just the immediate target would let this through.
         fs::create_symlink("hop.json", a / "mcp_config.json");
       }},
      {"linked folder", ".agents", [&](const fs::path& a) { fs::create_symlink(root / "outside", a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path project = root / "linked" / c.what;
    const fs::path file = project / ".agents" / "mcp_config.json";
    fs::create_directories(project);
    c.plant(project / ".agents");
    // The message names the path inside the project, not the place the link leads to.
    const std::string refused = "路径超出允许的目录: " + file.string();
    EXPECT_EQ(error_of(save_server("project", project.string(), "x", R"({"command":"x"})")), refused);
    EXPECT_EQ(error_of(remove_server("project", project.string(), "keys")), refused);
    EXPECT_EQ(error_of(set_server_disabled("project", project.string(), "keys", true)), refused);
    EXPECT_EQ(read_file(root / "outside" / "mcp_config.json"), secret);
    EXPECT_TRUE(fs::is_symlink(project / c.link));
    // The iterator does not follow folder links by default, so a linked .agents is not entered.
    // is_regular_file does follow links, hence the extra is_symlink test: the search is for real
    // copies of the key inside the project.
    for (const auto& entry : fs::recursive_directory_iterator(project)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        EXPECT_EQ(read_file(entry.path()).find("sk-secret"), std::string::npos) << entry.path();
      }
    }
  }

  // A link that stays in the project is written through and stays.
  const fs::path project = root / "p";
  write_file(project / "shared" / "mcp.json", R"({"mcpServers":{"a":{"command":"a"}}})");
  fs::create_directories(project / ".agents");
  fs::create_symlink("../shared/mcp.json", project / ".agents" / "mcp_config.json");
  // The link resolves to shared/mcp.json within the same project, so both updates are allowed and
  // land in that target.
  ASSERT_TRUE(save_server("project", project.string(), "x", R"({"command":"x"})"));
  ASSERT_TRUE(set_server_disabled("project", project.string(), "a", true));
  EXPECT_TRUE(fs::is_symlink(project / ".agents" / "mcp_config.json"));
  EXPECT_EQ(json_document::parse(read_file(project / "shared" / "mcp.json"))->dump(),
            R"({"mcpServers":{"a":{"command":"a","disabled":true},"x":{"command":"x"}}})");
}

TEST_F(McpFiles, ConcurrentUpdatesOfOneFileKeepEveryChange) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(save_server("global", std::nullopt, fmt::format("s{}-{}", t, i), R"({"command":"x"})"));
    });
  for (auto& t : threads) t.join();
  // Each thread writes its own names, s0-0 to s7-9, so 8 times 10 gives 80 entries. An update that
  // read the file before another thread's write finished would drop entries and lower the count.
  EXPECT_EQ(read_servers(global_file()).size(), static_cast<size_t>(kThreads * kEach));
}

// A cloned repository may hold a FIFO or a link to a device where a
// configuration file belongs: the pages read nothing from it, never wait on
// it, and never replace it.
TEST_F(McpFiles, FifosAndDevicesAreNeitherReadNorReplaced) {
  const fs::path fifo_proj = add_project("fifo");
  const fs::path zero_proj = add_project("zero");
  fs::create_directories(fifo_proj / ".agents");
  ASSERT_EQ(::mkfifo((fifo_proj / ".agents" / "mcp_config.json").c_str(), 0600), 0);
  fs::create_directories(zero_proj / ".agents");
  fs::create_symlink("/dev/zero", zero_proj / ".agents" / "mcp_config.json");
  fs::create_directories(fifo_proj / ".agents" / "skills" / "piped");
  ASSERT_EQ(::mkfifo((fifo_proj / ".agents" / "skills" / "piped" / "SKILL.md").c_str(), 0600), 0);
  fs::create_directories(zero_proj / ".agents" / "skills" / "zeros");
  fs::create_symlink("/dev/zero", zero_proj / ".agents" / "skills" / "zeros" / "SKILL.md");
  const fs::path settings = home_dir / ".gemini" / "antigravity-cli" / "settings.json";
  fs::create_directories(settings.parent_path());
  // This link must be planted before the permission commands at the end, which read settings.json
  // from the home folder.
  fs::create_symlink("/dev/zero", settings);

  for (const fs::path& proj : {fifo_proj, zero_proj}) {
    const std::string p = proj.string();
    EXPECT_EQ(answer("mcp_list", {{"projectPath", p}}), R"(ok {"global":{},"project":{}})") << p;
    EXPECT_EQ(answer("skills_list", {{"projectPath", p}}), "ok []") << p;
    // The same save is refused at different stages. The device link leaves the project and fails
    // the location check, while the FIFO lies inside the project, passes that check and is refused
    // on reading.
    EXPECT_EQ(answer("mcp_save", {{"scope", "project"}, {"projectPath", p}, {"name", "s"}, {"serverJson", "{}"}}),
              proj == zero_proj ? "error 路径超出允许的目录: " + (proj / ".agents" / "mcp_config.json").string()
                                : "error MCP 配置文件读取失败: 不是普通文件")
        << p;
  }
  // symlink_status examines the entry itself, without following links or opening it, so this check
  // cannot block on the FIFO.
  EXPECT_EQ(fs::symlink_status(fifo_proj / ".agents" / "mcp_config.json").type(), fs::file_type::fifo);
  EXPECT_TRUE(fs::is_symlink(zero_proj / ".agents" / "mcp_config.json"));

  EXPECT_EQ(answer("permissions_get"), "error 读取 settings.json 失败（为保护已有配置已中止）: 不是普通文件");
  // Saving reads the existing settings first and stops when that fails, so the link is not
  // overwritten by the new lists.
  EXPECT_EQ(answer("permissions_save", {{"deny", json::Json::array()}, {"ask", json::Json::array()},
                                        {"allow", json::Json::array({"Read(*)"})}}),
            "error 读取 settings.json 失败（为保护已有配置已中止）: 不是普通文件");
  EXPECT_TRUE(fs::is_symlink(settings));
}

TEST_F(McpFiles, CommandsWriteOnlyIntoRegisteredProjects) {
  const fs::path stranger = root / "stranger";
  fs::create_directories(stranger);
  // This is a JSON string holding JSON text, not an object: serverJson arrives as text and is
  // parsed by the command.
  const json::Json server = R"({"command":"x"})";
  auto args = [&](std::string scope, json::Json project) {
    return json::Json{{"scope", scope}, {"projectPath", project}, {"name", "s"}, {"serverJson", server}};
  };
  // The folder exists but was never passed to add_project, so all three writing commands must
  // refuse it and leave no .agents folder behind.
  EXPECT_EQ(answer("mcp_save", args("project", stranger.string())), "error 目标项目不在已配置项目列表中，已拒绝");
  EXPECT_EQ(answer("mcp_delete", {{"scope", "project"}, {"projectPath", stranger.string()}, {"name", "s"}}),
            "error 目标项目不在已配置项目列表中，已拒绝");
  EXPECT_EQ(answer("mcp_set_disabled",
                   {{"scope", "project"}, {"projectPath", stranger.string()}, {"name", "s"}, {"disabled", true}}),
            "error 目标项目不在已配置项目列表中，已拒绝");
  EXPECT_FALSE(fs::exists(stranger / ".agents"));

  // A missing project and a misspelt scope keep their own messages; neither is reported as an
  // unregistered project, even though stranger is one.
  EXPECT_EQ(answer("mcp_save", args("project", nullptr)), "error 未指定项目");
  EXPECT_EQ(answer("mcp_save", args("Project", stranger.string())), "error 未知作用域: Project");

  const fs::path proj = add_project("proj");
  // Registered: the normalised spelling matches.
  EXPECT_EQ(answer("mcp_save", args("project", proj.string() + "/")), "ok null");
  EXPECT_EQ(answer("mcp_set_disabled",
                   {{"scope", "project"}, {"projectPath", proj.string()}, {"name", "s"}, {"disabled", true}}),
            "ok null");
  EXPECT_EQ(answer("mcp_list", {{"projectPath", proj.string()}}),
            R"(ok {"global":{},"project":{"s":{"command":"x","disabled":true}}})");
  EXPECT_EQ(answer("mcp_delete", {{"scope", "project"}, {"projectPath", proj.string()}, {"name", "s"}}), "ok null");
  // With a null projectPath the project half is empty whatever project was used before.
  EXPECT_EQ(answer("mcp_list", {{"projectPath", nullptr}}), R"(ok {"global":{},"project":{}})");

  // Arguments are decoded before the command does its work, so the missing key is reported with
  // both its own name and the command's.
  EXPECT_EQ(answer("mcp_set_disabled", {{"scope", "global"}, {"name", "s"}}),
            "error invalid args `disabled` for command `mcp_set_disabled`: command mcp_set_disabled missing required "
            "key disabled");
}

}  // namespace
}  // namespace kovra::mcp
