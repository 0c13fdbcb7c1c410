// The file commands through the dispatcher, as the front end calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "lib/fs_commands.hpp"
#include "shell/command_harness.hpp"
#include "shell/fake_desktop.hpp"
#include "shell/main_loop.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::test {
namespace {

namespace fs = std::filesystem;

// Quotes and escapes the path as a JSON string, ready to be spliced into a hand-written argument
// object.
std::string json_text(const fs::path& p) { return json::dump_compact(json::Json(p.string())); }

// Wires an app, the command table and a scripted desktop together, so a test can send a command by
// name and compare the reply as text. Members are built in declaration order: the initializer of
// xdg reads home, so home has to stay above it.
class FsCommands : public ::testing::Test {
 protected:
  FsCommands() {
    app::register_fs_commands(table);
    loop.attach(app);
    app.set_desktop(&desktop);
    // manage takes over the AppState and returns a reference to it. The pointer kept here is
    // borrowed and is valid only while app lives.
    state = &app.manage(std::make_unique<app::AppState>(app::Config{}));
  }
  // Flattens an answer into one string: "ok " and compact JSON, or "error " and the message. Tests
  // that need single reply fields use call_command directly.
  std::string call(std::string name, std::string args = "{}") {
    return answer_text(call_command(app, table, std::move(name), args));
  }

  TempDir home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  TempDir dir;
  app::App app;
  app::CommandTable table;
  MainLoop loop;
  FakeDesktop desktop;
  app::AppState* state = nullptr;
};

TEST_F(FsCommands, CreateRenameWriteReadDelete) {
  const fs::path f = dir / "n" / "f.txt";
  EXPECT_EQ(call("fs_create", R"({"path":)" + json_text(f) + R"(,"isDir":false})"), "ok null");
  EXPECT_EQ(call("fs_create", R"({"path":)" + json_text(f) + R"(,"isDir":true})"), "error 同名文件或文件夹已存在");
  EXPECT_EQ(call("fs_rename", R"({"path":)" + json_text(f) + R"(,"newName":" g.txt "})"),
            "ok " + json_text(dir / "n" / "g.txt"));
  const fs::path g = dir / "n" / "g.txt";

  // An expected time of 0 turns the conflict check off, so the existing file is written whatever
  // its time.
  auto written = call("fs_write_text", R"({"path":)" + json_text(g) + R"(,"content":"héllo","expectedMtimeMs":0})");
  ASSERT_TRUE(written.starts_with("ok ")) << written;
  const std::string mtime = written.substr(3);
  // A file written just now cannot have a time of 1 ms after 1970, so this conflicts and must
  // leave the text alone. The preview below confirms it: size counts bytes, and "héllo" has 6
  // because é takes two.
  EXPECT_EQ(call("fs_write_text", R"({"path":)" + json_text(g) + R"(,"content":"x","expectedMtimeMs":1})"),
            "error conflict");
  EXPECT_EQ(call("fs_read_preview", R"({"path":)" + json_text(g) + "}"),
            R"(ok {"kind":"text","content":"héllo","mime":"","mtimeMs":)" + mtime + R"(,"size":6})");
  // Leaving the key out is an argument error, not a silent 0, so a caller cannot switch the
  // conflict check off by forgetting it.
  EXPECT_EQ(call("fs_write_text", R"({"path":)" + json_text(g) + R"(,"content":"x"})"),
            "error invalid args `expectedMtimeMs` for command `fs_write_text`: command fs_write_text missing "
            "required key expectedMtimeMs");
  EXPECT_EQ(call("fs_delete", R"({"path":"/"})"), "error 不允许对磁盘根目录执行此操作");
  EXPECT_EQ(call("fs_delete", R"({"path":)" + json_text(g) + "}"), "ok null");
  EXPECT_FALSE(fs::exists(g));
}

TEST_F(FsCommands, TrustedLinkDirectoryAddsOnceAndRemoves) {
  fs::create_directories(dir / "trusted");
  const std::string canonical = fs::canonical(dir / "trusted").string();
  // The choice ends in "/.", so finding the canonical path in the list shows that it was resolved
  // before being stored. The second round picks the same folder and must not add it twice.
  desktop.open_result = std::vector<std::string>{(dir / "trusted" / ".").string()};
  for (int i = 0; i < 2; ++i) {
    auto r = call_command(app, table, "trusted_link_directory", "{}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["trustedLinkDirs"], json::Json::array({canonical}));
  }
  EXPECT_EQ(desktop.last_dialog.title, "选择信任的本地目录及其子目录");
  EXPECT_TRUE(desktop.last_dialog.directory);
  EXPECT_EQ(app::load_config().trustedLinkDirs, std::vector<std::string>{canonical});

  desktop.open_result = std::vector<std::string>{"/"};
  EXPECT_EQ(call("trusted_link_directory", "{}"), "error 不能信任整个磁盘，请选择具体目录");
  desktop.open_result = std::vector<std::string>{(dir / "none").string()};
  EXPECT_EQ(call("trusted_link_directory", "{}"), "error No such file or directory (os error 2)");
  desktop.open_result.reset();  // cancelled: the configuration as it is
  // A null "remove" counts as absent: the command still asks the dialog, which returns no choice
  // here.
  auto cancelled = call_command(app, table, "trusted_link_directory", R"({"remove":null})");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["trustedLinkDirs"], json::Json::array({canonical}));

  auto kept = call_command(app, table, "trusted_link_directory", R"({"remove":"/not/there"})");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["trustedLinkDirs"], json::Json::array({canonical}));
  auto removed = call_command(app, table, "trusted_link_directory", R"({"remove":)" + json_text(canonical) + "}");
  ASSERT_TRUE(removed);
  // An emptied list is left out of the reply, so a reader must take a missing key as no trusted
  // folders.
  EXPECT_FALSE(removed->contains("trustedLinkDirs"));
  EXPECT_TRUE(app::load_config().trustedLinkDirs.empty());
  EXPECT_TRUE(state->config_copy().trustedLinkDirs.empty());
}

TEST_F(FsCommands, OpenLinkEditorStartsTheEditorFromPath) {
  FakeTools tools;
  tools.install("code", {{"readStdin", false}});
  ScopedEnv path("PATH", tools.path_with_bin());
  write_file(dir / "main.rs", "fn main() {}");
  fs::create_directories(dir / "folder");
  write_file(dir / "setup.exe", "MZ");
  const std::string file = fs::canonical(dir / "main.rs").string();

  struct Case {
    std::string args, expected;
  };
  // The rows also pin the order of the checks: a folder with an unknown editor gets the message
  // about regular files, so the target is judged before the editor. Names match by exact case, and
  // a known editor that is not on PATH gives the launch error.
  for (const Case& c : std::vector<Case>{
           {R"({"path":)" + json_text(dir / "main.rs") + R"(,"editor":"code","line":250})", "ok null"},
           {R"({"path":)" + json_text(dir / "main.rs") + R"(,"editor":"code","line":0})", "ok null"},
           {R"({"path":)" + json_text(dir / "main.rs") + R"(,"editor":"code"})", "ok null"},
           {R"({"path":)" + json_text(dir / "main.rs") + R"(,"editor":"Code"})", "error 未知编辑器"},
           {R"({"path":)" + json_text(dir / "folder") + R"(,"editor":"nope"})", "error 只能用编辑器打开普通文件"},
           {R"({"path":)" + json_text(dir / "setup.exe") + R"(,"editor":"code"})", "error 只能用编辑器打开普通文件"},
           {R"({"path":)" + json_text(dir / "none.rs") + R"(,"editor":"code"})",
            "error No such file or directory (os error 2)"},
           {R"({"path":)" + json_text(dir / "main.rs") + R"(,"editor":"cursor"})",
            "error 无法启动 Cursor，请检查是否已安装：No such file or directory (os error 2)"},
       }) {
    EXPECT_EQ(call("open_link_editor", c.args), c.expected) << c.args;
  }
  std::vector<nlohmann::json> records;
  // The command answers without waiting for the editor's record, so the test polls for at most 500
  // rounds of 20 ms, about 10 seconds.
  for (int i = 0; i < 500 && records.size() < 3; ++i) {
    records = tools.records("code");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(records.size(), 3u);
  std::vector<nlohmann::json> args;
  for (auto& r : records) args.push_back(r["args"]);
  std::sort(args.begin(), args.end());
  EXPECT_EQ(args[0], nlohmann::json({"--goto", file + ":1:1"}));
  EXPECT_EQ(args[1], nlohmann::json({"--goto", file + ":1:1"}));
  EXPECT_EQ(args[2], nlohmann::json({"--goto", file + ":250:1"}));
}

TEST_F(FsCommands, ClipboardRetriesThenGivesUp) {
  EXPECT_EQ(call("clipboard_get_text"), "ok null");
  // Four attempts fail and the fifth succeeds. The pause grows by 20 ms per failure, and the
  // injected sleep notes each pause instead of waiting.
  desktop.clipboard_busy = 4;
  std::vector<int> slept;
  auto sleep = [&](std::chrono::milliseconds ms) { slept.push_back(static_cast<int>(ms.count())); };
  ASSERT_TRUE(app::write_clipboard(&desktop, "粘贴", sleep));
  EXPECT_EQ(slept, (std::vector<int>{20, 40, 60, 80}));
  EXPECT_EQ(call("clipboard_get_text"), "ok \"粘贴\"");

  // Busy for longer than the retries last: 8 attempts have 7 pauses between them, and there is
  // none after the last failure.
  desktop.clipboard_busy = 100;
  slept.clear();
  auto failed = app::write_clipboard(&desktop, "x", sleep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "剪贴板写入失败(重试 8 次仍被占用): clipboard held by another program");
  EXPECT_EQ(slept, (std::vector<int>{20, 40, 60, 80, 100, 120, 140}));

  desktop.clipboard_busy = 0;
  EXPECT_EQ(call("clipboard_set_text", R"({"text":"done"})"), "ok null");
  EXPECT_EQ(call("clipboard_get_text"), "ok \"done\"");
}

TEST_F(FsCommands, RevealAndTerminalLinks) {
  EXPECT_EQ(call("reveal_in_explorer", R"({"path":)" + json_text(dir / "none") + "}"),
            "error 路径不存在: " + (dir / "none").string());
  fs::create_directories(dir / "proj");
  write_file(dir / "proj" / "a.txt", "a");
  const fs::path proj = fs::canonical(dir / "proj");
  // Links resolve only for a registered project, and its path is stored in canonical form to match
  // the one sent in the arguments.
  state->with_config([&](app::Config& c) { c.projects.push_back({proj.string(), "p", std::nullopt, false}); });
  const std::string args = R"({"projectPath":)" + json_text(proj) + R"(,"root":)" + json_text(proj) +
                           R"(,"sessionId":"","target":"a.txt#L2"})";
  EXPECT_EQ(call("open_terminal_link", args),
            R"(ok {"path":)" + json_text(proj / "a.txt") + R"(,"startLine":2,"endLine":2,"readOnly":false})");
  EXPECT_EQ(call("open_terminal_link", R"({"projectPath":"x","root":"x","sessionId":"","target":"a"})"),
            "error 来源项目未登记或已移除");
}

}  // namespace
}  // namespace kovra::test
