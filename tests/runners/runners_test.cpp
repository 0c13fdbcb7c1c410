// The headless runners against fake codex, claude and agy executables that
// record their argv, cwd, environment and standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "engineering/agy_headless.hpp"
#include "engineering/checks.hpp"
#include "runtime/worker.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using engineering::agy_headless::AgyTask;
using engineering::agy_headless::RunSettings;
using nlohmann::json;
using runtime::worker::WorkerJob;

class Runners : public ::testing::Test {
 protected:
  void SetUp() override { test::adopt_orphans(); }

  // What is left in the private temporary folder.
  std::vector<fs::path> run_dirs() const {
    std::vector<fs::path> out;
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception, so an empty result covers both "cleaned up" and "not created".
    std::error_code ec;
    for (fs::directory_iterator it(runtime / "kovra", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path());
    return out;
  }
  WorkerJob job(std::string prompt = "do it") const {
    WorkerJob j;
    j.cwd = work.path();
    j.prompt = std::move(prompt);
    // A short poll interval lets a run notice cancel, timeout or exit quickly, which keeps the
    // tests fast.
    j.poll = std::chrono::milliseconds(10);
    return j;
  }
  // The argument after `flag` in a recorded argv.
  static std::string after(const json& args, const std::string& flag) {
    // Written as i + 1 < size so that an empty argv does not underflow and a flag in last place is
    // not read past. The first match wins; no match gives an empty string.
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == flag) return args[i + 1];
    return {};
  }

  test::TempDir runtime;
  test::TempDir work;
  test::FakeTools tools;
  // Members are built in order of declaration, so this has to stay below runtime. It moves the run
  // folders under runtime/kovra, the place run_dirs() lists.
  test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  // Shared by all runs of one test: once it is set, it must be cleared before another run can
  // start.
  std::atomic<bool> cancel{false};
};

// --- Codex and Claude Code command lines -------------------------------------------

TEST_F(Runners, CodexCommandLinePerMode) {
  struct Case {
    bool read_only;
    bool schema;
    std::optional<std::string> model;
    std::vector<std::string> tail;  // after "-o <file>"
  };
  // A model name is trimmed, so " gpt-5 " arrives as gpt-5, and a blank one counts as no model and
  // adds no -m. The closing "-" makes codex read its prompt from standard input.
  const std::vector<Case> cases = {
      {false, false, std::nullopt, {"-"}},
      {true, false, " gpt-5 ", {"-m", "gpt-5", "-"}},
      {false, true, "   ", {"--output-schema", "<schema>", "-"}},
  };
  auto exe = tools.install("codex", {{"recordEnv", json::array({"HOME"})},
                                     {"writeFile", {{"after", "-o"}, {"content", "\n {\"summary\":1} \n"}}}});
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    WorkerJob j = job("任务正文");
    j.read_only = c.read_only;
    j.model = c.model;
    if (c.schema) j.schema = json::object({{"type", "object"}});
    auto out = runtime::worker::run_codex(exe, j, cancel);
    ASSERT_TRUE(out) << out.error();
    // Records pile up over the loop, so run i is found at index i.
    const json rec = tools.records("codex").at(i);
    std::vector<std::string> args = rec["args"];
    const std::string mode = c.read_only ? "read-only" : "workspace-write";
    // The -o path sits at index 10 and lies in a run folder with a new name each time, so it is
    // copied from the recorded argv; only its file name is checked below.
    std::vector<std::string> want = {
        "exec", "--sandbox",          mode, "--ephemeral", "--color", "never", "--skip-git-repo-check",
        "-C",   work.path().string(), "-o", args.at(10)};
    // The schema path changes with each run as well, so "<schema>" is swapped for the recorded
    // value.
    for (auto t : c.tail) want.push_back(t == "<schema>" ? after(rec["args"], "--output-schema") : t);
    EXPECT_EQ(args, want) << i;
    EXPECT_EQ(fs::path(args.at(10)).filename(), "last-message.txt");
    EXPECT_EQ(rec["cwd"], work.path().string());
    EXPECT_EQ(rec["stdin"], "任务正文");
    EXPECT_EQ(out->text, "{\"summary\":1}");
    // The fake gives the same JSON answer in each case, but it is parsed only when the job carries
    // a schema.
    EXPECT_EQ(out->structured.has_value(), c.schema) << i;
    EXPECT_EQ(out->events.at(0).message, "启动 Codex (" + mode + ")");
    EXPECT_EQ(out->events.at(1).message, "Codex 执行完成");
    EXPECT_FALSE(out->input_tokens);
  }
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(Runners, ClaudeCommandLineAndAnswer) {
  // A null structured_output sends the runner to the JSON inside "result". The negative count is
  // there to show that it is dropped, not wrapped into a huge unsigned number.
  const std::string answer =
      R"({"structured_output":null,"result":" {\"summary\":\"s\"} ","usage":{"input_tokens":12,"output_tokens":-1}})";
  auto exe = tools.install("claude", {{"recordEnv", json::array({"DISABLE_AUTOUPDATER"})}, {"stdout", answer}});
  WorkerJob j = job("p");
  j.read_only = true;
  j.schema = json::object({{"type", "object"}});
  j.model = "sonnet";
  auto out = runtime::worker::run_claude(exe, j, cancel);
  ASSERT_TRUE(out) << out.error();
  const json rec = tools.records("claude").at(0);
  // Read-only is enforced twice, by plan mode and by the list of disallowed tools; the writing run
  // below uses acceptEdits and no such list.
  EXPECT_EQ(rec["args"], json({"-p", "--output-format", "json", "--no-session-persistence", "--permission-prompts",
                               "none", "--permission-mode", "plan", "--disallowedTools", "Edit,Write,NotebookEdit,Bash",
                               "--json-schema", "{\"type\":\"object\"}", "--model", "sonnet"}));
  EXPECT_EQ(rec["env"]["DISABLE_AUTOUPDATER"], "1");
  EXPECT_EQ(out->structured, json({{"summary", "s"}}));
  // The text keeps the spaces around the result, although the structured value was parsed from it.
  EXPECT_EQ(out->text, " {\"summary\":\"s\"} ");
  EXPECT_EQ(out->input_tokens, 12u);
  EXPECT_FALSE(out->output_tokens);
  EXPECT_EQ(out->events.at(0).message, "启动 Claude Code (plan/read-only)");

  // The same job is used again with its options cleared, so each optional flag has to vanish from
  // the second command line.
  j.read_only = false;
  j.schema.reset();
  j.model.reset();
  auto plain = runtime::worker::run_claude(exe, j, cancel);
  ASSERT_TRUE(plain);
  EXPECT_EQ(tools.records("claude").at(1)["args"],
            json({"-p", "--output-format", "json", "--no-session-persistence", "--permission-prompts", "none",
                  "--permission-mode", "acceptEdits"}));
  EXPECT_FALSE(plain->structured);
}

TEST_F(Runners, ClaudeStructuredAnswerRules) {
  struct Case {
    std::string stdout_text;
    std::optional<json> structured;
    std::string text;
  };
  // The order of sources: an object in structured_output wins; otherwise a top-level object with a
  // summary is taken whole; prose alone gives no structured value. Output that is not JSON becomes
  // the text, trimmed.
  const std::vector<Case> cases = {
      {R"({"structured_output":{"a":1},"result":"x"})", json{{"a", 1}}, "x"},
      {R"({"result":"prose","summary":"top"})", json{{"result", "prose"}, {"summary", "top"}}, "prose"},
      {R"({"result":"prose"})", std::nullopt, "prose"},
      {"  Error banner  ", std::nullopt, "Error banner"},
  };
  for (const auto& c : cases) {
    auto exe = tools.install("claude", {{"stdout", c.stdout_text}});
    WorkerJob j = job();
    // An empty schema object still counts as a schema, so the runner looks for a structured
    // answer.
    j.schema = json::object();
    auto out = runtime::worker::run_claude(exe, j, cancel);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->structured, c.structured) << c.stdout_text;
    EXPECT_EQ(out->text, c.text) << c.stdout_text;
  }
}

TEST_F(Runners, ModelNamesNeverReachTheToolUnchecked) {
  auto exe = tools.install("codex", {});
  // A leading dash could be read as an option, and spaces or shell characters are refused as well.
  // Length is allowed up to and including 128 characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-rf", false},
      {"a b", false},
      {"a;rm", false},
      {"$(x)", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {"tarvik/gpt-4.1@x+y:z", true},
  };
  for (const auto& [model, ok] : cases) {
    WorkerJob j = job();
    j.model = model;
    auto out = runtime::worker::run_codex(exe, j, cancel);
    EXPECT_EQ(out.has_value(), ok) << model;
    if (!ok) {
      EXPECT_EQ(out.error(), "Codex 模型名称无效") << model;
    }
  }
  // Two of the names are valid, so two records mean that none of the refused ones started the
  // tool.
  EXPECT_EQ(tools.records("codex").size(), 2u);
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(Runners, ExecutableAndExitFailures) {
  // A folder exists but cannot be run, so it is refused before a run folder is left behind.
  auto out = runtime::worker::run_codex(work.path(), job(), cancel);
  EXPECT_EQ(out.error(), "Codex 可执行文件不可用：" + work.path().string());
  EXPECT_TRUE(run_dirs().empty());

  // With nothing on standard error the message ends at the exit code, without a colon.
  auto silent = tools.install("codex", {{"exitCode", 2}});
  EXPECT_EQ(runtime::worker::run_codex(silent, job(), cancel).error(), "Codex 退出码 2");
  std::string log(40000, 'x');
  // The first 23616 characters become 'a' and the last 16384 stay 'x'. The added newline takes one
  // place in the 16384-byte tail, so after trimming 16383 'x' remain and no 'a' shows.
  for (size_t i = 0; i < 40000 - 16384; ++i) log[i] = 'a';
  auto noisy = tools.install("claude", {{"stderr", log + "\n"}, {"stdout", "ignored"}, {"exitCode", 3}});
  EXPECT_EQ(runtime::worker::run_claude(noisy, job(), cancel).error(),
            "Claude Code 退出码 3：" + std::string(16383, 'x'));
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(Runners, OutputCapAtItsBoundary) {
  // 524288 is 512 times 1024: output of exactly that size passes, and one byte more fails the run.
  for (auto [size, ok] : {std::pair{524288, true}, std::pair{524289, false}}) {
    auto exe = tools.install("codex", {{"writeFile", {{"after", "-o"}, {"content", "y"}, {"repeat", size}}}});
    auto out = runtime::worker::run_codex(exe, job(), cancel);
    EXPECT_EQ(out.has_value(), ok) << size;
    if (ok) {
      EXPECT_EQ(out->text.size(), 524288u);
    } else {
      EXPECT_EQ(out.error(), "Codex 输出超过 512KB 上限");
    }
  }
  // This fake writes no answer file. With exit code 0 that is an empty answer and not a failure,
  // even when a schema was given.
  auto none = tools.install("codex", {});
  WorkerJob j = job();
  j.schema = json::object();
  auto empty = runtime::worker::run_codex(none, j, cancel);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_FALSE(empty->structured);
}

// The whole tree goes: the fake's grandchild, in a group of its own, writes its pid.
TEST_F(Runners, CancelAndTimeoutKillTheTree) {
  const fs::path pid_file = work / "grandchild.pid";
  auto exe =
      tools.install("codex", {{"readStdin", false},
                              {"grandchild", {{"sleepMs", 60000}, {"newGroup", true}, {"pidFile", pid_file.string()}}},
                              {"sleepMs", 60000}});
  // The file can exist before the pid is in it, so this waits for content as well; stoi would
  // throw on an empty string.
  auto grandchild = [&] {
    while (!fs::exists(pid_file) || test::read_file(pid_file).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return static_cast<pid_t>(std::stoi(test::read_file(pid_file)));
  };
  // Cancel, with a prompt larger than the pipe that nobody reads.
  std::thread setter([&] {
    grandchild();
    cancel = true;
  });
  // The prompt is 1 MiB and the fake does not read standard input, so the pipe fills up. A runner
  // that blocked on that write would not see the cancel flag.
  auto out = runtime::worker::run_codex(exe, job(std::string(1 << 20, 'p')), cancel);
  setter.join();
  EXPECT_EQ(out.error(), "任务已取消");
  EXPECT_TRUE(test::wait_process_gone(grandchild()));
  EXPECT_TRUE(run_dirs().empty());

  // The old pid file has to go, or grandchild() would return the pid of the first run, which is
  // already dead. The flag is cleared so that only the timeout can end the second run.
  fs::remove(pid_file);
  cancel = false;
  WorkerJob j = job(std::string(1 << 20, 'p'));
  j.timeout = std::chrono::milliseconds(300);
  auto late = runtime::worker::run_codex(exe, j, cancel);
  EXPECT_EQ(late.error(), "Codex 执行超时，已强制清理进程树");
  EXPECT_TRUE(test::wait_process_gone(grandchild()));
  EXPECT_TRUE(run_dirs().empty());
}

// A run that ends on its own takes what the tool left running with it.
TEST_F(Runners, WhatTheToolLeftRunningEndsWithTheRun) {
  using Run = Result<runtime::worker::WorkerOutput> (*)(const fs::path&, const WorkerJob&, const std::atomic<bool>&);
  // Both runners share one signature, so a single function pointer type lets the loop treat them
  // alike.
  for (const auto& [name, run] : {std::pair<std::string, Run>{"codex", runtime::worker::run_codex},
                                  std::pair<std::string, Run>{"claude", runtime::worker::run_claude}}) {
    SCOPED_TRACE(name);
    // The tool itself exits at once and only its child sleeps for 60 seconds, so neither cancel
    // nor timeout plays a part here.
    auto exe = tools.install(name, {{"readStdin", false}, {"grandchild", {{"sleepMs", 60000}}}});
    auto out = run(exe, job(), cancel);
    ASSERT_TRUE(out) << out.error();
    const auto records = tools.records(name);
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(test::wait_process_gone(records.back()["grandchildPid"].get<pid_t>()));
  }
}

TEST_F(Runners, RunDirsAreFreshAndPrivate) {
  auto a = runtime::worker::create_run_dir("agy");
  auto b = runtime::worker::create_run_dir("agy");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(a->path().filename().string().starts_with("kovra-agy-"));
  EXPECT_EQ(a->path().filename().string().size(), std::string("kovra-agy-").size() + 36);
  // Only the owner has rights on the folder, since prompts, schemas and answers may lie in it.
  EXPECT_EQ(fs::status(a->path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The path is copied first because the move below takes it out of a. The folder belongs to
  // whichever object holds it last, and goes when that object ends.
  const fs::path first = a->path();
  { auto gone = std::move(*a); }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(run_dirs(), std::vector<fs::path>{b->path()});
}

// --- the child wait and the search path ----------------------------------------------------

TEST_F(Runners, ChildWait) {
  platform::SpawnOptions cmd;
  cmd.program = "/nonexistent/tool";
  const fs::path out = work / "o", err = work / "e";
  // With cancel already set nothing is started: the program does not exist, yet the call succeeds,
  // and no output file is created.
  cancel = true;
  auto skipped = engineering::checks::wait_with_timeout(cmd, cancel, out, err, {});
  ASSERT_TRUE(skipped);
  // This tests the inner optional: no value means no exit code, which is different from exit code
  // 0.
  EXPECT_FALSE(*skipped);
  EXPECT_FALSE(fs::exists(out));
  cancel = false;
  // The same command with the flag cleared does reach the start, and now the bad program path is
  // an error.
  auto missing = engineering::checks::wait_with_timeout(cmd, cancel, out, err, {});
  EXPECT_TRUE(missing.error().starts_with("启动进程失败：")) << missing.error();

  const fs::path pid_file = work / "gc.pid";
  cmd.program =
      tools.install("agy", {{"grandchild", {{"sleepMs", 60000}, {"pidFile", pid_file.string()}}}, {"sleepMs", 60000}})
          .string();
  auto late = engineering::checks::wait_with_timeout(cmd, cancel, out, err,
                                                     {std::chrono::milliseconds(10), std::chrono::milliseconds(200)});
  // The text names 30 minutes even though the limit passed in was 200 milliseconds, so it is not
  // built from that value.
  EXPECT_EQ(late.error(), "检查超过 30 分钟，已停止");
  EXPECT_TRUE(test::wait_process_gone(std::stoi(test::read_file(pid_file))));

  // A command that ends and leaves a process behind in its group: the exit
  // code stands and the leftover goes too.
  cmd.program =
      tools.install("agy", {{"readStdin", false}, {"grandchild", {{"sleepMs", 60000}}}, {"exitCode", 3}}).string();
  auto ended = engineering::checks::wait_with_timeout(cmd, cancel, out, err, {std::chrono::milliseconds(10)});
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, std::optional<int>(3));
  const auto records = tools.records("agy");
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(test::wait_process_gone(records.back()["grandchildPid"].get<pid_t>()));
}

TEST_F(Runners, SearchPathKeepsAbsoluteEntriesOnly) {
  {
    // An empty entry means the current folder, just as "." does; both are dropped with the
    // relative one, and the absolute entries keep their order.
    test::ScopedEnv path{"PATH", "/usr/bin:relative/bin::.:/bin"};
    EXPECT_EQ(*engineering::agy_headless::build_search_path(), "/usr/bin:/bin");
  }
  // An unset variable gives an empty path, not an error.
  test::ScopedEnv unset{"PATH", std::nullopt};
  EXPECT_EQ(*engineering::agy_headless::build_search_path(), "");
}

// --- headless agy -----------------------------------------------------------------------

class Agy : public Runners {
 protected:
  RunSettings settings(bool gateway = false) {
    RunSettings s;
    s.agy_program = agy.string();
    s.poll = std::chrono::milliseconds(10);
    if (gateway) s.gateway = engineering::agy_headless::GatewaySettings{server.url(), "", "gw-secret"};
    // The guard holds this fixture's address, so the settings must not outlive the test. The
    // counter shows which runs asked the guard first.
    s.run_guard = [this]() -> Status {
      ++guard_calls;
      return {};
    };
    return s;
  }
  AgyTask task(bool read_only = false) {
    AgyTask t;
    t.read_only = read_only;
    t.task_folder = work.path();
    t.working_folder = work.path();
    t.brief = "brief";
    return t;
  }

  test::FakeHttpServer server;
  int guard_calls = 0;
  // Members of the base class are built first, so tools is ready here. The log line before the
  // JSON and the repeated action "a" are there for the parser to skip and to merge.
  fs::path agy = tools.install(
      "agy", {{"recordEnv", json::array({"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "PATH"})},
              {"stdout",
               "log line\n{\"status\":\"SUCCESS\",\"response\":\"ok\",\"denied_actions\":[{\"action\":\"a\"},"
               "{\"action\":\"a\"},{\"action\":\"b\"}],\"structured_output\":{\"x\":1}}\n"}});
};

TEST_F(Agy, CommandLineOnOwnAccount) {
  AgyTask t = task();
  t.model = "gemini-2.5-pro";
  t.output_schema = json::object({{"type", "object"}});
  auto out = engineering::agy_headless::run_agy(t, settings(), cancel);
  ASSERT_TRUE(out) << out.error();
  const json rec = tools.records("agy").at(0);
  const std::string w = work.path().string();
  // Writing is allowed for the folder itself and for everything below it, with separate rules for
  // write_file and edit_file.
  const std::string perms = "{\"permissions\":{\"allow\":[\"write_file(" + w + "/**)\",\"write_file(" + w +
                            ")\",\"edit_file(" + w + "/**)\",\"edit_file(" + w + ")\"]}}";
  // The schema argument is taken from the record itself, so this fixes its position and not its
  // content.
  EXPECT_EQ(rec["args"], json({"-p", "brief", "--output-format", "json", "--mode", "accept-edits",
                               "--disable-slash-commands", "--print-timeout", "29m", "--settings", perms, "--model",
                               "gemini-2.5-pro", "--json-schema", after(rec["args"], "--json-schema")}));
  // Without a gateway no key is handed over, and the fake shows the variable as null.
  EXPECT_EQ(rec["env"]["GEMINI_API_KEY"], nullptr);
  EXPECT_EQ(guard_calls, 1);
  EXPECT_EQ(out->response, "ok");
  // The three denials a, a, b come out as a, b: repeats are merged and the order is kept.
  EXPECT_EQ(out->denied_actions, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out->structured_output, json({{"x", 1}}));
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(Agy, ReadOnlyThroughTheGateway) {
  // The task names no model, so the first one listed is used, with the gateway prefix added: m1
  // becomes tarvik/m1.
  server.route("GET /v1/models", test::json_response(200, R"({"data":[{"id":"m1"},{"id":"m2"}]})"));
  auto out = engineering::agy_headless::run_agy(task(true), settings(true), cancel);
  ASSERT_TRUE(out) << out.error();
  const json rec = tools.records("agy").at(0);
  const json s = json::parse(after(rec["args"], "--settings"));
  // A read-only run carries deny rules for all writes where a writing run carries allow rules for
  // its folder.
  EXPECT_EQ(s["permissions"], json({{"deny", {"write_file(*)", "edit_file(*)"}}}));
  EXPECT_EQ(s["modelProvider"], "gemini");
  EXPECT_TRUE(s.contains("customModelsConfig"));
  EXPECT_EQ(after(rec["args"], "--model"), "tarvik/m1");
  EXPECT_EQ(after(rec["args"], "--add-dir"), work.path().string());
  EXPECT_EQ(rec["env"]["GEMINI_API_KEY"], "gw-secret");
  EXPECT_EQ(rec["env"]["GOOGLE_GEMINI_BASE_URL"], server.url());
  // The guard is asked for runs on the own account only; a gateway run uses its own key and skips
  // it.
  EXPECT_EQ(guard_calls, 0);
}

TEST_F(Agy, GatewayModelChoice) {
  server.route("GET /v1/models",
               test::json_response(200, R"({"data":[{"id":"m1"},{"id":"pro-x","display_name":"Pro X"}]})"));
  struct Case {
    bool gateway;
    bool reachable;
    std::optional<std::string> model, session, default_model;
    std::string want;  // "model|gateway" or the failure text
  };
  // A model given by the task comes first, then the session's, then the default. "Pro X (High)"
  // finds the display name Pro X without its suffix. The default "nope" is refused because it is
  // not listed, while "tarvik/any" is taken by its prefix alone. A plain name that the gateway
  // does not list runs outside it.
  const std::vector<Case> cases = {
      {false, true, {}, {}, {}, "|0"},
      {false, true, "tarvik/m1", {}, {}, "所选模型来自 Tarvik，但设置里没有启用 Tarvik"},
      {false, true, "g", {}, {}, "g|0"},
      {true, true, {}, "Pro X (High)", {}, "tarvik/pro-x|1"},
      {true, true, {}, {}, {}, "tarvik/m1|1"},
      {true, true, {}, {}, "nope", "设置里的 Tarvik 默认模型“nope”不在网关清单中，请在设置里重新选择"},
      {true, true, {}, {}, "tarvik/any", "tarvik/any|1"},
      {true, false, "g", {}, {}, "g|0"},
      {true, true, "m2x", {}, {}, "m2x|0"},
  };
  for (const auto& c : cases) {
    RunSettings s = settings(c.gateway);
    if (s.gateway) {
      s.gateway->model = c.default_model.value_or("");
      // A closed port makes the model list unreachable. With the plain name "g" that is no error,
      // and the run stays off the gateway.
      if (!c.reachable) s.gateway->base_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
    }
    auto choice = engineering::agy_headless::check_gateway_models(s, c.model, c.session);
    // Success and failure are folded into one string so that a single column can hold either; "|0"
    // means no model and no gateway.
    const std::string got =
        choice ? choice->model.value_or("") + "|" + (choice->through_gateway ? "1" : "0") : choice.error();
    EXPECT_EQ(got, c.want) << c.model.value_or("-") << " " << c.session.value_or("-");
  }
  // Here no model is named, so one is needed from the gateway. The run fails before agy starts and
  // does not switch to the own account.
  RunSettings closed = settings(true);
  closed.gateway->base_url = "http://127.0.0.1:" + std::to_string(test::closed_port());
  auto down = engineering::agy_headless::run_agy(task(), closed, cancel);
  EXPECT_TRUE(down.error().starts_with("Tarvik 网关不可用：")) << down.error();
  EXPECT_TRUE(tools.records("agy").empty());
}

TEST_F(Agy, RefusalsBeforeAnythingStarts) {
  RunSettings shim = settings();
  // Written in upper case to show that the program name is compared without regard to case.
  shim.agy_program = "CMD.EXE";
  EXPECT_TRUE(
      engineering::agy_headless::run_agy(task(), shim, cancel).error().starts_with("agy 当前以 .cmd 垫片方式启动"));
  AgyTask t = task();
  // The folder and the brief are both bad here, and the message shows that the folder is checked
  // first. Brackets would act as a pattern in the permission rules.
  t.task_folder = work / "a[1]";
  t.brief = std::string(28001, 'b');
  EXPECT_TRUE(
      engineering::agy_headless::run_agy(t, settings(), cancel).error().starts_with("任务目录路径含有括号或通配符"));
  t.task_folder = work.path();
  EXPECT_EQ(engineering::agy_headless::run_agy(t, settings(), cancel).error(),
            "任务书超过 agy 命令行长度限制，请精简目标或验收条目");
  std::string chinese;
  // 28000 of these characters take 84000 bytes and pass, while 28001 ASCII letters fail above: the
  // limit counts characters.
  for (int i = 0; i < 28000; ++i) chinese += "字";
  t.brief = chinese;
  EXPECT_TRUE(engineering::agy_headless::run_agy(t, settings(), cancel));
  RunSettings blocked = settings();
  // The guard's own message comes back unchanged, and the run does not start.
  blocked.run_guard = [] { return Status(fail("账号切换进行中")); };
  EXPECT_EQ(engineering::agy_headless::run_agy(task(), blocked, cancel).error(), "账号切换进行中");
  // The one record is the 28000-character brief; the refused runs left none.
  EXPECT_EQ(tools.records("agy").size(), 1u);
  EXPECT_TRUE(run_dirs().empty());
}

TEST_F(Agy, AnswerParsingAndStatus) {
  struct Case {
    std::string stdout_text;
    int code;
    std::string want;  // the response, or the failure text
  };
  // Of two answers the last one counts. A status other than SUCCESS fails even with exit code 0. A
  // non-zero exit code is reported with the trimmed standard error, but an output that cannot be
  // parsed is reported without it.
  const std::vector<Case> cases = {
      {"{\"status\":\"SUCCESS\",\"response\":\"first\"}\n{\"status\":\"SUCCESS\",\"response\":\"last\"}\n", 0, "last"},
      {"{\"status\":\"FAILED\",\"response\":\"why\"}", 0, "agy 返回状态 FAILED：why"},
      {"", 0, "agy 输出无法解析："},
      {"x", 4, "agy 执行失败（4）\nboom"},
  };
  for (const auto& c : cases) {
    // The returned path is not used: settings() still points at the first install, so the new
    // behaviour has to land under the same path.
    tools.install("agy", {{"stdout", c.stdout_text}, {"stderr", "boom\n"}, {"exitCode", c.code}});
    auto out = engineering::agy_headless::run_agy(task(), settings(), cancel);
    EXPECT_EQ(out ? out->response : out.error(), c.want) << c.stdout_text;
  }
  // The answer is read from the end of a long output.
  tools.install("agy", {{"stdout", std::string(5 << 20, 'z') + "\n{\"status\":\"SUCCESS\",\"response\":\"tail\"}"}});
  auto big = engineering::agy_headless::run_agy(task(), settings(), cancel);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->response, "tail");
}

TEST_F(Agy, CancelKillsTheTree) {
  const fs::path pid_file = work / "agy.pid";
  tools.install("agy", {{"grandchild", {{"sleepMs", 60000}, {"newGroup", true}, {"pidFile", pid_file.string()}}},
                        {"sleepMs", 60000}});
  // It waits for the grandchild's pid before it cancels, so the kill has to reach a process in
  // another group.
  std::thread setter([&] {
    while (!fs::exists(pid_file) || test::read_file(pid_file).empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  auto out = engineering::agy_headless::run_agy(task(), settings(), cancel);
  setter.join();
  EXPECT_EQ(out.error(), "用户取消了运行");
  // No wait is needed before reading the pid: the joined thread has already seen the file with
  // content.
  EXPECT_TRUE(test::wait_process_gone(std::stoi(test::read_file(pid_file))));
  EXPECT_TRUE(run_dirs().empty());
}

}  // namespace
}  // namespace kovra
