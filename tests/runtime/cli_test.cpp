#include "runtime/cli.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "core/sys_error.hpp"
#include "platform/run.hpp"
#include "support/fake_tool.hpp"
#include "support/measured_child.hpp"
#include "support/temp_dir.hpp"

namespace kovra::runtime::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fake HOME, a PATH holding only the fake tools' bin folder, no npm prefix.
class CliFixture : public ::testing::Test {
 protected:
  // The fake tool at dir/name with its script beside it.
  fs::path put_tool(const fs::path& dir, const std::string& name, json script) {
    fs::create_directories(dir);
    fs::path program = dir / name;
    fs::copy_file(test::fake_tool_path(), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
    test::write_fake_script(dir / (name + ".fake.json"), script);
    return program;
  }
  static json says(std::string out, int code = 0) { return {{"stdout", out}, {"exitCode", code}}; }

  test::TempDir home;
  test::FakeTools tools;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv path_env{"PATH", tools.bin_dir().string()};
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
  fs::path file = home / "cfg" / "cli-engines.json";
};

// --- agy ---------------------------------------------------------------------

using AgyResolve = CliFixture;

TEST_F(AgyResolve, ManualThenPathThenKnownThenFallback) {
  fs::create_directories(tools.bin_dir());
  fs::path manual = put_tool(home / "opt", "agy", says("m"));
  fs::create_directories(home / "folder");
  EXPECT_EQ(describe_agy_path("").source, "fallback");
  EXPECT_EQ(describe_agy_path("").display, "agy");

  fs::path npm = put_tool(home / ".npm-global" / "bin", "agy", says("n"));
  EXPECT_EQ(resolve_agy_path("").program, npm.string());
  EXPECT_EQ(resolve_agy_path("").source, "known");
  fs::path local = put_tool(home / ".local" / "bin", "agy", says("l"));
  EXPECT_EQ(resolve_agy_path("").program, local.string());
  fs::path gemini = put_tool(home / ".gemini" / "bin", "agy", says("g"));
  EXPECT_EQ(resolve_agy_path("").program, gemini.string());
  {
    test::ScopedEnv prefix{"NPM_CONFIG_PREFIX", (home / "prefix").string()};
    fs::remove(gemini);
    fs::remove(local);
    fs::remove(npm);
    fs::path custom = put_tool(home / "prefix" / "bin", "agy", says("p"));
    EXPECT_EQ(resolve_agy_path("").program, custom.string());
  }

  fs::path on_path = tools.install("agy", says("p"));
  AgyCommand found = resolve_agy_path("   ");
  EXPECT_EQ(found.program, on_path.string());
  EXPECT_TRUE(found.args.empty());
  EXPECT_EQ(found.source, "path");

  struct Case {
    std::string setting, display, source;
  };
  const Case cases[] = {
      {"", on_path.string(), "path"},
      {"  \t ", on_path.string(), "path"},  // blank is not a manual path
      {manual.string(), manual.string(), "manual"},
      {"  " + manual.string() + " ", manual.string(), "manual"},
      {(home / "folder").string(), on_path.string(), "manual-invalid"},
      {(home / "missing").string(), on_path.string(), "manual-invalid"},
  };
  for (const auto& c : cases) {
    AgyPathInfo info = describe_agy_path(c.setting);
    EXPECT_EQ(info.display, c.display) << c.setting;
    EXPECT_EQ(info.source, c.source) << c.setting;
  }
  fs::remove(on_path);
  EXPECT_EQ(describe_agy_path((home / "missing").string()).display, "agy");
  EXPECT_EQ(describe_agy_path((home / "missing").string()).source, "manual-invalid");
}

TEST_F(AgyResolve, ANonExecutableFileOnPathIsSkipped) {
  test::write_file(tools.bin_dir() / "agy", "#!/bin/sh\n");
  fs::permissions(tools.bin_dir() / "agy", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  EXPECT_EQ(resolve_agy_path("").source, "fallback");
}

using AgyRun = CliFixture;

TEST_F(AgyRun, AnswersFollowTheExitCodeAndStreams) {
  struct Case {
    json script;
    std::string expected;  // "ok ..." or "error ..."
  };
  const Case cases[] = {
      {{{"stdout", "  agy 1.2.3\n"}, {"stderr", "warn"}}, "ok agy 1.2.3"},
      {{{"stderr", "agy 2.0\n"}}, "ok agy 2.0"},
      {json::object(), "ok "},
      {{{"stdout", "out"}, {"stderr", "bad flag\n"}, {"exitCode", 1}}, "error bad flag"},
      {{{"stdout", "only out\n"}, {"exitCode", 3}}, "error only out"},
      {{{"exitCode", 2}}, "error 执行失败，退出码 2"},
  };
  for (const auto& c : cases) {
    tools.install("agy", c.script);
    auto r = run_agy("", {"--version"});
    EXPECT_EQ(r ? "ok " + *r : "error " + r.error(), c.expected) << c.script.dump();
  }
  auto records = tools.records("agy");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["args"], json({"--version"}));
}

TEST_F(AgyRun, PassesTheArgumentsToTheManualPath) {
  fs::path manual = put_tool(home / "opt", "agy", {{"record", (home / "rec.jsonl").string()}, {"stdout", "done"}});
  tools.install("agy", says("wrong one"));
  EXPECT_EQ(run_agy(" " + manual.string(), {"plugin", "list", "--json"}).value_or("?"), "done");
  auto records = test::read_fake_records(home / "rec.jsonl");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["args"], json({"plugin", "list", "--json"}));
  EXPECT_TRUE(tools.records("agy").empty());
}

TEST_F(AgyRun, StartFailureAndTimeLimit) {
  auto missing = run_agy("", {"--version"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法启动 agy: ")) << missing.error();
  EXPECT_NE(missing.error().find("os error"), std::string::npos) << missing.error();

  tools.install("agy", {{"sleepMs", 60000}});
  auto hung = run_agy("", {"update"}, std::chrono::milliseconds(300));
  EXPECT_EQ(hung ? *hung : hung.error(), "agy 执行超时");
}

// agy may start a helper that outlives it and keeps its output open: the
// answer comes once agy itself has ended, and the helper keeps running.
TEST_F(AgyRun, AHelperAgyLeftRunningDoesNotHoldTheAnswer) {
  test::adopt_orphans();
  tools.install("agy", {{"stdout", "agy 1.2.3\n"}, {"grandchild", {{"sleepMs", 300000}, {"keepStdio", true}}}});
  auto run = std::async(std::launch::async, [] { return run_agy("", {"--version"}); });
  const bool answered = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(test::end_grandchild(tools.records("agy"))) << "the helper was killed";
  ASSERT_TRUE(answered) << "run_agy waited for the helper's end";
  auto answer = run.get();
  EXPECT_EQ(answer ? *answer : answer.error(), "agy 1.2.3");
}

TEST(AgyEnvConflicts, ListsThePresentNamesInOrder) {
  test::ScopedEnv a{"GEMINI_API_KEY", std::nullopt};
  test::ScopedEnv b{"GOOGLE_API_KEY", "secret"};
  test::ScopedEnv c{"GOOGLE_GEMINI_BASE_URL", ""};
  EXPECT_EQ(agy_env_conflicts(), (std::vector<std::string>{"GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}));
  test::ScopedEnv d{"GEMINI_API_KEY", "x"};
  test::ScopedEnv e{"GOOGLE_API_KEY", std::nullopt};
  EXPECT_EQ(agy_env_conflicts(), (std::vector<std::string>{"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL"}));
}

// --- engines -----------------------------------------------------------------

using EngineOverridesFile = CliFixture;

TEST_F(EngineOverridesFile, ReadingIsLenient) {
  struct Case {
    std::optional<std::string> contents;
    std::map<std::string, std::string> paths;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"not json", {}},
      {"[]", {}},
      {R"({"other": 1})", {}},
      {R"({"paths": 3})", {}},
      {R"({"paths": {"codex": "/a", "claude": 2}})", {}},
      {R"({"paths": {"zed": "/z", "codex": "/a"}, "x": [1]})", {{"codex", "/a"}, {"zed", "/z"}}},
  };
  for (const auto& c : cases) {
    fs::remove(file);
    if (c.contents) {
      fs::create_directories(file.parent_path());
      test::write_file(file, *c.contents);
    }
    EXPECT_EQ(read_engine_overrides(file).paths, c.paths) << c.contents.value_or("(none)");
  }
}

TEST_F(EngineOverridesFile, AFolderInItsPlaceReadsAsNoOverridesAndStays) {
  fs::remove(file);
  fs::create_directories(file / "inner");
  EXPECT_TRUE(read_engine_overrides(file).paths.empty());
  auto located = locate_cli_engines(file, "codex");
  EXPECT_TRUE(located || !located.error().empty());
  // Saving fails at the rename; the folder and what it holds stay, no temporary is left.
  fs::path codex = put_tool(home / "opt", "codex", says("c"));
  auto set = set_engine_path(file, "codex", codex.string());
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("无法保存引擎配置：")) << set.error();
  EXPECT_TRUE(fs::is_directory(file / "inner"));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{file.filename()});
}

TEST_F(EngineOverridesFile, SetPathValidatesAndRewritesTheWholeFile) {
  fs::path codex = put_tool(home / "opt", "codex", says("c"));
  fs::path claude = put_tool(home / "opt", "claude", says("c"));
  test::write_file(home / "plain", "x");
  fs::permissions(home / "plain", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_directories(file.parent_path());
  const std::string original = R"({"paths": {"codex": "/old", "zed": "/z"}})";
  test::write_file(file, original);

  struct Case {
    std::string id, path, error;
  };
  const Case refused[] = {
      {"agy", codex.string(), "仅支持配置 codex 或 claude 的路径，收到：agy"},
      {"codex", "codex", "请填写可执行文件的完整绝对路径。"},
      {"codex", (home / "nope").string(), "指定路径不存在：" + (home / "nope").string()},
      {"codex", home.path().string(), "指定路径必须是可执行文件，不能是目录。"},
      {"codex", (home / "plain").string(), "指定文件没有可执行权限。"},
  };
  for (const auto& c : refused) {
    auto r = set_engine_path(file, c.id, c.path);
    EXPECT_EQ(r ? "ok" : r.error(), c.error) << c.id << " " << c.path;
    EXPECT_EQ(test::read_file(file), original);
  }

  ASSERT_TRUE(set_engine_path(file, "claude", "  " + claude.string() + "\t"));
  EXPECT_EQ(test::read_file(file), "{\n  \"paths\": {\n    \"claude\": \"" + claude.string() +
                                       "\",\n    \"codex\": \"/old\",\n    \"zed\": \"/z\"\n  }\n}");
  ASSERT_TRUE(set_engine_path(file, "codex", codex.string()));
  EXPECT_EQ(read_engine_overrides(file).paths.at("codex"), codex.string());
  ASSERT_TRUE(set_engine_path(file, "codex", "   "));
  ASSERT_TRUE(set_engine_path(file, "codex", ""));
  EXPECT_EQ(read_engine_overrides(file).paths,
            (std::map<std::string, std::string>{{"claude", claude.string()}, {"zed", "/z"}}));

  // A damaged file is replaced, its text kept beside it; a missing folder is created.
  const fs::path aside = file.parent_path() / "cli-engines.json.unreadable";
  for (const std::string damaged : {"{broken", R"({"paths": {"codex": 3}})", "[]"}) {
    test::write_file(file, damaged);
    ASSERT_TRUE(set_engine_path(file, "claude", ""));
    EXPECT_EQ(test::read_file(file), "{\n  \"paths\": {}\n}");
    EXPECT_EQ(test::read_file(aside), damaged);
    fs::remove(aside);
  }
  // A second damaged file never goes over the first one kept.
  test::write_file(file, "{one");
  ASSERT_TRUE(set_engine_path(file, "claude", ""));
  test::write_file(file, "{two");
  ASSERT_TRUE(set_engine_path(file, "claude", ""));
  EXPECT_EQ(test::read_file(aside), "{one");
  EXPECT_EQ(test::read_file(file.parent_path() / "cli-engines.json.unreadable-2"), "{two");
  // A readable file is never set aside.
  ASSERT_TRUE(set_engine_path(file, "claude", ""));
  EXPECT_FALSE(fs::exists(file.parent_path() / "cli-engines.json.unreadable-3"));
  fs::path deep = home / "new" / "dir" / "cli-engines.json";
  ASSERT_TRUE(set_engine_path(deep, "codex", codex.string()));
  EXPECT_EQ(read_engine_overrides(deep).paths.at("codex"), codex.string());
}

// A new file the disk refuses is a failed write, not a failed save; the file
// stays as it was.
TEST_F(EngineOverridesFile, AWriteTheDiskRefusesIsNamedSo) {
  fs::path codex = put_tool(home / "opt", "codex", says("c"));
  fs::create_directories(file.parent_path());
  const std::string original = R"({"paths": {}})";
  test::write_file(file, original);
  const auto code = test::run_with_file_size_limit(16, [&] {
    auto r = set_engine_path(file, "codex", codex.string());
    if (r) return 1;
    return r.error() == "无法写入引擎配置：" + system_error_text(EFBIG) ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(test::read_file(file), original);
}

using EngineLocate = CliFixture;

TEST_F(EngineLocate, ManualThenPathThenCommonFolders) {
  EXPECT_EQ(locate_cli_engines(file, "agy").error(), "不支持的执行引擎：agy");
  EXPECT_EQ(locate_cli_engines(file, "codex").error(), "未检测到 Codex CLI，请先安装或在设置中指定完整路径。");
  EXPECT_EQ(locate_cli_engines(file, "claude").error(),
            "未检测到 Claude Code CLI，请先安装或在设置中指定完整路径。");

  // ~/.claude/local serves claude only.
  fs::path claude_local = put_tool(home / ".claude" / "local", "claude", says("1"));
  put_tool(home / ".claude" / "local", "codex", says("1"));
  EXPECT_EQ(locate_cli_engines(file, "claude")->path, claude_local);
  EXPECT_EQ(locate_cli_engines(file, "claude")->label, "常见目录");
  EXPECT_FALSE(locate_cli_engines(file, "codex"));

  fs::path npm = put_tool(home / ".npm-global" / "bin", "codex", says("1"));
  EXPECT_EQ(locate_cli_engines(file, "codex")->path, npm);
  fs::path local = put_tool(home / ".local" / "bin", "codex", says("1"));
  EXPECT_EQ(locate_cli_engines(file, "codex")->path, local);

  fs::path on_path = tools.install("codex", says("1"));
  EXPECT_EQ(locate_cli_engines(file, "codex")->path, on_path);
  EXPECT_EQ(locate_cli_engines(file, "codex")->label, "PATH");

  fs::path manual = put_tool(home / "opt", "codex", says("1"));
  fs::create_directories(file.parent_path());
  test::write_file(file, R"({"paths": {"codex": "  )" + manual.string() + R"( ", "claude": "  "}})");
  EXPECT_EQ(locate_cli_engines(file, "codex")->path, manual);
  EXPECT_EQ(locate_cli_engines(file, "codex")->label, "手动指定");
  EXPECT_EQ(locate_cli_engines(file, "claude")->path, claude_local);  // blank entry = none

  // A stale manual path is an error, not a reason to search.
  fs::remove(manual);
  EXPECT_EQ(locate_cli_engines(file, "codex").error(), "手动配置的 codex 路径无效或不可执行：" + manual.string());
}

// The tools are started in other folders (a project's) than the one they are
// looked up from: a relative PATH entry or the current folder names another
// file there, maybe a cloned project's own.
TEST_F(EngineLocate, RelativePathEntriesAndTheCurrentFolderAreNotSearched) {
  const fs::path cwd_before = fs::current_path();
  fs::current_path(home.path());
  for (const char* name : {"codex", "claude", "agy"}) {
    put_tool(home / "node_modules" / ".bin", name, says("local"));
    put_tool(home.path(), name, says("here"));
  }
  struct Case {
    std::string path_var;
    bool absolute_found;
  };
  const Case cases[] = {
      {"node_modules/.bin", false},
      {".", false},
      {"/nonexistent-kovra-dir", false},
      {"./node_modules/.bin:" + tools.bin_dir().string(), true},
      {":" + tools.bin_dir().string(), true},
  };
  for (const char* name : {"codex", "claude", "agy"}) tools.install(name, says("bin"));
  for (const auto& c : cases) {
    test::ScopedEnv path_env{"PATH", c.path_var};
    for (const char* id : {"codex", "claude"}) {
      auto located = locate_cli_engines(file, id);
      if (c.absolute_found) {
        ASSERT_TRUE(located) << c.path_var;
        EXPECT_EQ(located->path, tools.bin_dir() / id) << c.path_var;
      } else {
        EXPECT_FALSE(located) << c.path_var << " " << (located ? located->path.string() : "");
      }
    }
    AgyCommand agy = resolve_agy_path("");
    EXPECT_EQ(agy.source, c.absolute_found ? "path" : "fallback") << c.path_var;
    if (c.absolute_found) {
      EXPECT_EQ(agy.program, (tools.bin_dir() / "agy").string());
    }
    // The fallback's bare name is not probed as the current folder's file.
    if (!c.absolute_found) {
      CliEngineInfo row = probe_agy("");
      EXPECT_FALSE(row.available) << c.path_var;
      EXPECT_EQ(row.detail, "未在 PATH 或常见目录检测到 agy");
    }
  }

  // A manual path given relative is the file seen from here, passed on whole.
  EXPECT_EQ(resolve_agy_path("agy").program, (home / "agy").string());
  EXPECT_EQ(resolve_agy_path(" ./node_modules/.bin/agy ").source, "manual");
  EXPECT_TRUE(fs::path(resolve_agy_path("./node_modules/.bin/agy").program).is_absolute());
  fs::create_directories(file.parent_path());
  test::write_file(file, R"({"paths": {"codex": "codex"}})");
  auto manual = locate_cli_engines(file, "codex");
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(manual->path, home / "codex");
  EXPECT_EQ(manual->label, "手动指定");
  fs::current_path(cwd_before);
}

// --- version probe and engine rows ---------------------------------------------

using VersionProbe = CliFixture;

TEST_F(VersionProbe, TakesTheFirstLineOrTheFailure) {
  const std::string long_line(100, 'v');
  const std::string long_err(130, 'e');
  std::string wide;
  for (int i = 0; i < 90; ++i) wide += "版";
  std::string wide80;
  for (int i = 0; i < 80; ++i) wide80 += "版";
  struct Case {
    json script;
    std::string expected;
  };
  const Case cases[] = {
      {{{"stdout", "codex-cli 0.9.1\n\n"}}, "ok codex-cli 0.9.1"},
      {{{"stdout", "\n  \n  tool 2 \r\nmore\n"}}, "ok tool 2"},
      {{{"stderr", "1.0.3 (Claude Code)\n"}}, "ok 1.0.3 (Claude Code)"},
      {{{"stdout", long_line}}, "ok " + long_line.substr(0, 80)},
      {{{"stdout", wide}}, "ok " + wide80},
      {json::object(), "error 未返回版本信息"},
      {{{"exitCode", 1}}, "error 版本检测退出码 1"},
      {{{"stdout", "out line"}, {"exitCode", 4}}, "error out line"},
      {{{"stdout", "out"}, {"stderr", long_err + "\nsecond"}, {"exitCode", 1}}, "error " + long_err.substr(0, 120)},
  };
  for (const auto& c : cases) {
    fs::path tool = tools.install("codex", c.script);
    auto r = probe_version(tool);
    EXPECT_EQ(r ? "ok " + *r : "error " + r.error(), c.expected) << c.script.dump();
  }
  EXPECT_EQ(tools.records("codex").back()["args"], json({"--version"}));

  auto missing = probe_version(home / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法启动进程：")) << missing.error();
}

TEST_F(VersionProbe, AHungToolIsStoppedAfterTheTimeLimit) {
  fs::path tool = tools.install("claude", {{"sleepMs", 60000}});
  auto start = std::chrono::steady_clock::now();
  auto r = probe_version(tool);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r ? *r : r.error(), "检测版本超时");
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(VersionProbe, AToolThatEndedIsReadEvenWhileAHelperHoldsItsOutput) {
  test::adopt_orphans();
  fs::path tool = tools.install(
      "claude", {{"stdout", "2.0.1 (Claude Code)\n"}, {"grandchild", {{"sleepMs", 300000}, {"keepStdio", true}}}});
  auto r = probe_version(tool);
  EXPECT_TRUE(test::end_grandchild(tools.records("claude"))) << "the tool's own children are not touched";
  EXPECT_EQ(r ? *r : r.error(), "2.0.1 (Claude Code)");
}

TEST_F(VersionProbe, OutputThatCannotBeReadIsNamedSo) {
  fs::path tool = tools.install("codex", {{"stdout", "codex-cli 0.9.1\n"}});
  const std::string fault = system_error_text(EIO);
  platform::g_output_read_fault = [fault] { return std::optional<std::string>(fault); };
  auto r = probe_version(tool);
  platform::g_output_read_fault = nullptr;
  EXPECT_EQ(r ? *r : r.error(), "读取版本输出失败：" + fault);
  // Without the fault the same tool answers.
  auto again = probe_version(tool);
  EXPECT_EQ(again ? *again : again.error(), "codex-cli 0.9.1");
}

using EngineRows = CliFixture;

TEST_F(EngineRows, RowsCarryTheOutcome) {
  CliEngineInfo none = probe_engine(file, "codex");
  EXPECT_EQ(json::parse(kovra::json::dump_compact(kovra::json::write(none, {}).value())),
            json::parse(R"({"id":"codex","name":"Codex","available":false,"path":"","version":null,
                            "detail":"未检测到 Codex CLI，请先安装或在设置中指定完整路径。"})"));

  fs::path codex = tools.install("codex", says("codex 1.0\n"));
  CliEngineInfo ok = probe_engine(file, "codex");
  EXPECT_TRUE(ok.available);
  EXPECT_EQ(ok.path, codex.string());
  EXPECT_EQ(ok.version, "codex 1.0");
  EXPECT_EQ(ok.detail, "PATH，版本检测通过；作为交互终端运行");

  put_tool(home / ".local" / "bin", "claude", {{"stderr", "boom\n"}, {"exitCode", 1}});
  CliEngineInfo broken = probe_engine(file, "claude");
  EXPECT_FALSE(broken.available);
  EXPECT_EQ(broken.path, (home / ".local" / "bin" / "claude").string());
  EXPECT_EQ(broken.version, std::nullopt);
  EXPECT_EQ(broken.detail, "常见目录，但不可用：boom");

  fs::create_directories(file.parent_path());
  test::write_file(file, R"({"paths": {"claude": "/gone/claude"}})");
  CliEngineInfo stale = probe_engine(file, "claude");
  EXPECT_FALSE(stale.available);
  EXPECT_EQ(stale.path, "");
  EXPECT_EQ(stale.detail, "手动配置的 claude 路径无效或不可执行：/gone/claude");
}

TEST_F(EngineRows, AgyRowByItsSource) {
  CliEngineInfo none = probe_agy("");
  EXPECT_FALSE(none.available);
  EXPECT_EQ(none.path, "");
  EXPECT_EQ(none.version, std::nullopt);
  EXPECT_EQ(none.detail, "未在 PATH 或常见目录检测到 agy");
  EXPECT_EQ(none.name, "Antigravity (agy)");

  // A wrong manual path with nothing to fall back on still probes the bare name.
  CliEngineInfo invalid_none = probe_agy("/gone/agy");
  EXPECT_EQ(invalid_none.path, "agy");
  EXPECT_TRUE(invalid_none.detail.starts_with("无法启动进程：")) << invalid_none.detail;

  fs::path known = put_tool(home / ".local" / "bin", "agy", says("agy 0.1\n"));
  EXPECT_EQ(probe_agy("").detail, "来自默认安装位置，版本检测通过");
  EXPECT_EQ(probe_agy("").path, known.string());
  fs::path on_path = tools.install("agy", says("agy 0.2\n"));
  CliEngineInfo path_row = probe_agy("");
  EXPECT_TRUE(path_row.available);
  EXPECT_EQ(path_row.version, "agy 0.2");
  EXPECT_EQ(path_row.detail, "来自系统 PATH，版本检测通过");
  EXPECT_EQ(probe_agy("/gone/agy").detail, "手动路径无效，已按自动检测位置验证通过");
  EXPECT_EQ(probe_agy(known.string()).detail, "手动指定路径，版本检测通过");

  tools.install("agy", {{"stderr", "crash\n"}, {"exitCode", 9}});
  CliEngineInfo failing = probe_agy("");
  EXPECT_FALSE(failing.available);
  EXPECT_EQ(failing.path, on_path.string());
  EXPECT_EQ(failing.detail, "crash");

  auto rows = list_engines("", file);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, "agy");
  EXPECT_EQ(rows[1].id, "codex");
  EXPECT_EQ(rows[2].id, "claude");
}

}  // namespace
}  // namespace kovra::runtime::cli
