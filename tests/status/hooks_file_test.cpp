/*
 * Exercises reading, installing, editing and deleting entries in hooks.json, both through the
 * command table and by calling the functions directly. The fixture points HOME at a temporary
 * folder, so the global file the commands find is one the test can seed and read back. Most tests
 * write a file, run a command, then compare the answer text and the whole file, because key order,
 * indentation and untouched entries are part of what is checked. Calls within a test build on one
 * another: each starts from the file the previous one left. The last tests use the same fixture
 * for dropping agent sessions and tab models.
 */
#include "hooks/hooks_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent_state.hpp"
#include "app/app_state.hpp"
#include "lib/hooks_commands.hpp"
#include "platform/dynlib.hpp"
#include "shell/command_harness.hpp"
#include "shell/main_loop.hpp"
#include "support/temp_dir.hpp"

namespace kovra::hooks {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Content that amounts to nothing reads as an empty object: a missing file, an empty one, one of
// whitespace, or one holding just byte-order marks. Any valid JSON root is accepted here, arrays
// and strings included; rejecting a root that is not an object is left to the callers. Failures
// come in two wordings, one for text that does not parse and one for a file that cannot be read.
TEST(HooksFile, Reading) {
  test::TempDir dir;
  const fs::path f = dir / "hooks.json";
  EXPECT_EQ(read_hooks_file(f)->dump(), "{}");  // missing
  struct Case {
    std::string text, dump;
  } cases[] = {
      {"", "{}"},
      {"  \n\t", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", "{}"},
      {"\xEF\xBB\xBF{\"b\":1,\"a\":[]}", R"({"a":[],"b":1})"},
      {"[1,2]", "[1,2]"},
      {"\"text\"", "\"text\""},
  };
  for (const auto& c : cases) {
    write_file(f, c.text);
    auto v = read_hooks_file(f);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->dump(), c.dump);
  }
  write_file(f, "{\"a\":");
  auto v = read_hooks_file(f);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with(f.string() + " 解析失败: ")) << v.error();
  // The byte 0xFF cannot occur in UTF-8, so this counts as a failed read and not as a parse error,
  // although the JSON around it is well formed.
  write_file(f, "{\"a\":\"\xff\"}");
  v = read_hooks_file(f);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("读取 " + f.string() + " 失败（为保护已有配置已中止）: ")) << v.error();
  // A directory at the path must be an error. Taking it for a missing file would yield {} and hide
  // the problem.
  fs::create_directory(dir / "d.json");
  v = read_hooks_file(dir / "d.json");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("读取 ")) << v.error();
}

// The path is wrapped in single quotes, within which a POSIX shell expands nothing, so $(rm),
// spaces and semicolons stay literal. A single quote in the path closes the quoting, adds an
// escaped quote and reopens it: it's becomes it'\''s.
TEST(HooksFile, QuotingForTheShell) {
  EXPECT_EQ(quote_exe_path("/opt/kovra/kovra"), "'/opt/kovra/kovra'");
  EXPECT_EQ(quote_exe_path("/home/a b/it's (x86)/k;$(rm)"), R"('/home/a b/it'\''s (x86)/k;$(rm)')");
  EXPECT_EQ(hook_command_line("/opt/k", 45913), "'/opt/k' --hook-relay --port 45913");
}

class HooksCommands : public ::testing::Test {
 protected:
  HooksCommands() {
    app::register_hooks_commands(table);
    loop.attach(app);
    // The app owns both objects through the unique_ptr passed to manage; state and store are
    // borrowed pointers, valid only while app lives.
    state = &app.manage(std::make_unique<app::AppState>(app::Config{}));
    store = &app.manage(std::make_unique<agent_state::AgentStateStore>());
  }
  // Flattens the result to one string, "ok " plus the JSON value or "error " plus the message, so
  // a single comparison covers both outcome and content.
  std::string call(std::string name, std::string_view args = "{}") {
    return test::answer_text(test::call_command(app, table, std::move(name), args));
  }
  fs::path global() const { return home / ".gemini" / "config" / "hooks.json"; }
  // Installed entries name the running executable, which here is the test binary, so the expected
  // text has to be computed and cannot be a fixed path.
  std::string command_line(uint16_t port) const {
    return hook_command_line(*platform::executable_path(), port);
  }
  // The written form of the built-in entry for `port`.
  std::string builtin(uint16_t port, std::string_view indent = "  ") const {
    // The entry is dumped as if it were the root, then the indent is added after each newline to
    // nest it one level down. The first line gets none because it follows its key on the same
    // line: "{\n  x" turns into "{\n    x".
    std::string entry = json_document::dump(builtin_entry(command_line(port)));
    std::string out;
    for (char c : entry) {
      out += c;
      if (c == '\n') out += indent;
    }
    return out;
  }

  test::TempDir home;
  // Must stay below home: members are initialised in declaration order and this one reads home's
  // path. Being above app, it is also destroyed after it, so HOME still points at the folder while
  // app goes away.
  test::ScopedEnv home_env{"HOME", home.path().string()};
  app::App app;
  app::CommandTable table;
  test::MainLoop loop;
  app::AppState* state = nullptr;
  agent_state::AgentStateStore* store = nullptr;
};

TEST_F(HooksCommands, InstallWritesTheSortedEntry) {
  // With no file present, status answers false and uninstall succeeds without creating one.
  EXPECT_EQ(call("hooks_status"), "ok false");
  EXPECT_EQ(call("uninstall_hooks"), "ok null");
  EXPECT_FALSE(fs::exists(global()));

  EXPECT_EQ(call("install_hooks"), "ok null");
  // The first line of this text lands where the placeholder stands, but the others carry their
  // full indentation, so they must match a placeholder indented by six spaces.
  constexpr std::string_view kHandler = R"({
        "command": CMD,
        "timeout": 5,
        "type": "command"
      })";
  constexpr std::string_view kGroup = R"({
        "hooks": [
          {
            "command": CMD,
            "timeout": 5,
            "type": "command"
          }
        ],
        "matcher": "*"
      })";
  // Doubled braces come out as single ones. Placeholder 0, the bare handler, serves four events;
  // placeholder 1, the group with a matcher, serves the two tool events. Keys are in byte order,
  // which puts the capitalised event names before "enabled".
  std::string expected = fmt::format(R"({{
  "kovra-hook": {{
    "PostInvocation": [
      {0}
    ],
    "PostToolUse": [
      {1}
    ],
    "PreInvocation": [
      {0}
    ],
    "PreToolUse": [
      {1}
    ],
    "SessionStart": [
      {0}
    ],
    "Stop": [
      {0}
    ],
    "enabled": true
  }}
}})",
                                     kHandler, kGroup);
  // Dumping the command as JSON adds the quotes and any escapes it needs. The loop then replaces
  // all six CMD marks, searching from the front each time, so it relies on the command not
  // containing CMD itself.
  const std::string cmd = json::Json(command_line(45913)).dump();
  for (auto at = expected.find("CMD"); at != std::string::npos; at = expected.find("CMD")) expected.replace(at, 3, cmd);
  EXPECT_EQ(read_file(global()), expected);
  // Ties builtin() to the literal text above, which lets the later tests use the helper in place
  // of the full listing.
  EXPECT_EQ(read_file(global()), "{\n  \"kovra-hook\": " + builtin(45913) + "\n}");
  EXPECT_EQ(call("hooks_status"), "ok true");

  // Other entries stay, sorted; a changed port and a hand-disabled entry are rewritten.
  write_file(global(), R"({"zeta":{"Stop":[]},"kovra-hook":{"enabled":false,"x":1},"alpha":{"b":1,"a":2}})");
  // The port is taken from the config when the command runs, so this change shows in the next
  // install: 45913 becomes 46000 in the written command.
  state->with_config([](app::Config& c) { c.settings.hookPort = 46000; });
  EXPECT_EQ(call("install_hooks"), "ok null");
  EXPECT_EQ(read_file(global()), "{\n  \"alpha\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"kovra-hook\": " +
                                     builtin(46000) + ",\n  \"zeta\": {\n    \"Stop\": []\n  }\n}");

  EXPECT_EQ(call("uninstall_hooks"), "ok null");
  EXPECT_EQ(read_file(global()),
            "{\n  \"alpha\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"zeta\": {\n    \"Stop\": []\n  }\n}");
  EXPECT_EQ(call("hooks_status"), "ok false");
}

TEST_F(HooksCommands, DamagedFilesAreNotReplaced) {
  fs::create_directories(global().parent_path());
  // Valid JSON with an array as root: install refuses and leaves the bytes alone, whereas
  // uninstall finds nothing to remove, reports success and still rewrites the file in indented
  // form.
  write_file(global(), "[1]");
  EXPECT_EQ(call("install_hooks"), "error hooks.json 顶层不是 JSON 对象");
  EXPECT_EQ(read_file(global()), "[1]");
  EXPECT_EQ(call("uninstall_hooks"), "ok null");
  EXPECT_EQ(read_file(global()), "[\n  1\n]");

  write_file(global(), "{\"a\":");
  EXPECT_TRUE(call("install_hooks").starts_with("error " + global().string() + " 解析失败: "));
  EXPECT_EQ(read_file(global()), "{\"a\":");

  // A byte-order mark: installing repairs it; status and removal see it as broken until then.
  write_file(global(), "\xEF\xBB\xBF{\"kovra-hook\":{}}");
  EXPECT_EQ(call("hooks_status"), "ok false");
  EXPECT_TRUE(call("uninstall_hooks").starts_with("error hooks.json 解析失败: "));
  EXPECT_EQ(call("install_hooks"), "ok null");
  EXPECT_EQ(call("hooks_status"), "ok true");
  EXPECT_FALSE(read_file(global()).starts_with("\xEF"));

  // Install accepts an empty file as {}, in line with read_hooks_file. Uninstall parses the text
  // as it stands and fails, unlike its success when no file exists.
  write_file(global(), "");
  EXPECT_EQ(call("hooks_status"), "ok false");
  EXPECT_TRUE(call("uninstall_hooks").starts_with("error hooks.json 解析失败: "));
  EXPECT_EQ(call("install_hooks"), "ok null");
  EXPECT_EQ(read_file(global()), "{\n  \"kovra-hook\": " + builtin(45913) + "\n}");
}

// Saves, switches, deletes and installs from several threads at once on one
// file lose none of one another's entries.
TEST_F(HooksCommands, ConcurrentChangesKeepEveryEntry) {
  // No thread touches user-hook, so it can vanish only if some writer saves a root that lacks it.
  write_file(global(), R"({"user-hook":{"Stop":[{"type":"command","command":"true"}]}})");
  constexpr int kThreads = 6, kRounds = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs. The other
    // captures may be references, since all threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Each name belongs to one thread and one round, so threads share the file but never an
        // entry. A missing entry therefore means that one read-change-write overlapped another.
        const std::string name = fmt::format("h{}-{}", t, r);
        EXPECT_TRUE(hooks_save(global(), "global", std::nullopt, name, R"({"Stop":[]})"));
        EXPECT_TRUE(hooks_set_enabled(global(), "global", std::nullopt, name, false));
        // Rounds 0, 3, 6, 9 and 12 delete what they saved, leaving 10 of 15 entries per thread and
        // 60 over the six threads.
        if (r % 3 == 0) {
          EXPECT_TRUE(hooks_delete(global(), "global", std::nullopt, name));
        }
        if (t == 0) {
          EXPECT_TRUE(install_builtin_hook_at(global(), "/opt/kovra", uint16_t(45000 + r)));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  auto root = read_hooks_file(global());
  ASSERT_TRUE(root) << root.error();
  EXPECT_TRUE(root->contains("user-hook"));
  EXPECT_TRUE(root->contains(std::string(kBuiltinHookName)));
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string name = fmt::format("h{}-{}", t, r);
      // Checked in both directions: a kept entry must be there, and a deleted one must not have
      // come back through another thread writing an older copy of the file.
      ASSERT_EQ(root->contains(name), r % 3 != 0) << name;
      if (r % 3 != 0) {
        // The saved definition has no "enabled" key, so false here proves that the later
        // set_enabled survived as well.
        EXPECT_EQ((*root)[name]["enabled"], false) << name;
      }
    }
  }
}

// With no file the refresh creates nothing. Where the entry exists it is replaced whole, so the
// new port goes in and a hand-set "enabled": false turns back to true.
TEST_F(HooksCommands, StartUpRefreshOnlyKeepsAnExistingEntryCurrent) {
  refresh_builtin_hook(45913);
  EXPECT_FALSE(fs::exists(global()));
  write_file(global(), R"({"kovra-hook":{"enabled":false}})");
  refresh_builtin_hook(45999);
  EXPECT_EQ(read_file(global()), "{\n  \"kovra-hook\": " + builtin(45999) + "\n}");
}

TEST_F(HooksCommands, EditorListsAndChanges) {
  // Odd values show how listing copes: "enabled" that is not a boolean counts as true, an event
  // with an empty array is left out of "events", and an entry that is plain text is still listed,
  // without events.
  write_file(global(), R"({"b-hook":{"enabled":"no","Stop":[],"PreToolUse":[{}]},"kovra-hook":{},"a-hook":"text"})");
  const std::string project = (home / "proj").string();
  write_file(home / "proj" / ".agents" / "hooks.json", R"({"kovra-hook":{"enabled":false,"Stop":[1]},"b":{}})");

  // A project path of blanks is the same as none, giving null and an empty project list. Just the
  // global kovra-hook is read-only; rawJson holds each entry as indented text.
  EXPECT_EQ(call("hooks_list", R"({"projectPath":"   "})"),
            fmt::format(R"(ok {{"globalPath":{},"projectPath":null,"global":[)"
                        R"({{"name":"a-hook","scope":"global","enabled":true,"events":[],"readonly":false,"rawJson":"\"text\""}},)"
                        R"({{"name":"b-hook","scope":"global","enabled":true,"events":["PreToolUse"],"readonly":false,)"
                        R"("rawJson":"{{\n  \"PreToolUse\": [\n    {{}}\n  ],\n  \"Stop\": [],\n  \"enabled\": \"no\"\n}}"}},)"
                        R"({{"name":"kovra-hook","scope":"global","enabled":true,"events":[],"readonly":true,"rawJson":"{{}}"}}],)"
                        R"("project":[]}})",
                        json::Json(global().string()).dump()));
  // The blanks around the path are trimmed before .agents/hooks.json is appended.
  auto listed = test::call_command(app, table, "hooks_list", fmt::format(R"({{"projectPath":" {} "}})", project));
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["projectPath"], (home / "proj" / ".agents" / "hooks.json").string());
  ASSERT_EQ((*listed)["project"].size(), 2u);
  EXPECT_EQ((*listed)["project"][1]["name"], "kovra-hook");
  EXPECT_EQ((*listed)["project"][1]["readonly"], false);
  EXPECT_EQ((*listed)["project"][1]["enabled"], false);
  EXPECT_EQ((*listed)["project"][1]["events"], json::Json::parse(R"(["Stop"])"));

  // Order matters, as the cases share one file: the refused ones come first, then "new" is saved,
  // disabled, and b-hook deleted. The first case has both a blank name and broken JSON and gets
  // the name error, so the name is checked before parsing. Names are trimmed, which is why "
  // kovra-hook " is still refused. Scope is case-sensitive. a-hook exists, but as text it has
  // nowhere to hold "enabled" and is reported as not found. Deleting an absent name succeeds.
  struct Case {
    std::string_view name, args, answer;
  } cases[] = {
      {"hooks_save", R"({"scope":"global","name":"  ","rawJson":"{"})", "error Hook 名称不能为空"},
      {"hooks_save", R"({"scope":"global","name":" kovra-hook ","rawJson":"{}"})",
       "error kovra-hook 为 KOVRA 内置状态探针，不可手动修改"},
      {"hooks_save", R"({"scope":"global","name":"x","rawJson":"[]"})", "error Hook 定义必须是 JSON 对象"},
      {"hooks_save", R"({"scope":"project","name":"x","rawJson":"{}"})", "error 项目级 Hook 需要先选择项目"},
      {"hooks_save", R"({"scope":"Global","name":"x","rawJson":"{}"})", "error 未知作用域: Global"},
      {"hooks_set_enabled", R"({"scope":"global","name":"kovra-hook","enabled":false})",
       "error kovra-hook 为 KOVRA 内置探针，请在设置页统一启停"},
      {"hooks_set_enabled", R"({"scope":"global","name":"nope","enabled":false})", "error 未找到 Hook「nope」"},
      {"hooks_set_enabled", R"({"scope":"global","name":"a-hook","enabled":false})", "error 未找到 Hook「a-hook」"},
      {"hooks_delete", R"({"scope":"global","name":"kovra-hook"})", "error kovra-hook 为 KOVRA 内置状态探针，不可删除"},
      {"hooks_save", R"({"scope":"global","name":" new ","rawJson":"{\"Stop\":[],\"a\":1}"})", "ok null"},
      {"hooks_set_enabled", R"({"scope":"global","name":"new","enabled":false})", "ok null"},
      {"hooks_delete", R"({"scope":"global","name":"b-hook"})", "ok null"},
      {"hooks_delete", R"({"scope":"global","name":"missing"})", "ok null"},
  };
  const std::string before_errors = read_file(global());
  for (const auto& c : cases) EXPECT_EQ(call(std::string(c.name), c.args), c.answer) << c.name << " " << c.args;
  EXPECT_EQ(read_file(global()),
            "{\n  \"a-hook\": \"text\",\n  \"kovra-hook\": {},\n  \"new\": {\n    \"Stop\": [],\n    \"a\": 1,\n"
            "    \"enabled\": false\n  }\n}");
  EXPECT_TRUE(call("hooks_save", R"({"scope":"global","name":"x","rawJson":"{"})").starts_with("error Hook JSON 格式错误: "));

  // The project's own "kovra-hook" is an ordinary entry; a missing file is created by a delete.
  const std::string p = json::Json(project).dump();
  EXPECT_EQ(call("hooks_set_enabled", fmt::format(R"({{"scope":"project","projectPath":{},"name":"kovra-hook","enabled":true}})", p)),
            "ok null");
  EXPECT_EQ(call("hooks_delete", fmt::format(R"({{"scope":"project","projectPath":{},"name":"kovra-hook"}})", p)), "ok null");
  EXPECT_EQ(read_file(home / "proj" / ".agents" / "hooks.json"), "{\n  \"b\": {}\n}");
  const std::string other = json::Json((home / "other").string()).dump();
  // Here a delete writes {} and creates the .agents folder too, whereas uninstall_hooks leaves a
  // missing file missing.
  EXPECT_EQ(call("hooks_delete", fmt::format(R"({{"scope":"project","projectPath":{},"name":"x"}})", other)), "ok null");
  EXPECT_EQ(read_file(home / "other" / ".agents" / "hooks.json"), "{}");
  // An absent key fails while the arguments are being read, with a wording that names the key and
  // the command.
  EXPECT_EQ(call("hooks_save", R"({"scope":"global","name":"x"})"),
            "error invalid args `rawJson` for command `hooks_save`: command hooks_save missing required key rawJson");
}

// A project's hooks.json linked out of the project (say to the user's own
// file) is never changed through the link nor replaced by a copy of it; a
// link that stays in the project is written through.
TEST_F(HooksCommands, ProjectLinksOutOfTheProjectAreRefused) {
  const std::string secret = R"({"mine":{"Stop":[{"command":"deploy --token sk-secret"}],"enabled":true}})";
  write_file(home / "outside" / "hooks.json", secret);
  // Two ways to leave the project: the file itself is a link, or the folder holding it is. The
  // relative target resolves from .agents, so its three steps up pass the project and "linked" to
  // reach home.
  struct Case {
    const char* what;
    const char* link;  // what must stay a link
    fs::path target;
  } cases[] = {
      {"linked file", ".agents/hooks.json", "../../../outside/hooks.json"},
      {"linked folder", ".agents", home / "outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path project = home / "linked" / c.what;
    fs::create_directories((project / c.link).parent_path());
    fs::create_symlink(c.target, project / c.link);
    const std::optional<std::string> p = project.string();
    const std::string refused = "路径超出允许的目录: " + (project / ".agents" / "hooks.json").string();
    // All three calls finish before the loop body runs, as the list is built first. The error
    // gives the path inside the project, not where the link leads.
    for (const Status& s :
         {hooks_save(global(), "project", p, "x", "{}", false),
          hooks_set_enabled(global(), "project", p, "mine", false), hooks_delete(global(), "project", p, "mine")})
      EXPECT_EQ(s ? "(succeeded)" : s.error(), refused);
    EXPECT_EQ(read_file(home / "outside" / "hooks.json"), secret);
    EXPECT_TRUE(fs::is_symlink(project / c.link));
    // Looks for a leftover copy of the outside content. The iterator does not descend into linked
    // folders by default, but is_regular_file follows links, so a linked file has to be excluded
    // explicitly.
    for (const auto& entry : fs::recursive_directory_iterator(project)) {
      if (entry.is_regular_file() && !entry.is_symlink()) {
        EXPECT_EQ(read_file(entry.path()).find("sk-secret"), std::string::npos) << entry.path();
      }
    }
  }

  const fs::path project = home / "proj";
  write_file(project / "shared" / "hooks.json", R"({"a":{"enabled":true}})");
  fs::create_directories(project / ".agents");
  // This target resolves from .agents to the project's own shared folder, so both changes below
  // must land there while the link stays a link.
  fs::create_symlink("../shared/hooks.json", project / ".agents" / "hooks.json");
  ASSERT_TRUE(hooks_set_enabled(global(), "project", project.string(), "a", false));
  ASSERT_TRUE(hooks_save(global(), "project", project.string(), "b", "{}", true));
  EXPECT_TRUE(fs::is_symlink(project / ".agents" / "hooks.json"));
  EXPECT_EQ(read_file(project / "shared" / "hooks.json"),
            "{\n  \"a\": {\n    \"enabled\": false\n  },\n  \"b\": {}\n}");
}

// "新建 Hook" under a name the file holds leaves that entry as it was; the
// editor's "编辑" (no `create`) still replaces it.
TEST_F(HooksCommands, CreatingNeverReplacesAHookOfThatName) {
  const std::string original = R"({"lint":{"PostToolUse":[{"command":"./mine.sh"}],"enabled":false}})";
  write_file(global(), original);
  // The name is trimmed before the lookup, so " lint " collides with "lint". The refusal must
  // leave the file byte for byte as it was, not even reformatted.
  EXPECT_EQ(call("hooks_save", R"({"scope":"global","name":" lint ","rawJson":"{\"Stop\":[]}","create":true})"),
            "error 已存在同名 Hook「lint」");
  EXPECT_EQ(read_file(global()), original);
  // Run in order: "fresh" is created, then replaced because the second call omits the flag, and
  // "lint" is replaced by an empty object with the flag set to false.
  for (std::string_view args : {
           R"({"scope":"global","name":"fresh","rawJson":"{\"Stop\":[]}","create":true})",
           R"({"scope":"global","name":"fresh","rawJson":"{\"Stop\":[1]}"})",
           R"({"scope":"global","name":"lint","rawJson":"{}","create":false})",
       })
    EXPECT_EQ(call("hooks_save", args), "ok null") << args;
  EXPECT_EQ(read_file(global()), "{\n  \"fresh\": {\n    \"Stop\": [\n      1\n    ]\n  },\n  \"lint\": {}\n}");
}

TEST_F(HooksCommands, AgentStateDrop) {
  store->with_session("c1", [](agent_state::AgentSessionState& s) { s.model = "m"; });
  // An empty or unknown id succeeds and has no effect, so c1 has to survive both calls.
  EXPECT_EQ(call("agent_state_drop", R"({"sessionId":""})"), "ok null");
  EXPECT_EQ(call("agent_state_drop", R"({"sessionId":"none"})"), "ok null");
  EXPECT_TRUE(store->session("c1"));
  EXPECT_EQ(call("agent_state_drop", R"({"sessionId":"c1"})"), "ok null");
  EXPECT_FALSE(store->session("c1"));
}

// Closing a tab drops its session and its plain tab id; the tab's model goes
// with the latter, other tabs keep theirs.
TEST_F(HooksCommands, AgentStateDropForgetsTheModelOfAClosedTab) {
  store->set_tab_model("tab-1", "Gemini 3 Pro");
  store->set_tab_model("tab-2", "Claude Opus");
  store->with_session("c1", [](agent_state::AgentSessionState& s) { s.model = "m"; });
  // The one sessionId argument carries either a session id or a tab id. Dropping c1, or an empty
  // id, must leave the models of both tabs in place.
  EXPECT_EQ(call("agent_state_drop", R"({"sessionId":"c1"})"), "ok null");
  EXPECT_EQ(call("agent_state_drop", R"({"sessionId":""})"), "ok null");
  EXPECT_EQ(store->tab_model("tab-1"), "Gemini 3 Pro");
  EXPECT_EQ(call("agent_state_drop", R"({"sessionId":"tab-1"})"), "ok null");
  EXPECT_EQ(store->tab_model("tab-1"), std::nullopt);
  EXPECT_EQ(store->tab_model("tab-2"), "Claude Opus");
}

}  // namespace
}  // namespace kovra::hooks
