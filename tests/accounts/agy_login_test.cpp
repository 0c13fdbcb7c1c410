#include "account_switch/agy_login.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"

namespace kovra::agy_login {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string answer(const Result<std::string>& r) {
  return r ? "ok " + *r : "error " + r.error();
}

const std::string kFormat = "error 官方命令输出格式无法识别，无法确认";

TEST(ParseLoginStatus, LineForms) {
  struct Case {
    std::string stdout;
    std::string expected;
  } cases[] = {
      {"Signed in as a@b.c (Google account)\n", "ok a@b.c"},
      {"Signed in as Mixed.Case@Example.COM (x)", "ok Mixed.Case@Example.COM"},
      {"Signed in as a@b (x).", "ok a@b"},
      {"Signed in as a@b (x)...", "ok a@b"},
      {"Signed in as a@b (x).!", kFormat},
      {"Signed in as a@b (x) ", "ok a@b"},  // trimmed before the check
      {"Signed in as a@b (x) trailing", kFormat},
      {"Signed in as a@b (remark (nested) text)", "ok a@b"},
      {"Signed in as a@b (a) b)", "ok a@b"},
      {"Signed in as a@b (a) b).", "ok a@b"},
      {"Signed in as a@b (no close", kFormat},
      {"Signed in as a@b", kFormat},
      {"Signed in as ", kFormat},
      {"Signed in as a@b(x)", kFormat},
      {"Signed in as a@b  (x)", kFormat},
      {"Signed in as a@b\t(x)", kFormat},
      {"Signed in as a@b\u00a0(x)", kFormat},  // a no-break space ends the address
      {"signed in as a@b (x)", kFormat},
      {"Signed In As a@b (x)", kFormat},
      {"Signed in as  a@b (x)", kFormat},  // empty address
      {"Signed in as ab (x)", kFormat},
      {"Signed in as @ab (x)", kFormat},
      {"Signed in as ab@ (x)", kFormat},
      {"Signed in as a@@ (x)", "ok a@@"},  // only the first at sign counts
      {"Signed in as @ (x)", kFormat},
      {"  \r\n\n Signed in as a@b (x) \r\n \t \n", "ok a@b"},
      {"Signed in as a@b (x)\r\nSecond line\n", kFormat},
      {"Signed in as a@b (x)\nSigned in as a@b (x)\n", kFormat},
      {"", "error 官方命令没有输出，无法确认"},
      {" \r\n\t\n\u3000\n", "error 官方命令没有输出，无法确认"},
      {"Signed in as 用户@例子.中国 (x)", "ok 用户@例子.中国"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(parse_login_status(c.stdout)), c.expected) << c.stdout;
}

class AgyLogin : public ::testing::Test {
 protected:
  std::string status() { return answer(login_status("")); }

  test::FakeTools tools;
  test::TempDir home;
  test::ScopedEnv path_env{"PATH", tools.bin_dir().string() + ":/usr/bin:/bin"};
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv npm_env{"NPM_CONFIG_PREFIX", std::nullopt};
};

TEST_F(AgyLogin, StatusByExitCodeAndOutput) {
  struct Case {
    nlohmann::json script;
    std::string expected;
  } cases[] = {
      {{{"stdout", "Signed in as Me@Example.com (Google).\n"}}, "ok Me@Example.com"},
      {{{"stdout", "Signed in as me@example.com (Google)\n"}, {"exitCode", 1}},
       "error 官方命令退出码为 1，视为未登录或无法确认"},
      {{{"stdout", "Not signed in\n"}, {"exitCode", 255}}, "error 官方命令退出码为 255，视为未登录或无法确认"},
      {{{"stdout", ""}}, "error 官方命令没有输出，无法确认"},
      {{{"stderr", "Signed in as me@example.com (Google)\n"}}, "error 官方命令没有输出，无法确认"},
      {{{"stdout", "Signed in as me@example.com (Google)\n"}, {"signal", 15}}, "error 官方命令被信号中断，无法确认"},
  };
  for (const Case& c : cases) {
    tools.install("agy", c.script);
    EXPECT_EQ(status(), c.expected) << c.script.dump();
  }
  for (const auto& record : tools.records("agy")) EXPECT_EQ(record["args"], nlohmann::json({"login", "--status"}));
}

TEST_F(AgyLogin, EnvironmentWithoutKeysAndGateway) {
  test::ScopedEnv a{"GEMINI_API_KEY", "secret-a"};
  test::ScopedEnv b{"GOOGLE_API_KEY", ""};
  test::ScopedEnv c{"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9"};
  test::ScopedEnv keep{"KOVRA_AGY_KEEP", "kept"};
  tools.install("agy", {{"recordEnv", {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "KOVRA_AGY_KEEP"}},
                        {"stdout", "out\n"},
                        {"stderr", "err\n"},
                        {"exitCode", 3}});
  auto ran = run_with_timeout(agy_env("", {"logout"}));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout, "out\n");
  EXPECT_EQ(ran->stderr, "err\n");
  EXPECT_EQ(ran->exitCode, 3);
  EXPECT_FALSE(ran->success);
  const auto records = tools.records("agy");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["args"], nlohmann::json({"logout"}));
  EXPECT_EQ(records[0]["env"], nlohmann::json({{"GEMINI_API_KEY", nullptr},
                                               {"GOOGLE_API_KEY", nullptr},
                                               {"GOOGLE_GEMINI_BASE_URL", nullptr},
                                               {"KOVRA_AGY_KEEP", "kept"}}));
}

TEST_F(AgyLogin, ConfiguredPathAndPrefix) {
  const fs::path agy = tools.install("my-agy", {{"stdout", "Signed in as x@y.z (r)\n"}});
  const AgyProcess command = agy_env(" " + agy.string() + " ", {"login", "--status"});
  EXPECT_EQ(command.program, agy.string());
  EXPECT_EQ(command.args, (std::vector<std::string>{"login", "--status"}));
  EXPECT_EQ(command.env_unset,
            (std::vector<std::string>{"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}));
  EXPECT_EQ(answer(login_status(agy.string())), "ok x@y.z");
}

TEST_F(AgyLogin, StartFailures) {
  EXPECT_EQ(status(), "error 无法启动 agy: No such file or directory (os error 2)");

  // A program file still open for writing cannot be started: retried, then given up.
  const fs::path agy = tools.bin_dir() / "agy";
  std::ofstream held(agy, std::ios::binary);
  held << "#!/bin/sh\necho never\n";
  held.flush();
  fs::permissions(agy, fs::perms::owner_all, fs::perm_options::replace);
  const auto started = Clock::now();
  EXPECT_EQ(status(), "error 无法启动 agy: Text file busy (os error 26)");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(5 * 30));
}

// A shell script stands in for agy where its children must keep the pipes.
class AgyScript : public AgyLogin {
 protected:
  AgyScript() { test::adopt_orphans(); }
  ~AgyScript() override {
    // The sleeper the script left behind.
    std::ifstream in(tools.dir() / "sleeper.pid");
    pid_t pid = 0;
    if (in >> pid && pid > 0) {
      ::kill(pid, SIGKILL);
      test::wait_process_gone(pid);
    }
  }
  fs::path script(const std::string& body) {
    const fs::path agy = tools.bin_dir() / "agy";
    test::write_file(agy, "#!/bin/sh\n" + body);
    fs::permissions(agy, fs::perms::owner_all, fs::perm_options::replace);
    return agy;
  }
  std::string pid_file() const { return (tools.dir() / "sleeper.pid").string(); }
};

TEST_F(AgyScript, ChildKeepingStdoutOpen) {
  script("echo 'Signed in as a@b (x)'\nsleep 30 &\necho $! > '" + pid_file() + "'\n");
  const auto started = Clock::now();
  EXPECT_EQ(status(), "error 读取 agy 标准输出超时。");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(9));
}

TEST_F(AgyScript, ChildKeepingOnlyStderrOpen) {
  script("printf 'Signed in as a@b (x)\\n\\377\\n'\necho err >&2\nsleep 30 >/dev/null &\necho $! > '" + pid_file() +
         "'\n");
  auto ran = run_with_timeout(agy_env("", {"login", "--status"}));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout, "Signed in as a@b (x)\n\xEF\xBF\xBD\n");
  EXPECT_EQ(ran->stderr, "");
  EXPECT_EQ(ran->exitCode, 0);
  EXPECT_TRUE(ran->success);
}

TEST_F(AgyLogin, HangingAgyIsTerminatedAfterTenSeconds) {
  tools.install("agy", {{"stdout", "Signed in as a@b (x)\n"}, {"sleepMs", 60000}});
  const auto started = Clock::now();
  EXPECT_EQ(status(), "error agy 子命令超过 10 秒未返回，已终止。");
  const auto took = Clock::now() - started;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(30));
  const auto records = tools.records("agy");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(test::wait_process_gone(records[0]["pid"].get<pid_t>(), std::chrono::seconds(5)));
}

}  // namespace
}  // namespace kovra::agy_login
