/*
 * Runs the command-line tool commands through the dispatcher against fake tools and compares each
 * answer as text. The fixture points HOME, the config folder and PATH into temporary folders, so a
 * test decides which tools PATH offers by installing them. Settings are changed directly in the
 * AppState held by the App, and the next call must reflect the change.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app_state.hpp"
#include "command_harness.hpp"
#include "lib/command.hpp"
#include "lib/dispatcher.hpp"
#include "main_loop.hpp"
#include "runtime/cli.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using test::answer_text;

class CliCommands : public ::testing::Test {
 protected:
  CliCommands() {
    register_cli_commands(table);
    loop.attach(app);
    // The environment guards are members, so they are already in force here and load_config()
    // looks in the temporary config folder.
    state = &app.manage(std::make_unique<AppState>(load_config()));
  }
  std::string call(std::string name, std::string_view args = "{}") {
    return answer_text(test::call_command(app, table, std::move(name), args));
  }
  void set_agy_path(std::string value) {
    state->with_config([&](Config& c) { c.settings.agyPath = std::move(value); });
  }
  fs::path engines_file() const { return home / "cfg" / "kovra" / "cli-engines.json"; }

  // Declared before the guards, which use its path; destruction runs in reverse, so the guards go
  // before the folder does.
  test::TempDir home;
  test::FakeTools tools;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv xdg{"XDG_CONFIG_HOME", (home / "cfg").string()};
  test::ScopedEnv path_env{"PATH", tools.bin_dir().string()};
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
  App app;
  CommandTable table;
  test::MainLoop loop;
  AppState* state = nullptr;
};

TEST_F(CliCommands, AgyPathInfoAndTestUseTheSetting) {
  EXPECT_EQ(call("agy_path_info"), R"(ok {"display":"agy","source":"fallback"})");
  EXPECT_TRUE(call("agy_path_test").starts_with("error 无法启动 agy: ")) << call("agy_path_test");

  fs::path agy = tools.install("agy", {{"stderr", "agy 3.1\n"}});
  // A setting that names no file does not block detection: the tool on PATH is still shown and
  // run, and only the source says the setting is invalid.
  set_agy_path("/no/such/agy");
  EXPECT_EQ(call("agy_path_info"), R"(ok {"display":")" + agy.string() + R"(","source":"manual-invalid"})");
  // The fake tool prints its version to stderr with a line end; the answer takes it from there and
  // trims it.
  EXPECT_EQ(call("agy_path_test"), R"(ok "agy 3.1")");
  EXPECT_EQ(tools.records("agy").back()["args"], nlohmann::json({"--version"}));

  // Spaces around the configured path are ignored, so the source becomes "manual" and the path is
  // shown without them.
  set_agy_path(" " + agy.string() + " ");
  EXPECT_EQ(call("agy_path_info"), R"(ok {"display":")" + agy.string() + R"(","source":"manual"})");
  // Installing again replaces the tool at the path the setting already names, so the failure comes
  // from its exit code 2 and not from the lookup.
  tools.install("agy", {{"exitCode", 2}});
  EXPECT_EQ(call("agy_path_test"), "error 执行失败，退出码 2");
}

// A set variable is reported by name and its value never appears in the answer; the first one is
// unset here and so is left out.
TEST_F(CliCommands, AgyEnvConflictsNamesOnly) {
  test::ScopedEnv a{"GEMINI_API_KEY", std::nullopt};
  test::ScopedEnv b{"GOOGLE_API_KEY", "k"};
  test::ScopedEnv c{"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:1"};
  EXPECT_EQ(call("agy_env_conflicts"), R"(ok ["GOOGLE_API_KEY","GOOGLE_GEMINI_BASE_URL"])");
}

TEST_F(CliCommands, CliSetPathStoresInTheDataFolder) {
  fs::path claude = tools.install("claude", {{"stdout", "2.0.1 (Claude Code)\n"}});
  EXPECT_EQ(call("cli_set_path", R"({"id":"agy","path":"/x"})"), "error 仅支持配置 codex 或 claude 的路径，收到：agy");
  EXPECT_FALSE(fs::exists(engines_file()));
  // A bare name is refused even though that tool is on PATH; the command wants an absolute path.
  EXPECT_EQ(call("cli_set_path", R"({"id":"claude","path":"claude"})"), "error 请填写可执行文件的完整绝对路径。");
  EXPECT_EQ(call("cli_set_path", R"({"id":"claude","path":")" + claude.string() + R"("})"), "ok null");
  EXPECT_EQ(runtime::cli::read_engine_overrides(engines_file()).paths.at("claude"), claude.string());
  EXPECT_EQ(runtime::cli::engine_path("claude").value(), claude);
  // A blank path removes the stored override. The file stays, with an empty "paths" object.
  EXPECT_EQ(call("cli_set_path", R"({"id":"claude","path":"  "})"), "ok null");
  EXPECT_EQ(test::read_file(engines_file()), "{\n  \"paths\": {}\n}");
}

TEST_F(CliCommands, CliEnginesListsTheThreeTools) {
  fs::path codex = tools.install("codex", {{"stdout", "codex-cli 0.5.0\n"}});
  std::string answer = call("cli_engines");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  auto rows = nlohmann::json::parse(answer.substr(3));
  ASSERT_EQ(rows.size(), 3u);
  auto agy_row = nlohmann::json::parse(
      R"j({"id":"agy","name":"Antigravity (agy)","available":false,"path":"","version":null,)j"
      R"j("detail":"未在 PATH 或常见目录检测到 agy"})j");
  EXPECT_EQ(rows[0], agy_row);
  // The codex row, keys in the front end's order.
  std::string codex_row = R"({"id":"codex","name":"Codex","available":true,"path":")" + codex.string() +
                          R"(","version":"codex-cli 0.5.0","detail":"PATH，版本检测通过；作为交互终端运行"})";
  // Searched for in the raw answer, because comparing parsed objects would not notice a changed
  // key order.
  EXPECT_NE(answer.find(codex_row), std::string::npos) << answer;
  EXPECT_EQ(rows[2]["id"], "claude");
  EXPECT_EQ(rows[2]["detail"], "未检测到 Claude Code CLI，请先安装或在设置中指定完整路径。");
}

}  // namespace
}  // namespace kovra::app
