// The launch commands: exact argument vectors and environments of agy, Claude
// Code and Codex launches, the session settings file (content, place, mode, no
// link followed, deletion) and the status-line tab mapping.
#include "pty/launch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "core/http_client.hpp"
#include "platform/dynlib.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_dir.hpp"
#include "tarvik.hpp"

namespace kovra::pty {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Cuts at the first '=', so a value with further '=' signs stays whole; an entry without one gets
// an empty value. If a name comes twice, the later entry wins. As a map, the result compares
// without regard to the order of the entries.
Env env_map(const platform::Environment& env) {
  Env out;
  for (const std::string& e : env) {
    auto eq = e.find('=');
    out[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  return out;
}

// The entries of `after` that are new or changed, and the names removed.
Env env_added(const Env& before, const Env& after) {
  // For example, GEMINI_API_KEY changed from user-key to a gateway token is listed with its new
  // value; a name that vanished is not, which is what env_removed is for.
  Env out;
  for (const auto& [k, v] : after)
    if (auto it = before.find(k); it == before.end() || it->second != v) out[k] = v;
  return out;
}
std::set<std::string> env_removed(const Env& before, const Env& after) {
  std::set<std::string> out;
  for (const auto& [k, v] : before)
    if (!after.contains(k)) out.insert(k);
  return out;
}

// lstat reports a link itself and not its target, so a link left in place can't pass for a private
// file. The mask keeps the permission bits and drops the file type; the -1 for a missing path
// equals no mode.
int mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The quoting is plain, so it matches the status-line command as long as the test program's path
// holds no single quote.
std::string exe_quoted() {
  auto exe = platform::executable_path();
  return "'" + exe->string() + "'";
}

// The ids cover three forms: plain, with a slash of its own, and already carrying the tarvik/
// prefix.
const std::string kModels =
    R"({"data":[{"id":"m1"},{"id":"codex/gpt-6.2-sol"},{"id":"tarvik/m2"},{"id":"m3"}]})";
// A key gets the prefix tarvik/ unless the id already has it, as with tarvik/m2, while modelName
// repeats the id as listed. Entries stand in key order, not in list order, and the text is
// compared byte for byte.
const std::string kCustomModels =
    R"({"customModels":{"tarvik/codex/gpt-6.2-sol":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"codex/gpt-6.2-sol"},)"
    R"("tarvik/m1":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"m1"},)"
    R"("tarvik/m2":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"tarvik/m2"},)"
    R"("tarvik/m3":{"apiProvider":"API_PROVIDER_GOOGLE_GEMINI","modelName":"m3"}}})";

class LaunchTest : public ::testing::Test {
 protected:
  // The run folder serves as XDG_RUNTIME_DIR, which by convention is open to its owner alone,
  // hence the explicit permissions. The agy file gets its executable bit but would just fail if
  // run; the tests that use it look at the command that was built.
  void SetUp() override {
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
    fs::create_directories(tmp_ / "home");
    fs::create_directories(tmp_ / "bin");
    agy_ = tmp_ / "bin" / "agy";
    test::write_file(agy_, "#!/bin/false\n");
    fs::permissions(agy_, fs::perms::owner_all);
    gateway_.route("GET /v1/models", test::json_response(200, kModels));

    // Hands out 12, 13, 14 and so on, starting anew for each test. File names, KOVRA_PTY_GEN
    // values and the checks that a refusal took no number count on this start and on one call per
    // launch.
    services_.take_generation = [this] { return next_gen_++; };
    services_.list_models = [](std::string_view base) { return tarvik::list_models(base); };
    services_.resolve_model = [](std::string_view name, const std::vector<tarvik::TarvikModel>& models) {
      return tarvik::resolve_model(name, models);
    };
    services_.custom_models_config = [](const std::vector<tarvik::TarvikModel>& models) {
      return tarvik::custom_models_config(models);
    };
    services_.mcp_pool_token = "pool-token";
    services_.base_env = base_env_;
  }

  AgyLaunchRequest request(std::vector<std::string> args = {}) {
    AgyLaunchRequest r;
    r.tab_id = "tab-1";
    r.cwd = tmp_.path().string();
    r.args = std::move(args);
    r.cols = 100;
    r.rows = 30;
    r.agy_path = agy_.string();
    r.hook_port = 45913;
    r.color_scheme = "dark";
    return r;
  }

  // An empty model means a gateway without a configured model; such a launch is routed when its
  // own arguments name a listed one.
  GatewayChoice gateway(std::string model = "") {
    return GatewayChoice{gateway_.url(), std::move(model), app::TarvikSettings{}.token};
  }

  fs::path settings_dir() const { return tmp_ / "run" / "kovra" / "session-settings"; }

  test::TempDir tmp_;
  test::ScopedEnv runtime_{"XDG_RUNTIME_DIR", (tmp_ / "run").string()};
  test::ScopedEnv home_{"HOME", (tmp_ / "home").string()};
  test::ScopedEnv config_{"XDG_CONFIG_HOME", (tmp_ / "config").string()};
  fs::path agy_;
  test::FakeHttpServer gateway_;
  std::atomic<std::uint64_t> next_gen_{12};
  // The user's own keys and URL are there so that a test can tell whether a launch kept, replaced
  // or removed them.
  platform::Environment base_env_{"PATH=/usr/bin:/bin", "HOME=/home/someone", "LANG=C.UTF-8",
                                  "GEMINI_API_KEY=user-key", "GOOGLE_API_KEY=user-google",
                                  "GOOGLE_GEMINI_BASE_URL=http://user.example"};
  LaunchServices services_;
};

// --- argument vectors and environments ---------------------------------------

struct AgyCase {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> gateway_model;  // routed through the gateway when set
  bool settings = true;                     // "--settings <file>" comes first
  std::vector<std::string> expected_tail;   // after the settings pair
  bool routed = false;
  std::optional<std::string> resume;
};

TEST_F(LaunchTest, AgyArgumentVectorsAndGatewayModel) {
  // A --model from the user beats the configured one: --model=m1 with m3 configured gives
  // tarvik/m1. A trailing --model without a value takes the configured model as its value. A
  // configured model that is not listed is left out and the launch is not routed, but one with the
  // prefix is passed on unlisted. The user's own --settings rules out both the settings file and
  // the routing, although m1 is listed. An empty --model= also keeps the configured model out.
  const std::vector<AgyCase> cases = {
      {"no arguments", {}, std::nullopt, true, {}, false, std::nullopt},
      {"user arguments kept", {"--resume", "c-1", "-v"}, std::nullopt, true, {"--resume", "c-1", "-v"}, false, "c-1"},
      {"--resume= form", {"--resume=c-2", "--resume", "c-3"}, std::nullopt, true, {"--resume=c-2", "--resume", "c-3"},
       false, "c-2"},
      {"trailing --resume ignored", {"--resume"}, std::nullopt, true, {"--resume"}, false, std::nullopt},
      {"user --settings= wins", {"--settings=/mine.json", "--model=m1"}, "m1", false,
       {"--settings=/mine.json", "--model=m1"}, false, std::nullopt},
      {"user --settings wins", {"--settings", "/mine.json"}, "m1", false, {"--settings", "/mine.json"}, false,
       std::nullopt},
      {"--model= listed id", {"--model=m1", "-x"}, "m3", true, {"--model=tarvik/m1", "-x"}, true, std::nullopt},
      {"--model value", {"--model", "m3", "--resume", "r"}, "", true, {"--model", "tarvik/m3", "--resume", "r"}, true,
       "r"},
      {"trailing --model", {"-x", "--model"}, "m1", true, {"-x", "--model", "tarvik/m1"}, true, std::nullopt},
      {"configured model appended", {"-x"}, "m3", true, {"-x", "--model", "tarvik/m3"}, true, std::nullopt},
      {"configured prefixed model", {}, "tarvik/anything", true, {"--model", "tarvik/anything"}, true, std::nullopt},
      {"unlisted configured model", {"-x"}, "not-listed", true, {"-x"}, false, std::nullopt},
      {"--model= empty value", {"--model="}, "m1", true, {"--model="}, false, std::nullopt},
  };
  for (const AgyCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgyLaunchRequest req = request(c.args);
    if (c.gateway_model) req.gateway = gateway(*c.gateway_model);
    auto launch = build_agy_launch(req, services_);
    ASSERT_TRUE(launch) << launch.error();
    // The file's name holds the generation, so its path is taken from the launch; the pair has to
    // come before the user's arguments.
    std::vector<std::string> expected;
    if (c.settings) {
      ASSERT_TRUE(launch->settings_file);
      expected = {"--settings", launch->settings_file->string()};
    } else {
      EXPECT_FALSE(launch->settings_file);
    }
    expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
    EXPECT_EQ(launch->command.program, agy_.string());
    EXPECT_EQ(launch->command.args, expected);
    EXPECT_EQ(launch->resume_id, c.resume);
    // With the default proxy start, a routed launch has a proxy and an unrouted one has none, so
    // its presence shows the routing. A test further down covers routing without a proxy.
    EXPECT_EQ(launch->search_proxy.has_value(), c.routed);
    Env env = env_map(launch->command.env);
    if (c.routed) {
      // agy is pointed at the local proxy's address, not at the gateway's, and gets the gateway's
      // token in place of the user's key.
      EXPECT_EQ(env["GEMINI_API_KEY"], app::TarvikSettings{}.token);
      EXPECT_EQ(env["GOOGLE_GEMINI_BASE_URL"], launch->search_proxy->address());
    } else {
      EXPECT_EQ(env["GEMINI_API_KEY"], "user-key");
      EXPECT_EQ(env["GOOGLE_GEMINI_BASE_URL"], "http://user.example");
    }
    EXPECT_EQ(launch->cwd, tmp_.path().string());
    EXPECT_EQ(launch->command.cwd, tmp_.path());
    EXPECT_TRUE(launch->local_agy);
    EXPECT_EQ(launch->engine_label, "agy");
    EXPECT_EQ(launch->cols, 100);
    EXPECT_EQ(launch->rows, 30);
    end_launch_files(launch->settings_file, launch->pty_gen);
  }
}

TEST_F(LaunchTest, AgyEnvironmentByKind) {
  const Env before = env_map(base_env_);
  struct Case {
    std::string name;
    std::uint16_t hook_port;
    bool login;
    bool routed;
    Env added;  // besides KOVRA_ENGINEERING_HOOK_TOKEN and the gateway variables
    std::set<std::string> removed;
  };
  // Rows depend on their order: each launch takes the next generation, so KOVRA_PTY_GEN runs from
  // 12 to 15 and a row put in between shifts the later ones. With hook port 0 the pool token is
  // left out along with the port.
  const std::vector<Case> cases = {
      {"hook port set", 45913, false, false,
       {{"TERM", "xterm-256color"}, {"KOVRA_TAB_ID", "tab-1"}, {"KOVRA_PTY_GEN", "12"},
        {"KOVRA_HOOK_PORT", "45913"}, {"KOVRA_MCP_POOL_TOKEN", "pool-token"}},
       {}},
      {"hook port 0", 0, false, false,
       {{"TERM", "xterm-256color"}, {"KOVRA_TAB_ID", "tab-1"}, {"KOVRA_PTY_GEN", "13"}},
       {}},
      {"routed", 7, false, true,
       {{"TERM", "xterm-256color"}, {"KOVRA_TAB_ID", "tab-1"}, {"KOVRA_PTY_GEN", "14"}, {"KOVRA_HOOK_PORT", "7"},
        {"KOVRA_MCP_POOL_TOKEN", "pool-token"}},
       {}},
      {"account login", 45913, true, false,
       {{"TERM", "xterm-256color"}, {"KOVRA_TAB_ID", "tab-1"}, {"KOVRA_PTY_GEN", "15"},
        {"KOVRA_HOOK_PORT", "45913"}, {"KOVRA_MCP_POOL_TOKEN", "pool-token"}},
       {"GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL"}},
  };
  std::set<std::string> tokens;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgyLaunchRequest req = request(c.login ? std::vector<std::string>{"login"} : std::vector<std::string>{});
    req.hook_port = c.hook_port;
    req.account_login = c.login;
    // A login terminal is never routed, even when handed a gateway.
    if (c.routed || c.login) req.gateway = gateway("m1");
    auto launch = build_agy_launch(req, services_);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->search_proxy.has_value(), c.routed);
    const Env after = env_map(launch->command.env);
    Env added = env_added(before, after);
    ASSERT_TRUE(added.contains("KOVRA_ENGINEERING_HOOK_TOKEN"));
    const std::string token = added["KOVRA_ENGINEERING_HOOK_TOKEN"];
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    // The 32 digits are a UUID without hyphens, where the version digit is at index 12.
    EXPECT_EQ(token[12], '4') << "version 4";
    EXPECT_EQ(launch->engineering_token, token);
    tokens.insert(token);
    // The token differs per launch, so it is checked by its form and taken out; the rest must then
    // match exactly, and a variable too many fails the test.
    added.erase("KOVRA_ENGINEERING_HOOK_TOKEN");
    Env expected = c.added;
    if (c.routed) {
      // Both names are in the base environment already and show up because their values changed.
      // GOOGLE_API_KEY is in neither expected set, so a routed launch must leave it at the user's
      // value.
      expected["GEMINI_API_KEY"] = app::TarvikSettings{}.token;
      expected["GOOGLE_GEMINI_BASE_URL"] = launch->search_proxy->address();
    }
    EXPECT_EQ(added, expected);
    EXPECT_EQ(env_removed(before, after), c.removed);
    EXPECT_EQ(after.at("PATH"), "/usr/bin:/bin") << "the user's environment is the base";
    EXPECT_EQ(launch->account_login, c.login);
    if (c.login) {
      EXPECT_EQ(launch->command.args, std::vector<std::string>{"login"});
      // The login launch has a hook port, yet gets no settings file and just its own argument.
      EXPECT_FALSE(launch->settings_file);
    }
    end_launch_files(launch->settings_file, launch->pty_gen);
  }
  EXPECT_EQ(tokens.size(), cases.size()) << "a fresh token per launch";
}

TEST_F(LaunchTest, AgyBaseEnvironmentDefaultsToThisProcess) {
  test::ScopedEnv marker("KOVRA_LAUNCH_TEST_MARKER", "present");
  services_.base_env.reset();
  auto launch = build_agy_launch(request(), services_);
  ASSERT_TRUE(launch) << launch.error();
  Env env = env_map(launch->command.env);
  EXPECT_EQ(env["KOVRA_LAUNCH_TEST_MARKER"], "present");
  EXPECT_EQ(env["TERM"], "xterm-256color");
  end_launch_files(launch->settings_file, launch->pty_gen);
}

TEST_F(LaunchTest, RoutedLaunchPointsAgyAtARunningProxy) {
  AgyLaunchRequest req = request({"--model=m1"});
  // No model is configured here; the routing comes from --model=m1 in the arguments.
  req.gateway = gateway();
  auto launch = build_agy_launch(req, services_);
  ASSERT_TRUE(launch) << launch.error();
  ASSERT_TRUE(launch->search_proxy);
  const std::string address = launch->search_proxy->address();
  EXPECT_EQ(address, fmt::format("http://127.0.0.1:{}", launch->search_proxy->port()));
  EXPECT_EQ(env_map(launch->command.env)["GOOGLE_GEMINI_BASE_URL"], address);
  // The proxy names the preferred search model for the tool's web search.
  core::HttpRequest probe;
  // The request names one model in its path and the gateway must see another, so the proxy has to
  // rewrite it. The fixture gives the fake gateway no route for this target; the test needs the
  // request to arrive, not a particular status.
  probe.url = address + "/v1beta/models/gemini-3.1-flash-lite-preview:generateContent";
  probe.connect_timeout = std::chrono::seconds(5);
  auto got = core::http_send(probe);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(gateway_.requests().back().target, "/v1beta/models/codex/gpt-6.2-sol:generateContent");
  end_launch_files(launch->settings_file, launch->pty_gen);
}

TEST_F(LaunchTest, ProxyThatCannotStartStillRoutesToTheGateway) {
  // An empty optional is how a start reports failure. The launch must then go on with the
  // gateway's own URL and keep the prefixed model.
  services_.start_proxy = [](std::string, std::string) { return std::optional<SearchProxy>{}; };
  AgyLaunchRequest req = request();
  req.gateway = gateway("m1");
  auto launch = build_agy_launch(req, services_);
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_FALSE(launch->search_proxy);
  EXPECT_EQ(env_map(launch->command.env)["GOOGLE_GEMINI_BASE_URL"], gateway_.url());
  EXPECT_EQ(launch->command.args.back(), "tarvik/m1");
  end_launch_files(launch->settings_file, launch->pty_gen);
}

TEST_F(LaunchTest, UnreachableGateway) {
  const std::string closed = fmt::format("http://127.0.0.1:{}", test::closed_port());
  // An explicit gateway model fails with the list's text; nothing is left behind.
  AgyLaunchRequest req = request();
  // Despite its leading blank the model counts as one with the prefix, so blanks must not get in
  // the way of the prefix test.
  req.gateway = GatewayChoice{closed, " tarvik/m1", app::TarvikSettings{}.token};
  auto refused = build_agy_launch(req, services_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("无法读取 Tarvik 模型清单（" + closed + "）：")) << refused.error();
  // The folder may be missing altogether, and is_empty would throw on that, so existence is asked
  // first.
  EXPECT_TRUE(!fs::exists(settings_dir()) || fs::is_empty(settings_dir()));
  // Another model starts unrouted.
  req.gateway->model = "m1";
  auto plain = build_agy_launch(req, services_);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->search_proxy);
  // The two arguments are "--settings" and its path: m1 is dropped instead of being passed on
  // unrouted.
  EXPECT_EQ(plain->command.args.size(), 2u);
  EXPECT_EQ(env_map(plain->command.env)["GEMINI_API_KEY"], "user-key");
  end_launch_files(plain->settings_file, plain->pty_gen);
}

// --- experts -------------------------------------------------------------------

TEST_F(LaunchTest, ExpertLaunches) {
  // Differs from the request's folder, so the checks on cwd below show that the expert's folder
  // wins.
  const fs::path work = tmp_ / "proj" / "sub";
  fs::create_directories(work);
  std::vector<std::pair<std::string, std::string>> lookups;
  services_.find_expert = [&](std::string_view project, std::string_view id) -> Result<LaunchExpert> {
    lookups.emplace_back(project, id);
    if (id == "plan") return LaunchExpert{"r1", work.string(), "m1", "plan", "专家角色：A\nP"};
    if (id == "strict") return LaunchExpert{"r2", work.string(), "", "strict", "S"};
    if (id == "std") return LaunchExpert{"", work.string(), "", "standard", "T"};
    return fail("专家不存在或已删除，请重新选择");
  };

  // Refusals take no generation.
  struct Refusal {
    std::vector<std::string> args;
    bool login;
    std::string error;
  };
  // The argument has the form id, colon, revision. Without the colon the identifier is invalid; an
  // empty or different revision means that the expert has changed; an unknown id passes on
  // find_expert's own text. An expert also stands alone: a further argument before or after it, or
  // a login terminal, is refused.
  const std::vector<Refusal> refusals = {
      {{"--kovra-expert=plan:r1", "-x"}, false, "专家不能与其他启动参数混用"},
      {{"-x", "--kovra-expert=plan:r1"}, false, "专家不能与其他启动参数混用"},
      {{"--kovra-expert=plan:r1"}, true, "专家不能与其他启动参数混用"},
      {{"--kovra-expert=plan"}, false, "专家标识无效"},
      {{"--kovra-expert=plan:"}, false, "专家已更新，请重新选择"},
      {{"--kovra-expert=plan:r0"}, false, "专家已更新，请重新选择"},
      {{"--kovra-expert=gone:r1"}, false, "专家不存在或已删除，请重新选择"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.args.back());
    AgyLaunchRequest req = request(r.args);
    req.account_login = r.login;
    auto launch = build_agy_launch(req, services_);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), r.error);
    // Still at the start value, so each of these checks must come before take_generation is
    // called.
    EXPECT_EQ(next_gen_.load(), 12u);
  }
  EXPECT_EQ(lookups.back(), (std::pair<std::string, std::string>{tmp_.path().string(), "gone"}));

  // Plan with a listed model, routed.
  AgyLaunchRequest req = request({"--kovra-expert=plan:r1"});
  // The gateway's m3 must lose against the expert's own m1.
  req.gateway = gateway("m3");
  auto plan = build_agy_launch(req, services_);
  ASSERT_TRUE(plan) << plan.error();
  // The prompt goes as one argument, line feed included, and comes last.
  EXPECT_EQ(plan->command.args,
            (std::vector<std::string>{"--settings", plan->settings_file->string(), "--mode", "plan", "--model",
                                      "tarvik/m1", "--prompt-interactive", "专家角色：A\nP"}));
  EXPECT_EQ(plan->cwd, work.string());
  EXPECT_EQ(plan->command.cwd, work);
  EXPECT_EQ(plan->pty_gen, 12u);
  EXPECT_EQ(test::read_file(*plan->settings_file).find("toolPermission"), std::string::npos);
  end_launch_files(plan->settings_file, plan->pty_gen);

  // An empty revision matches an empty one; standard adds nothing.
  auto standard = build_agy_launch(request({"--kovra-expert=std:"}), services_);
  ASSERT_TRUE(standard) << standard.error();
  EXPECT_EQ(standard->command.args,
            (std::vector<std::string>{"--settings", standard->settings_file->string(), "--prompt-interactive", "T"}));
  end_launch_files(standard->settings_file, standard->pty_gen);

  // Strict marks the settings file.
  AgyLaunchRequest sreq = request({"--kovra-expert=strict:r2"});
  // Without a hook port the file has no status line, which leaves a text short enough to compare
  // whole.
  sreq.hook_port = 0;
  auto strict = build_agy_launch(sreq, services_);
  ASSERT_TRUE(strict) << strict.error();
  EXPECT_EQ(strict->command.args,
            (std::vector<std::string>{"--settings", strict->settings_file->string(), "--prompt-interactive", "S"}));
  EXPECT_EQ(test::read_file(*strict->settings_file), R"({"colorScheme":"dark","toolPermission":"strict"})");
  end_launch_files(strict->settings_file, strict->pty_gen);

  // Strict without a settings file is refused; a started proxy is stopped.
  fs::remove_all(settings_dir());
  // A link in place of the settings folder keeps the file from being written. Ordinary launches go
  // on without it, but strict approval shows up in that file and not in the arguments, so this
  // launch must be refused.
  fs::create_symlink(tmp_ / "home", settings_dir());
  std::optional<std::uint16_t> proxy_port;
  services_.start_proxy = [&](std::string base, std::string model) {
    // Calls the real start and notes the port, so that the test can ask later whether the proxy
    // still answers.
    auto p = start_search_proxy(std::move(base), std::move(model));
    if (p) proxy_port = p->port();
    return p;
  };
  AgyLaunchRequest rreq = request({"--kovra-expert=strict:r2"});
  rreq.gateway = gateway("m1");
  auto refused = build_agy_launch(rreq, services_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "无法应用专家逐项审批配置");
  ASSERT_TRUE(proxy_port);
  // The port may take a moment to close, so it is asked every 20 ms for about 10 s; the check
  // after the loop decides.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform::loopback_port_answers(*proxy_port) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(platform::loopback_port_answers(*proxy_port));
  EXPECT_TRUE(fs::is_empty(tmp_ / "home")) << "nothing written through the link";
}

// --- the session settings file -----------------------------------------------------

TEST_F(LaunchTest, SettingsFileContentByteForByte) {
  struct Case {
    std::string name;
    std::string tab;
    std::uint16_t hook_port;
    std::string scheme;
    std::optional<std::string> gateway_model;
    std::string file_name;
    std::string json;
  };
  const std::string q = exe_quoted();
  // File names join the sanitised tab id and the generation, 12 to 18 in row order. The exact word
  // light gives the light scheme; Light and an empty value give dark. Hook port 0 leaves out
  // statusLine, and a routed launch adds the model list and the provider. Keys stand in
  // alphabetical order, so a new key has to go at its place.
  const std::vector<Case> cases = {
      {"status line", "tab-1", 45913, "dark", std::nullopt, "tab-1-12.json",
       R"({"colorScheme":"dark","statusLine":{"command":")" + q +
           R"( --statusline-relay --port 45913 --tab tab-1 --gen 12","enabled":true,"stack_with_default":true,"type":"command"}})"},
      {"space and dot", "my tab.x_1", 45913, "light", std::nullopt, "my_tab_x_1-13.json",
       R"({"colorScheme":"light","statusLine":{"command":")" + q +
           R"( --statusline-relay --port 45913 --tab my_tab_x_1 --gen 13","enabled":true,"stack_with_default":true,"type":"command"}})"},
      {"hook port 0", "tab-1", 0, "light", std::nullopt, "tab-1-14.json", R"({"colorScheme":"light"})"},
      {"capital L", "tab-1", 0, "Light", std::nullopt, "tab-1-15.json", R"({"colorScheme":"dark"})"},
      {"other scheme", "tab-1", 0, "", std::nullopt, "tab-1-16.json", R"({"colorScheme":"dark"})"},
      {"routed", "c3e1a2b4-0000-4000-8000-00000000abcd", 0, "dark", "m1",
       "c3e1a2b4-0000-4000-8000-00000000abcd-17.json",
       R"({"colorScheme":"dark","customModelsConfig":)" + kCustomModels + R"(,"modelProvider":"gemini"})"},
      {"routed with status line", "t", 9, "dark", "m1", "t-18.json",
       R"({"colorScheme":"dark","customModelsConfig":)" + kCustomModels + R"(,"modelProvider":"gemini","statusLine":{"command":")" +
           q + R"( --statusline-relay --port 9 --tab t --gen 18","enabled":true,"stack_with_default":true,"type":"command"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgyLaunchRequest req = request();
    req.tab_id = c.tab;
    req.hook_port = c.hook_port;
    req.color_scheme = c.scheme;
    if (c.gateway_model) req.gateway = gateway(*c.gateway_model);
    auto launch = build_agy_launch(req, services_);
    ASSERT_TRUE(launch) << launch.error();
    ASSERT_TRUE(launch->settings_file);
    EXPECT_EQ(*launch->settings_file, settings_dir() / c.file_name);
    EXPECT_EQ(test::read_file(*launch->settings_file), c.json);
    // The variable carries the raw id, such as "my tab.x_1", while the file name and the command's
    // --tab carry my_tab_x_1.
    EXPECT_EQ(env_map(launch->command.env)["KOVRA_TAB_ID"], c.tab);
    end_launch_files(launch->settings_file, launch->pty_gen);
  }
}

TEST_F(LaunchTest, SettingsFileIsPrivateAndNeverFollowsALink) {
  // Takes generation 12, which fixes the names planted below: the next two launches write
  // tab-1-13.json and tab-1-14.json.
  auto first = build_agy_launch(request(), services_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->settings_file->parent_path(), settings_dir());
  EXPECT_EQ(mode_of(*first->settings_file), 0600);
  EXPECT_EQ(mode_of(settings_dir()), 0700);
  EXPECT_EQ(mode_of(settings_dir().parent_path()), 0700);

  // A link planted where the next file goes is replaced, its target untouched.
  const fs::path victim = tmp_ / "victim.txt";
  test::write_file(victim, "keep me");
  fs::create_symlink(victim, settings_dir() / "tab-1-13.json");
  // A stale file of an earlier process with the same name is replaced too.
  test::write_file(settings_dir() / "tab-1-14.json", "stale");
  auto second = build_agy_launch(request(), services_);
  auto third = build_agy_launch(request(), services_);
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*second->settings_file, settings_dir() / "tab-1-13.json");
  EXPECT_FALSE(fs::is_symlink(*second->settings_file));
  EXPECT_EQ(mode_of(*second->settings_file), 0600);
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_TRUE(test::read_file(*third->settings_file).starts_with(R"({"colorScheme")"));

  // A folder open to others is narrowed.
  fs::permissions(settings_dir(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  // The folder exists already at this point, so its mode has to be set on each launch and not just
  // when it is created.
  auto fourth = build_agy_launch(request(), services_);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(mode_of(settings_dir()), 0700);

  // Taking addresses loops over the four launches without copying them. The empty folder
  // afterwards also shows that no temporary file was left.
  for (auto* l : {&*first, &*second, &*third, &*fourth}) end_launch_files(l->settings_file, l->pty_gen);
  EXPECT_TRUE(fs::is_empty(settings_dir()));
}

TEST_F(LaunchTest, SettingsFolderThatIsALinkGivesNoFile) {
  fs::create_directories(settings_dir().parent_path());
  fs::create_symlink(tmp_ / "home", settings_dir());
  auto launch = build_agy_launch(request({"-x"}), services_);
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_FALSE(launch->settings_file);
  // Without a file the "--settings" pair is left out, and the launch still succeeds.
  EXPECT_EQ(launch->command.args, std::vector<std::string>{"-x"});
  EXPECT_TRUE(fs::is_empty(tmp_ / "home"));
  EXPECT_FALSE(status_line_tab("tab-1", launch->pty_gen)) << "no status line without a file";
}

TEST_F(LaunchTest, SessionEndDeletesTheFileAndTheStatusMapping) {
  AgyLaunchRequest req = request();
  req.tab_id = "Tab 1/ä";
  auto a = build_agy_launch(req, services_);
  auto b = build_agy_launch(req, services_);
  ASSERT_TRUE(a && b);
  const std::string sanitised = sanitize_tab_id(req.tab_id);
  // The id is replaced byte by byte: the blank and the slash give one underscore each, and ä, two
  // bytes in UTF-8, gives two, so three stand at the end.
  EXPECT_EQ(sanitised, "Tab_1___");
  EXPECT_EQ(status_line_tab(sanitised, a->pty_gen), req.tab_id);
  EXPECT_EQ(status_line_tab(sanitised, b->pty_gen), req.tab_id);
  // A lookup needs both parts: the right name with generation 999 finds nothing, nor does a name
  // one underscore short with the right generation.
  EXPECT_FALSE(status_line_tab("Tab_1___", 999));
  EXPECT_FALSE(status_line_tab("Tab_1__", a->pty_gen));

  // The replacing session keeps a file of the same path.
  end_launch_files(a->settings_file, a->pty_gen, a->settings_file);
  EXPECT_TRUE(fs::exists(*a->settings_file));
  EXPECT_FALSE(status_line_tab(sanitised, a->pty_gen));
  end_launch_files(a->settings_file, a->pty_gen, b->settings_file);
  EXPECT_FALSE(fs::exists(*a->settings_file));
  EXPECT_TRUE(fs::exists(*b->settings_file));
  end_launch_files(b->settings_file, b->pty_gen);
  EXPECT_FALSE(fs::exists(*b->settings_file));
  EXPECT_FALSE(status_line_tab(sanitised, b->pty_gen));
  end_launch_files(b->settings_file, b->pty_gen);  // twice: nothing happens
}

TEST_F(LaunchTest, LaunchedProgramSeesItsArgumentsEnvironmentAndSettings) {
  test::FakeTools tools;
  const fs::path agy = tools.install("agy", {{"recordEnv", "*"}});
  AgyLaunchRequest req = request({"--resume", "c-9"});
  req.agy_path = agy.string();
  services_.base_env = platform::current_environment();
  auto launch = build_agy_launch(req, services_);
  ASSERT_TRUE(launch) << launch.error();
  platform::SpawnOptions opts;
  opts.program = launch->command.program;
  opts.args = launch->command.args;
  opts.cwd = launch->command.cwd;
  opts.env = launch->command.env;
  auto child = platform::spawn(opts);
  ASSERT_TRUE(child) << child.error();
  // The records are read after the exit, when the program has finished writing them.
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
  auto records = tools.records("agy");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["args"], nlohmann::json(launch->command.args));
  EXPECT_EQ(records[0]["cwd"], tmp_.path().string());
  EXPECT_EQ(records[0]["env"]["KOVRA_TAB_ID"], "tab-1");
  EXPECT_EQ(records[0]["env"]["KOVRA_ENGINEERING_HOOK_TOKEN"], *launch->engineering_token);
  end_launch_files(launch->settings_file, launch->pty_gen);
}

// --- Claude Code and Codex ---------------------------------------------------------

TEST_F(LaunchTest, ExternalEngineLaunches) {
  test::FakeTools tools;
  const fs::path claude = tools.install("claude", {});
  const fs::path codex = tools.install("codex", {});
  // The engines are searched in this process's PATH, reduced here to the fake tools; base_env_
  // keeps its own PATH and is still what the launch passes on.
  test::ScopedEnv path("PATH", tools.bin_dir().string());
  const Env before = env_map(base_env_);
  struct Case {
    std::string engine;
    fs::path program;
    std::string label;
    Env added;
  };
  const std::vector<Case> cases = {
      {"claude", claude, "Claude Code", {{"TERM", "xterm-256color"}, {"DISABLE_AUTOUPDATER", "1"}}},
      {"codex", codex, "Codex", {{"TERM", "xterm-256color"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    const std::uint64_t gen = next_gen_.load();
    auto launch = build_external_launch("tab-2", "/work/dir", 0, 0, c.engine, services_);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(launch->command.program, c.program.string());
    EXPECT_TRUE(launch->command.args.empty());
    EXPECT_EQ(launch->command.cwd, fs::path("/work/dir"));
    EXPECT_EQ(launch->cwd, "/work/dir");
    const Env after = env_map(launch->command.env);
    EXPECT_EQ(env_added(before, after), c.added);
    // In particular the user's own keys and URL stay: the gateway has no part in these launches.
    EXPECT_TRUE(env_removed(before, after).empty());
    EXPECT_EQ(launch->pty_gen, gen);
    EXPECT_EQ(launch->engine_label, c.label);
    EXPECT_FALSE(launch->local_agy || launch->account_login);
    EXPECT_FALSE(launch->settings_file || launch->search_proxy || launch->engineering_token || launch->resume_id);
  }
  EXPECT_TRUE(!fs::exists(settings_dir()) || fs::is_empty(settings_dir()));
}

TEST_F(LaunchTest, ExternalEngineRefusalsTakeNoGeneration) {
  test::FakeTools tools;
  // codex is left uninstalled, and PATH and the npm prefix point at temporary folders, so that a
  // copy installed on the machine does not turn up.
  tools.install("claude", {});
  test::ScopedEnv path("PATH", tools.bin_dir().string());
  test::ScopedEnv npm("NPM_CONFIG_PREFIX", (tmp_ / "npm").string());
  struct Case {
    std::string engine;
    std::string error;
  };
  // "Claude" fails because the name is matched with its case, and "agy" because it has its own
  // launch function.
  const std::vector<Case> cases = {
      {"Claude", "不支持的外部执行引擎：Claude"},
      {"agy", "不支持的外部执行引擎：agy"},
      {"codex", "未检测到 Codex CLI，请先安装或在设置中指定完整路径。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    auto launch = build_external_launch("tab-2", "/w", 0, 0, c.engine, services_);
    ASSERT_FALSE(launch);
    EXPECT_EQ(launch.error(), c.error);
  }
  EXPECT_EQ(next_gen_.load(), 12u);
}

// --- small pieces ---------------------------------------------------------------------

TEST(LaunchPieces, SanitizeTabId) {
  // ASCII letters, digits, '-' and '_' stay and the other characters here become '_' one for one:
  // in "'$(id)'" three go before id and two after. An empty id stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c3e1a2b4-0000-4000-8000-00000000abcd", "c3e1a2b4-0000-4000-8000-00000000abcd"},
      {"a b.c_d", "a_b_c_d"},
      {"x;rm -rf /", "x_rm_-rf__"},
      {"'$(id)'", "___id__"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_tab_id(in), out) << in;
}

TEST(LaunchPieces, StatusLineCommandQuotesTheExecutable) {
  // A quote inside single quotes is written by closing them, adding an escaped quote and opening
  // them again, so it's becomes it'\''s. The blank in the path is covered by the quotes; the tab
  // id needs none once sanitised.
  EXPECT_EQ(status_line_command("/opt/my app/it's/kovra", 45913, "a b", 3),
            R"('/opt/my app/it'\''s/kovra' --statusline-relay --port 45913 --tab a_b --gen 3)");
}

TEST(LaunchPieces, SearchModel) {
  const auto M = [](std::string id) {
    tarvik::TarvikModel m;
    m.id = std::move(id);
    return m;
  };
  // The preferred id wins although it is second in the list; without it the first model is taken,
  // with repeated tarvik/ prefixes stripped. The mini id in the last check is returned whole.
  EXPECT_EQ(search_model_of({M("a"), M("codex/gpt-6.2-sol")}), "codex/gpt-6.2-sol");
  EXPECT_EQ(search_model_of({M("tarvik/tarvik/x"), M("b")}), "x");
  EXPECT_EQ(search_model_of({M("codex/gpt-6.2-sol-mini")}), "codex/gpt-6.2-sol-mini");
}

TEST(LaunchPieces, ExternalCheckTexts) {
  EXPECT_EQ(project_dir_error("x"), "项目目录不可用：x");
  EXPECT_EQ(session_dir_error("y"), "会话工作目录不可用：y");
}

TEST(LaunchPieces, WorktreeListContains) {
  test::TempDir tmp;
  fs::create_directories(tmp / "main");
  fs::create_directories(tmp / "wt");
  // The wanted folder is handed over resolved, while the printed paths in the cases may hold ".."
  // or a trailing slash.
  const fs::path wt = fs::canonical(tmp / "wt");
  const std::string main = fs::canonical(tmp / "main").string();
  // Each field ended by NUL, as `git worktree list --porcelain -z` prints them.
  const auto z = [](std::initializer_list<std::string> fields) {
    std::string out;
    // The NUL is added as a character; an empty field gives a lone NUL, which ends a record.
    for (const std::string& f : fields) out += f + '\0';
    return out;
  };
  struct Case {
    std::string output;
    bool expected;
  };
  // A path matches after it is resolved, so a trailing slash or main/../wt counts, and a folder
  // that does not exist is passed over for later entries. A field must start with "worktree" and
  // one blank; with two blanks the second belongs to the path and nothing matches. A "bare" field
  // rules out the path of its own record.
  const std::vector<Case> cases = {
      {"", false},
      {z({"worktree " + main, "HEAD abc", "branch refs/heads/main", ""}), false},
      {z({"worktree " + main, "HEAD abc", "", "worktree " + wt.string(), "HEAD def", "branch x", ""}), true},
      {z({"worktree " + wt.string() + "/"}), true},
      {z({"worktree " + (tmp / "main" / ".." / "wt").string()}), true},
      {z({"worktree /no/such/folder", "", "worktree " + wt.string()}), true},
      {z({"HEAD " + wt.string(), "branch " + wt.string()}), false},
      {z({"worktree\t" + wt.string()}), false},
      {z({"worktree " + wt.string() + "x"}), false},
      // The path stands as printed: blanks and line feeds are part of it.
      {z({"worktree  " + wt.string()}), false},
      {z({"worktree " + wt.string() + " "}), false},
      {z({"worktree " + wt.string() + "\nHEAD abc"}), false},
      // A bare repository has no working tree.
      {z({"worktree " + wt.string(), "bare", ""}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(worktree_list_contains(c.output, wt), c.expected) << c.output;
}

}  // namespace
}  // namespace kovra::pty
