/*
 * Tests the helper modes of the kovra executable: the hook, status-line and code-index relays, the
 * index scan and the help text. Most tests start the built program through run_kovra, with a local
 * server at the other end, and compare its output, its exit code and the request received. Some
 * call the relay functions in process, with lambdas in place of the descriptors. FakeHttpServer
 * gives regular answers, RawServer exact bytes or silence. The mapping tests keep a child alive
 * and read its /proc entry, so they need Linux.
 */
#include "lib/relay.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/server.hpp"
#include "lib/mcp_relay.hpp"
#include "platform/process.hpp"
#include "platform/run.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using Env = std::map<std::string, std::string>;

// Taken out of each child's environment, so that a test run started from inside a kovra session
// behaves like any other.
const std::vector<std::string> kSessionVars = {"KOVRA_TAB_ID", "KOVRA_PTY_GEN",
                                               "KOVRA_ENGINEERING_HOOK_TOKEN", "KOVRA_HOOK_PORT",
                                               "KOVRA_MCP_POOL_TOKEN"};

// The local answer to tools/list with this id: the catalogue, with no index
// database at hand.
std::string local_tool_list(int id) {
  const index::Value v = id;
  // The relay writes one reply a line, hence the line feed.
  return index::dump_value(index::index_mcp_result(&v, {{"tools", index::index_mcp_tool_list()}})) + "\n";
}
// This is an ordinary tools/list result for id 1, not an error object: what the relay prints when
// the pool can't answer kRequest1.
const std::string kLocalError = local_tool_list(1);

std::string substitute(std::string text, std::uint16_t port) {
  // Replaces each marker, whose length is 6; digits can't form a new one, so the loop ends.
  // "+{port}" with 45913 becomes "+45913".
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port));
  }
  return text;
}

struct Exit {
  platform::RunOutput out;
  std::chrono::milliseconds elapsed{};
};

// Runs the built executable with the session variables of this process removed.
Exit run_kovra(const std::vector<std::string>& args, const Env& env, std::string input,
               std::uint16_t port = 0, std::optional<fs::path> cwd = std::nullopt) {
  platform::RunOptions options;
  options.program = KOVRA_EXE;
  for (const std::string& a : args) options.args.push_back(substitute(a, port));
  // The cases set some of the same names again through env_set and count on the set value to win
  // over the removal.
  options.env_unset = kSessionVars;
  for (const auto& [k, v] : env) options.env_set[k] = substitute(v, port);
  options.stdin_data = std::move(input);
  options.cwd = std::move(cwd);
  // A helper that hangs is reported by the timed_out check below instead of blocking the whole
  // run.
  options.time_limit = 20s;
  const auto start = std::chrono::steady_clock::now();
  auto r = platform::run(options);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // A start that fails is recorded, but the caller goes on with an empty result, so its own
  // comparisons may fail as well.
  if (!r) {
    ADD_FAILURE() << "running kovra: " << r.error();
    return {};
  }
  EXPECT_FALSE(r->timed_out);
  return {std::move(*r), elapsed};
}

// ---- option reading, in process ----

TEST(HelperOptions, ModeFlagOrderDecides) {
  // The rank of the flag decides, not its place: the hook relay wins over the index relay in
  // either order, the status line over the image mode, and that over the scan. Flags match whole
  // and in exact case. A flag standing where another option expects its value still counts.
  struct Case {
    std::vector<std::string> args;
    std::optional<HelperMode> mode;
  } cases[] = {
      {{"kovra"}, std::nullopt},
      {{"kovra", "--open", "/p"}, std::nullopt},
      {{"kovra", "--HOOK-RELAY"}, std::nullopt},
      {{"kovra", "--hook-relay=1"}, std::nullopt},
      {{"kovra", "--mcp-index", "--hook-relay"}, HelperMode::kHookRelay},
      {{"kovra", "--hook-relay", "--mcp-index"}, HelperMode::kHookRelay},
      {{"kovra", "--mcp-image", "--statusline-relay"}, HelperMode::kStatuslineRelay},
      {{"kovra", "--index-scan", "--mcp-image"}, HelperMode::kMcpImage},
      {{"kovra", "--project", "--index-scan"}, HelperMode::kIndexScan},
      {{"--mcp-index"}, HelperMode::kMcpIndex},  // the program name counts too
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
  }
}

TEST(HelperOptions, ValueIsTheNextArgument) {
  // The first match wins, and whatever follows it is the value, even another option. An empty
  // argument doesn't end the search, and the flag as last argument has no value.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string_view> value;
  } cases[] = {
      {{"kovra", "--port"}, std::nullopt},
      {{"kovra", "--port", "1", "--port", "2"}, "1"},
      {{"kovra", "--port", "--tab"}, "--tab"},
      {{"kovra", "--tab", "", "--port", "3"}, "3"},
      {{"kovra", "--Port", "4"}, std::nullopt},
      {{"kovra", "--port=5"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(option_value(c.args, "--port"), c.value) << ::testing::PrintToString(c.args);
  }
}

TEST(HelperOptions, Numbers) {
  // One leading plus and leading zeros are accepted, blanks and other signs are not. The two
  // columns differ just in their upper limit: 65535 for a port, 2^64 - 1 for a generation. Zero
  // parses in both; it is the callers that treat it as not given.
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> gen;
  } cases[] = {
      {"45913", 45913, 45913},
      {"+45914", 45914, 45914},
      {"0080", 80, 80},
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"70000", std::nullopt, 70000},
      {"18446744073709551615", std::nullopt, UINT64_MAX},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"4x", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_port(c.text), c.port) << c.text;
    EXPECT_EQ(parse_generation(c.text), c.gen) << c.text;
  }
}

TEST(HelperOptions, PoolNeedsAPortAndAToken) {
  // A pool needs a port that parses and isn't 0, and a token with something in it besides blanks.
  // The ideographic space U+3000 is a blank here too, so a trim that knows ASCII alone would let
  // that case through.
  struct Case {
    Env env;
    bool pool;
  } cases[] = {
      {{{"KOVRA_HOOK_PORT", "45913"}, {"KOVRA_MCP_POOL_TOKEN", "t"}}, true},
      {{{"KOVRA_HOOK_PORT", "+45913"}, {"KOVRA_MCP_POOL_TOKEN", " t "}}, true},
      {{{"KOVRA_HOOK_PORT", "0"}, {"KOVRA_MCP_POOL_TOKEN", "t"}}, false},
      {{{"KOVRA_HOOK_PORT", "70000"}, {"KOVRA_MCP_POOL_TOKEN", "t"}}, false},
      {{{"KOVRA_MCP_POOL_TOKEN", "t"}}, false},
      {{{"KOVRA_HOOK_PORT", "45913"}, {"KOVRA_MCP_POOL_TOKEN", " \t\u3000"}}, false},
      {{{"KOVRA_HOOK_PORT", "45913"}}, false},
  };
  for (const Case& c : cases) {
    // An unset variable gives nullopt rather than an empty string, as the lookup's type allows the
    // two to be told apart.
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    const auto pool = mcp_pool_from_env(env);
    EXPECT_EQ(pool.has_value(), c.pool) << ::testing::PrintToString(c.env);
    if (pool) {
      EXPECT_EQ(pool->token, c.env.at("KOVRA_MCP_POOL_TOKEN"));  // untrimmed
    }
  }
}

// The modes run in process on strings, as the executable runs them on its
// descriptors.
TEST(HelperModes, RunOnGivenStreams) {
  FakeHttpServer server;
  server.route("/kovra-hook", test::json_response(200, R"({"decision":"block"})"));
  const std::vector<std::string> args = {"kovra", "--hook-relay", "--port",
                                         std::to_string(server.port())};
  // Just the tab is set, so the target checked at the end carries no gen.
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "KOVRA_TAB_ID") return "t9";
    return std::nullopt;
  };
  std::string in = R"({"hookEventName":"Stop"})";
  std::string out, err;
  // Hands out as much as fits the buffer and removes it from the input; the 0 returned once
  // nothing is left is the end of the input.
  const InputRead read = [&](std::span<char> buf) -> std::optional<std::size_t> {
    const std::size_t n = std::min(buf.size(), in.size());
    in.copy(buf.data(), n);
    in.erase(0, n);
    return n;
  };
  EXPECT_EQ(relay_hook_event({args, env, read, [&](std::string_view t) { out += t; },
                              [&](std::string_view t) { err += t; }}),
            0);
  EXPECT_EQ(out, R"({"decision":"block"})");
  EXPECT_EQ(err, "");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/kovra-hook?tab=t9");
}

// ---- hook relay ----

struct HookCase {
  // One run of the hook relay. A case with an answer gets a server that gives it to any request,
  // and the request is checked as well; a case without one gets a closed port and only its output
  // counts.
  const char* name;
  std::vector<std::string> args;  // "{port}": the fake server's, or a closed port without one
  Env env;
  std::string input;
  std::optional<FakeResponse> answer;  // nothing: no server listening
  std::string out;
  std::string target = "/kovra-hook";
  std::optional<std::string> body = std::nullopt;  // posted body, when not the input
};

// An answer passes through byte for byte if its status is below 400 and its body is exactly one
// JSON value in UTF-8. Otherwise the event decides: Stop gives stop, PreToolUse gives allow,
// anything else an empty object. The name must be a string at the top level in exact case. The
// exit code is 0 and stderr empty throughout, so a failing relay never looks like a failing hook.
TEST(HookRelay, Table) {
  const std::vector<std::string> relay = {"--hook-relay", "--port", "{port}"};
  const std::string stop = R"({"hookEventName":"Stop"})";
  const std::string pre = R"({"hookEventName":"PreToolUse","tool_name":"Bash"})";
  const HookCase cases[] = {
      {"stop, no server", relay, {}, stop, std::nullopt, R"({"decision":"stop"})"},
      {"stop, port 9", {"--hook-relay", "--port", "9"}, {}, stop, std::nullopt, R"({"decision":"stop"})"},
      {"pre-tool-use, no server", relay, {}, pre, std::nullopt, R"({"decision":"allow"})"},
      {"lower-case stop, no server", relay, {}, R"({"hookEventName":"stop"})", std::nullopt, "{}"},
      {"name not a string", relay, {}, R"({"hookEventName":1})", std::nullopt, "{}"},
      {"name nested", relay, {}, R"([{"hookEventName":"Stop"}])", std::nullopt, "{}"},
      {"not JSON, no answer", relay, {}, "hello", test::closing_response(), "{}"},
      {"empty input posted", relay, {}, "", test::json_response(200, R"({"x":1})"), R"({"x":1})"},
      {"answer kept byte for byte", relay, {}, stop,
       test::json_response(200, " {\"decision\" : \"block\", \"reason\":\"中文\"}\n"),
       " {\"decision\" : \"block\", \"reason\":\"中文\"}\n"},
      {"answer of a scalar", relay, {}, stop, test::json_response(200, "true"), "true"},
      {"answer not JSON", relay, {}, pre, test::respond(200, "ok"), R"({"decision":"allow"})"},
      {"answer of two values", relay, {}, pre, test::respond(200, "{} {}"), R"({"decision":"allow"})"},
      {"empty answer", relay, {}, pre, test::respond(200, ""), R"({"decision":"allow"})"},
      {"status 399 passes", relay, {}, stop, test::json_response(399, R"({"a":1})"), R"({"a":1})"},
      {"status 400 falls back", relay, {}, stop, test::json_response(400, R"({"a":1})"),
       R"({"decision":"stop"})"},
      {"status 500 falls back", relay, {}, pre, test::json_response(500, R"({"a":1})"),
       R"({"decision":"allow"})"},
      {"answer not UTF-8", relay, {}, stop, test::respond(200, "\"\xff\""), R"({"decision":"stop"})"},
      {"answer cut short", relay, {}, stop,
       [] {
         auto r = test::json_response(200, R"({"decision":"block"})");
         // Five of the 20 bytes arrive, so the body is shorter than announced; the part must not
         // be printed.
         r.cut_body_after = 5;
         return r;
       }(),
       R"({"decision":"stop"})"},
      {"chunked answer", relay, {}, stop,
       [] {
         FakeResponse r;
         // The pieces join to {"decision":"x"}; the sizes between the chunks must not show in the
         // output.
         r.chunks = {R"({"deci)", R"(sion":"x"})"};
         return r;
       }(),
       R"({"decision":"x"})"},
      {"input not UTF-8 posts nothing", relay, {}, "{\"hookEventName\":\"Stop\xff\"}",
       test::json_response(200, "{}"), "{}", "/kovra-hook", ""},
      {"input kept byte for byte", relay, {}, "{\"hookEventName\":\"Stop\",\"m\":\"中\\n\"}\n",
       test::respond(500), R"({"decision":"stop"})"},
      {"tab and generation", relay,
       {{"KOVRA_TAB_ID", "t1"}, {"KOVRA_PTY_GEN", "7"}, {"KOVRA_ENGINEERING_HOOK_TOKEN", "sekret"}},
       stop, test::json_response(200, "{}"), "{}", "/kovra-hook?tab=t1&gen=7"},
      {"empty tab, no generation", relay, {{"KOVRA_TAB_ID", ""}}, stop, test::json_response(200, "{}"),
       "{}", "/kovra-hook"},
      {"generation not a number", relay, {{"KOVRA_TAB_ID", "t1"}, {"KOVRA_PTY_GEN", "7x"}}, stop,
       test::json_response(200, "{}"), "{}", "/kovra-hook?tab=t1"},
      {"generation 0 omitted", relay, {{"KOVRA_TAB_ID", "t1"}, {"KOVRA_PTY_GEN", "0"}}, stop,
       test::json_response(200, "{}"), "{}", "/kovra-hook?tab=t1"},
      {"generation alone, with plus", relay, {{"KOVRA_PTY_GEN", "+42"}}, stop,
       test::json_response(200, "{}"), "{}", "/kovra-hook?gen=42"},
      {"tab inserted as it is", relay, {{"KOVRA_TAB_ID", "a%20b&c=d"}}, stop,
       test::json_response(200, "{}"), "{}", "/kovra-hook?tab=a%20b&c=d"},
      {"index flag first", {"--mcp-index", "--hook-relay", "--port", "{port}"}, {}, stop,
       test::json_response(200, R"({"via":"hook"})"), R"({"via":"hook"})"},
      {"index flag last", {"--hook-relay", "--port", "{port}", "--mcp-index"}, {}, stop,
       test::json_response(200, R"({"via":"hook"})"), R"({"via":"hook"})"},
  };
  for (const HookCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the if, so that the server lives until its requests have been read.
    std::optional<FakeHttpServer> server;
    std::uint16_t port = test::closed_port();
    if (c.answer) {
      server.emplace();
      server->set_default(*c.answer);
      port = server->port();
    }
    const Exit e = run_kovra(c.args, c.env, c.input, port);
    EXPECT_EQ(e.out.exit_code, 0);
    EXPECT_EQ(e.out.stdout, c.out);
    EXPECT_EQ(e.out.stderr, "");
    if (!server) continue;
    const auto requests = server->requests();
    // Exactly one: neither a failed status nor a broken answer makes the relay ask again.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto token = c.env.find("KOVRA_ENGINEERING_HOOK_TOKEN");
    // Without a token the header is still sent, with an empty value. The status-line relay leaves
    // it out in that case.
    EXPECT_EQ(r.header("X-KOVRA-Hook-Token"), token == c.env.end() ? "" : token->second);
    // Input that isn't UTF-8 is the one case with a body of its own: an empty one is posted in its
    // place.
    EXPECT_EQ(r.body, c.body.value_or(c.input));
  }
}

TEST(HookRelay, SlowServerGetsTheFallbackInTime) {
  FakeHttpServer server;
  // The answer comes 200 ms after the bound checked below, which also has to cover the start of
  // the process.
  server.set_default(test::json_response(200, R"({"late":true})").after_ms(2000));
  const Exit e = run_kovra({"--hook-relay", "--port", "{port}"}, {},
                           R"({"hookEventName":"PreToolUse"})", server.port());
  EXPECT_EQ(e.out.stdout, R"({"decision":"allow"})");
  EXPECT_LT(e.elapsed, 1800ms);
  // The request did arrive, so the fallback comes from the time limit and not from a failed
  // connection.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HookRelay, WaitsForAnAnswerWithinTheLimit) {
  FakeHttpServer server;
  // The counterpart: 300 ms is within the limit, so the late answer must be used and not the stop
  // fallback.
  server.set_default(test::json_response(200, R"({"late":false})").after_ms(300));
  const Exit e = run_kovra({"--hook-relay", "--port", "{port}"}, {}, R"({"hookEventName":"Stop"})",
                           server.port());
  EXPECT_EQ(e.out.stdout, R"({"late":false})");
}

// The default port is the application's real one: tested only when it is free.
TEST(HookRelay, PortOptionFallsBackToTheDefault) {
  // Both live outside the try block, since the cases below need them. The constructor throws when
  // the port is taken, which skips the test instead of failing it.
  std::optional<FakeHttpServer> fixed, other;
  try {
    fixed.emplace(kDefaultHookPort);
    other.emplace(45914);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "ports 45913/45914 not free: " << e.what();
  }
  fixed->set_default(test::json_response(200, R"({"port":45913})"));
  other->set_default(test::json_response(200, R"({"port":45914})"));
  // A missing, too large or negative value counts as no option and leads to the default port. The
  // last case reaches the other server, which shows that a usable value is honoured.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--hook-relay"}, R"({"port":45913})"},
      {{"--hook-relay", "--port"}, R"({"port":45913})"},
      {{"--hook-relay", "--port", "70000"}, R"({"port":45913})"},
      {{"--hook-relay", "--port", "-1"}, R"({"port":45913})"},
      {{"--hook-relay", "--port", "+45914"}, R"({"port":45914})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_kovra(c.args, {}, "{}").out.stdout, c.out) << ::testing::PrintToString(c.args);
  }
}

// ---- status-line relay ----

struct StatuslineCase {
  // One run of the status-line relay. A server listens in each case, so a target of nullopt means
  // that the relay itself chose not to send.
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string input;
  std::optional<std::string> target;  // nothing: no request sent
  FakeResponse answer = test::respond(200);
};

TEST(StatuslineRelay, Table) {
  const std::string line = R"({"model":{"id":"m"}})";
  // The tab is part of the query even when empty, while the generation is dropped when it is 0 or
  // doesn't parse; "+9" becomes 9. Both come from the options and not from the session variables,
  // of which only the token is used. A blank in the tab is escaped, since it would end the target
  // within the request line. Input of nothing but blanks, U+3000 included, is not posted.
  const StatuslineCase cases[] = {
      {"tab and generation", {"--statusline-relay", "--port", "{port}", "--tab", "T1", "--gen", "3"}, {},
       line, "/kovra-statusline?tab=T1&gen=3"},
      {"no tab", {"--statusline-relay", "--port", "{port}", "--gen", "3"}, {}, line,
       "/kovra-statusline?tab=&gen=3"},
      {"tab last", {"--statusline-relay", "--port", "{port}", "--tab"}, {}, line, "/kovra-statusline?tab="},
      {"generation 0", {"--statusline-relay", "--port", "{port}", "--tab", "T1", "--gen", "0"}, {}, line,
       "/kovra-statusline?tab=T1"},
      {"generation not a number", {"--statusline-relay", "--port", "{port}", "--tab", "T1", "--gen", "x"},
       {}, line, "/kovra-statusline?tab=T1"},
      {"generation with plus", {"--statusline-relay", "--port", "{port}", "--tab", "T1", "--gen", "+9"},
       {}, line, "/kovra-statusline?tab=T1&gen=9"},
      {"blank in the tab stays inside the request line",
       {"--statusline-relay", "--port", "{port}", "--tab", "a b"}, {}, line, "/kovra-statusline?tab=a%20b"},
      {"session variables are not read",
       {"--statusline-relay", "--port", "{port}"},
       {{"KOVRA_TAB_ID", "env"}, {"KOVRA_PTY_GEN", "5"}, {"KOVRA_ENGINEERING_HOOK_TOKEN", "sekret"}}, line,
       "/kovra-statusline?tab="},
      {"body not trimmed", {"--statusline-relay", "--port", "{port}", "--tab", "T"}, {}, " \n" + line + "\n",
       "/kovra-statusline?tab=T"},
      {"server error ignored", {"--statusline-relay", "--port", "{port}", "--tab", "T"}, {}, line,
       "/kovra-statusline?tab=T", test::json_response(500, R"({"x":1})")},
      {"only blanks", {"--statusline-relay", "--port", "{port}", "--tab", "T"}, {}, "  \n\t\r\n \u3000",
       std::nullopt},
      {"empty", {"--statusline-relay", "--port", "{port}", "--tab", "T"}, {}, "", std::nullopt},
      {"not UTF-8", {"--statusline-relay", "--port", "{port}", "--tab", "T"}, {}, "{\"a\":\"\xc3\"}",
       std::nullopt},
      {"hook flag wins", {"--statusline-relay", "--hook-relay", "--port", "{port}"}, {}, line, "/kovra-hook"},
      {"session token sent", {"--statusline-relay", "--port", "{port}", "--tab", "T"},
       {{"KOVRA_ENGINEERING_HOOK_TOKEN", "tok-1"}}, line, "/kovra-statusline?tab=T"},
  };
  for (const StatuslineCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.set_default(c.answer);
    const Exit e = run_kovra(c.args, c.env, c.input, server.port());
    EXPECT_EQ(e.out.exit_code, 0);
    EXPECT_EQ(e.out.stderr, "");
    const auto requests = server.requests();
    if (!c.target) {
      EXPECT_EQ(e.out.stdout, "");
      EXPECT_EQ(requests.size(), 0u);
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.target, *c.target);
    // It prints an empty object as its fallback for the bodiless answer, so the check for empty
    // output below can't apply.
    if (r.path == "/kovra-hook") continue;  // the hook relay ran
    EXPECT_EQ(e.out.stdout, "");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const auto token = c.env.find("KOVRA_ENGINEERING_HOOK_TOKEN");
    // nullopt means that the header is absent, which is not the same as present and empty.
    EXPECT_EQ(r.header("X-KOVRA-Hook-Token"),
              token == c.env.end() ? std::nullopt : std::optional<std::string_view>(token->second));
    // Blanks are looked at to decide whether to send; the body goes out with them.
    EXPECT_EQ(r.body, c.input);
  }
}

TEST(StatuslineRelay, NoServerIsSilent) {
  const Exit e = run_kovra({"--statusline-relay", "--port", "{port}", "--tab", "T"}, {}, "{}",
                           test::closed_port());
  EXPECT_EQ(e.out.exit_code, 0);
  EXPECT_EQ(e.out.stdout, "");
  EXPECT_EQ(e.out.stderr, "");
}

// ---- code-index MCP relay ----

// Answers each connection with the next scripted bytes as they stand; keeps
// the connection open afterwards when asked, until the client goes.
class RawServer {
 public:
  // One connection's script. Without hold_open the server closes after the last byte, which is the
  // end of the body for an answer without a length.
  struct Answer {
    std::string bytes;
    bool hold_open = false;
  };

  // Port 0 lets the system pick a free one, which getsockname then reads back. The socket listens
  // before the thread starts, so a client may connect as soon as the constructor is done; the
  // backlog holds it until serve accepts.
  explicit RawServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // The thread polls the socket, so it has to end before the descriptor is closed. It sees the
    // flag within one 20 ms slice, except while it is busy sending.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Waits for `events` on `fd` in short slices, until stopped or the limit.
  bool ready(int fd, short events, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, events, 0};
      // A hang-up or an error makes poll return above 0 as well; the recv or send that follows
      // finds out which it was.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    // One connection for each answer, in turn. After the last one the thread ends, and a further
    // client would wait in the backlog unanswered.
    for (const Answer& answer : answers_) {
      if (!ready(fd_, POLLIN, 20s)) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // The whole request: its head and the Content-Length bytes after it.
      for (;;) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          const auto at = request.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(request.substr(at + 16));
          // The blank line takes 4 bytes. With it found at 90 and a length of 12, the request is
          // whole at 90 + 4 + 12 = 106 bytes. The header name is matched in the exact spelling the
          // relay uses, and 16 is its length with the blank.
          if (request.size() >= head_end + 4 + length) break;
        }
        if (!ready(c, POLLIN, 10s)) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before anything is sent, so a client that has its answer can rely on requests()
        // holding the request.
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::string_view rest = answer.bytes;
      while (!rest.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // test program. MSG_DONTWAIT keeps a full buffer from blocking the thread; it waits in
        // ready instead, where stop_ is noticed.
        const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          rest.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          if (!ready(c, POLLOUT, 10s)) break;
        } else {
          break;  // the client has gone
        }
      }
      if (answer.hold_open) {
        // Discards what still comes in and ends when the client closes, after 10 s of silence or
        // when stopped.
        while (ready(c, POLLIN, 10s) && ::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  std::vector<Answer> answers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Set by the destructor while the server thread reads it, hence atomic.
  std::atomic<bool> stop_{false};
  // Guards requests_, which the server thread fills while the test reads it; mutable because
  // requests() is const.
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Makes the relay use the pool; run_kovra puts the server's port in.
const Env kPool = {{"KOVRA_HOOK_PORT", "{port}"}, {"KOVRA_MCP_POOL_TOKEN", "tok"}};
const std::string kRequest1 = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
const std::string kRequest2 = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";
// A message without an id expects no reply, so the relay prints nothing for it even when it
// answers locally.
const std::string kNotification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// One run of the index relay. The count of requests tells a local answer after a failed pool call,
// 1, from one where the pool was never asked, 0.
struct McpCase {
  const char* name;
  Env env;
  std::vector<FakeResponse> pool;  // one answer per request, in order
  std::string input;
  std::string out;
  std::size_t requests;
};

TEST(McpIndexRelay, Table) {
  const std::string reply = R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})";
  // Only status 200 with a body prints the pool's reply, trimmed and with one line feed. Status
  // 204 or a blank body prints nothing. Any other status, 201 included, and a lost connection make
  // the relay answer by itself. Lines that are blank or not JSON are skipped without a request,
  // whereas a line that isn't UTF-8 ends the reading: the valid request after it gets no answer.
  const McpCase cases[] = {
      {"pool reply, trimmed", kPool, {test::json_response(200, "  " + reply + "\r\n")}, kRequest1 + "\n",
       reply + "\n", 1},
      {"pool 204", kPool, {test::respond(204)}, kRequest1 + "\n", "", 1},
      {"pool 200, blank body", kPool, {test::respond(200, " \r\n ")}, kRequest1 + "\n", "", 1},
      {"pool 500: local answer", kPool, {test::json_response(500, reply)}, kRequest1 + "\n", kLocalError, 1},
      {"pool 403: local answer", kPool, {test::respond(403, reply)}, kRequest1 + "\n", kLocalError, 1},
      {"pool 201: local answer", kPool, {test::json_response(201, reply)}, kRequest1 + "\n", kLocalError, 1},
      {"pool gone: local answer", kPool, {test::closing_response()}, kRequest1 + "\n", kLocalError, 1},
      {"local notification prints nothing", kPool, {test::respond(500)}, kNotification + "\n", "", 1},
      {"not JSON skipped", kPool, {test::json_response(200, reply)}, "not json\n{\"id\":\n" + kRequest1 + "\n",
       reply + "\n", 1},
      {"blank lines and CRLF", kPool, {test::json_response(200, reply)}, "\r\n  \t\n " + kRequest1 + " \r\n",
       reply + "\n", 1},
      {"last line without line break", kPool, {test::json_response(200, reply)}, kRequest1, reply + "\n", 1},
      {"one request per message", kPool, {test::json_response(200, "[1]"), test::respond(204), test::respond(502)},
       kRequest1 + "\n" + kNotification + "\n" + kRequest1 + "\n", "[1]\n" + kLocalError, 3},
      {"line not UTF-8 ends the input", kPool, {test::json_response(200, "[1]"), test::json_response(200, "[2]")},
       kRequest1 + "\n\"\xff\"\n" + kRequest2 + "\n", "[1]\n", 1},
      {"no port: local", {{"KOVRA_MCP_POOL_TOKEN", "tok"}}, {}, kRequest1 + "\n", kLocalError, 0},
      {"port 0: local", {{"KOVRA_HOOK_PORT", "0"}, {"KOVRA_MCP_POOL_TOKEN", "tok"}}, {}, kRequest1 + "\n",
       kLocalError, 0},
      {"blank token: local", {{"KOVRA_HOOK_PORT", "{port}"}, {"KOVRA_MCP_POOL_TOKEN", " \t "}}, {},
       kRequest1 + "\n", kLocalError, 0},
      {"no token: local", {{"KOVRA_HOOK_PORT", "{port}"}}, {}, kRequest1 + "\n", kLocalError, 0},
      {"request with a string id answered locally", {}, {}, R"({"jsonrpc":"2.0","id":"a","method":"x"})" "\n",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})" "\n", 0},
  };
  for (const McpCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    // Bound to this method and path, and used up in order, one for each request.
    for (const FakeResponse& r : c.pool) server.enqueue("POST /kovra-mcp-pool", r);
    const Exit e = run_kovra({"--mcp-index", "--project", "/proj"}, c.env, c.input, server.port());
    EXPECT_EQ(e.out.exit_code, 0);
    EXPECT_EQ(e.out.stdout, c.out);
    EXPECT_EQ(e.out.stderr, "");
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

TEST(McpIndexRelay, PoolRequestAsSent) {
  // The raw server keeps the request as received, so that its head can be compared byte for byte.
  RawServer server({{"HTTP/1.1 204 No Content\r\n\r\n"}});
  // The blanks between the tokens go when the message is put into the envelope; the order of the
  // members, the escaped quote and the Chinese text stay.
  const std::string message = R"( { "jsonrpc" : "2.0", "id" : 5, "method" : "tools/call",)"
                              R"( "params" : {"name":"查找", "arguments":{"q":"a\"b"}} } )";
  // The port may carry a plus. The token is sent with its blanks, so two stand after the colon in
  // the expected head: the separator and the token's own. The other three variables must leave no
  // trace in this request.
  const Env env = {{"KOVRA_HOOK_PORT", "+{port}"},
                   {"KOVRA_MCP_POOL_TOKEN", " tok en "},
                   {"KOVRA_TAB_ID", "t1"},
                   {"KOVRA_PTY_GEN", "4"},
                   {"KOVRA_ENGINEERING_HOOK_TOKEN", "sekret"}};
  // The root is taken as given, dashes in front and slash at the end included.
  const Exit e = run_kovra({"--mcp-index", "--project", "--odd root/"}, env, message + "\n", server.port());
  EXPECT_EQ(e.out.stdout, "");
  const std::string envelope =
      R"({"projectRoot":"--odd root/","rpc":{"jsonrpc":"2.0","id":5,"method":"tools/call",)"
      R"("params":{"name":"查找","arguments":{"q":"a\"b"}}}})";
  // Content-Length counts bytes, as size() does: the two Chinese characters make up six of them.
  const std::string expected = fmt::format(
      "POST /kovra-mcp-pool HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "X-KOVRA-Mcp-Token:  tok en \r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      server.port(), envelope.size(), envelope);
  EXPECT_EQ(server.requests(), std::vector<std::string>{expected});
}

TEST(McpIndexRelay, ProjectRootDefaultsToTheWorkingFolder) {
  test::TempDir dir;
  // The child sees its working folder with symbolic links resolved, so the expected path has to be
  // resolved as well.
  const std::string cwd = fs::canonical(dir.path()).string();
  // The flag left out and the flag without a value must come to the same.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--mcp-index"}, std::vector<std::string>{"--mcp-index", "--project"}}) {
    FakeHttpServer server;
    server.set_default(test::respond(204));
    run_kovra(args, kPool, kRequest1 + "\n", server.port(), dir.path());
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              fmt::format(R"({{"projectRoot":"{}","rpc":{}}})", cwd, kRequest1));
  }
}

// Answers the fake HTTP server cannot give: bytes as they stand.
TEST(McpIndexRelay, PoolAnswerBytes) {
  const std::string big = test::generated_bytes(3'000'000);
  // The head is 44 bytes long and counts towards the cap of 2,101,248 bytes, so 2,101,204 bytes of
  // the body are printed.
  const std::string big_head = "HTTP/1.1 200 OK\r\nContent-Length: 3000000\r\n\r\n";
  // The status is the second word of the first line, whatever the first word is, and may have a
  // plus. If it can't be read, or the blank line after the head is missing, the pool counts as
  // failed. Bytes that aren't UTF-8 become replacement characters: one for the stray 0xff and one
  // for the cut-off sequence e2 82. In the cap case the connection stays open, so the relay has to
  // stop by itself.
  struct Case {
    const char* name;
    RawServer::Answer answer;
    std::string out;
  } cases[] = {
      {"no end of head", {"HTTP/1.1 200 OK\r\n[1]"}, kLocalError},
      {"status unreadable", {"HTTP/1.1 abc\r\n\r\n[1]"}, kLocalError},
      {"status missing", {"HTTP/1.1\r\n\r\n[1]"}, kLocalError},
      {"bare status line", {"x 200\r\n\r\n[1]"}, "[1]\n"},
      {"status with plus", {"HTTP/1.1 +200 OK\r\n\r\n[1]"}, "[1]\n"},
      {"head line ends with a bare line feed", {"HTTP/1.1 204\nX: 1\r\n\r\n[1]"}, ""},
      {"body not UTF-8", {"HTTP/1.1 200 OK\r\n\r\n\"a\xff\xe2\x82z\""}, "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"\n"},
      {"reading stops at the cap", {big_head + big, true}, big.substr(0, 2'101'248 - big_head.size()) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({c.answer});
    const Exit e = run_kovra({"--mcp-index", "--project", "/p"}, kPool, kRequest1 + "\n", server.port());
    EXPECT_EQ(e.out.stdout, c.out);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// Input lines split across reads, the last one without its line break, read
// as the same lines as when they come in one piece.
TEST(McpIndexRelay, LinesAcrossReads) {
  // A blank line at the start, CRLF after the first request, another blank line and no break at
  // the end: two replies are due.
  const std::string input = "\n" + kRequest1 + "\r\n\n" + kRequest2;
  const std::string expected =
      kLocalError + local_tool_list(2);
  const std::vector<std::string> args = {"kovra", "--mcp-index", "--project", "/p"};
  // No variable is set, so there is no pool and both replies are local.
  const EnvLookup env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  // With a step of 1 even the CR and LF of one line end come in separate reads; the last step
  // delivers everything at once.
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, input.size()}) {
    SCOPED_TRACE(step);
    std::size_t at = 0;
    std::string out;
    const InputRead read = [&](std::span<char> buf) -> std::optional<std::size_t> {
      const std::size_t n = std::min({step, buf.size(), input.size() - at});
      input.copy(buf.data(), n, at);
      at += n;
      return n;
    };
    EXPECT_EQ(relay_mcp_index({args, env, read, [&](std::string_view t) { out += t; }, [](std::string_view) {}}), 0);
    EXPECT_EQ(out, expected);
  }
}

// ---- what a helper maps ----

// The files mapped into a running process, by path.
std::set<std::string> mapped_files(pid_t pid) {
  std::set<std::string> files;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string line; std::getline(maps, line);) {
    // The columns before the path hold no slash, and entries such as [heap] have none at all. A
    // file mapped in several segments ends up once in the set. For a process that has gone,
    // nothing can be read and the set is empty.
    const std::size_t slash = line.find('/');
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

bool is_c_runtime(const fs::path& file) {
  // Matched by the start of the name, since a version number follows, as in libc.so.6.
  const std::string name = file.filename().string();
  for (const char* lib : {"ld-linux-x86-64.so", "libc.so", "libm.so", "libgcc_s.so"})
    if (name.starts_with(lib)) return true;
#ifdef KOVRA_SANITIZED
  // The sanitizer runtimes and what they bring.
  for (const char* lib :
       {"libasan.so", "libubsan.so", "libtsan.so", "libstdc++.so", "libdl.so", "libpthread.so", "librt.so"})
    if (name.starts_with(lib)) return true;
#endif
  return false;
}

// Unlike run_kovra this returns while the child is running, so that its mappings can be read. Its
// stdin is a pipe in the caller's hands: the caller decides when the input ends.
platform::Child spawn_kovra(const std::vector<std::string>& args) {
  platform::Environment env = platform::current_environment();
  for (const std::string& name : kSessionVars) platform::environment_unset(env, name);
  platform::SpawnOptions options;
  options.program = KOVRA_EXE;
  options.args = args;
  options.env = env;
  options.stdin_mode = platform::Stdio::kPipe;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child) << child.error();
  // The failure is already recorded; the caller gets an empty Child and its own ASSERTs stop the
  // test.
  return child ? std::move(*child) : platform::Child();
}

// A relay held by a listener that takes its request and never answers maps
// nothing but the executable and the C runtime: every library more is loaded
// and relocated again on each of the coding tool's events.
TEST(RelayMaps, OnlyTheCRuntime) {
  // The maps list resolved paths, so the executable's path is resolved before it is compared.
  const std::string exe = fs::canonical(KOVRA_EXE).string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"hook relay", {"--hook-relay", "--port", "{port}"}, R"({"hookEventName":"Stop"})"},
      {"status-line relay", {"--statusline-relay", "--port", "{port}", "--tab", "t1"}, R"({"model":"m"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> files;
    // The relay gives up after 800 ms; a look that came too late is taken again.
    for (int attempt = 0; attempt < 3 && !files.contains(exe); ++attempt) {
      // No bytes and an open connection: the relay has sent its request and is now stuck waiting,
      // which gives the time to look at it.
      RawServer silent({{"", true}});
      std::vector<std::string> args;
      for (const std::string& a : c.args) args.push_back(substitute(a, silent.port()));
      platform::Child child = spawn_kovra(args);
      ASSERT_TRUE(child.write_stdin(c.input));
      // Gives the relay the end of its input.
      child.close_stdin();
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (silent.requests().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
      // The request is the sign that the relay has loaded what it needs to send it; a look before
      // that could miss a library.
      ASSERT_EQ(silent.requests().size(), 1u);
      // Has to come before wait(), after which the process and its /proc entry are gone.
      files = mapped_files(child.pid());
      auto status = child.wait();
      ASSERT_TRUE(status);
      EXPECT_EQ(status->exit_code, 0);
    }
    // Without this an empty set would pass the loop below.
    ASSERT_TRUE(files.contains(exe));
    for (const std::string& file : files) EXPECT_TRUE(file == exe || is_c_runtime(file)) << file;
  }
}

// The index helper reaches the index through the application library, never
// the window layer.
TEST(McpIndexRelay, MapsNoWindowLayer) {
  // With the session variables removed there is no pool, so the reply comes from the index library
  // itself.
  platform::Child child = spawn_kovra({"--mcp-index", "--project", "/p"});
  // A reply proves that the relay loop is running (the library is loaded).
  const std::string line = kRequest1 + "\n";
  // The input stays open after the line, which keeps the relay in its loop while the mappings are
  // read.
  ASSERT_TRUE(child.write_stdin(line));
  std::string reply;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(child.wait_ready(false, false, 100ms));
    char buf[256];
    auto n = child.read(platform::ChildStream::kStdout, buf);
    ASSERT_TRUE(n);
    // A count of 0 is the end of the output. No count at all means nothing to read yet, and the
    // loop tries again until the 10 s are over.
    if (*n && **n == 0) break;
    if (*n) reply.append(buf, **n);
  }
  EXPECT_EQ(reply, kLocalError);

  const std::set<std::string> files = mapped_files(child.pid());
  EXPECT_TRUE(files.contains(fs::canonical(KOVRA_EXE).string()));
  // Shows that the application library is in place, so the missing window libraries below aren't
  // just the result of looking too early.
  EXPECT_TRUE(std::ranges::any_of(files, [](const std::string& f) { return f.ends_with("/libkovra_app.so"); }));
  for (const std::string& file : files)
    for (const char* lib : {"libgtk", "libwebkit", "libgdk", "libkovra_desktop", "libjavascriptcore"})
      EXPECT_EQ(fs::path(file).filename().string().find(lib), std::string::npos) << file;
  // The end of the input is what ends the relay, with code 0.
  child.close_stdin();
  auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0);
}

// ---- index scan ----

TEST(OtherHelpers, ExitCodesAndTexts) {
  // Code 2 stands for a wrong call and prints the usage, code 1 for a scan that failed. Nothing
  // goes to stdout in either case, and the request on stdin is not answered.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_prefix;
  } cases[] = {
      {{"--index-scan"}, 2, "用法: kovra --index-scan --project <项目路径>\n"},
      {{"--index-scan", "--project"}, 2, "用法: kovra --index-scan --project <项目路径>\n"},
      {{"--project", "--index-scan"}, 1, "索引失败: "},  // the flag is the project
      {{"--index-scan", "--project", "/nowhere"}, 1, "索引失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Exit e = run_kovra(c.args, {}, kRequest1 + "\n");
    EXPECT_EQ(e.out.exit_code, c.code);
    EXPECT_EQ(e.out.stdout, "");
    EXPECT_TRUE(e.out.stderr.starts_with(c.err_prefix)) << e.out.stderr;
    // The usage is compared whole; a failed scan goes on with a reason after the prefix.
    if (c.code != 1) {
      EXPECT_EQ(e.out.stderr, c.err_prefix);
    }
  }
}

// The usage comes from the executable itself: no window, no display and no
// hand-over to a running instance is involved.
TEST(Help, PrintsTheUsageAndExitsZero) {
  // An empty folder of the test's own as XDG_RUNTIME_DIR: if it is still empty after the run, the
  // program left no socket or lock file there.
  test::TempDir runtime;
  // The last form shows that --help also wins when a folder to open comes before it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--open", "/tmp", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Exit e = run_kovra(args, {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"DISPLAY", ""}}, "");
    EXPECT_EQ(e.out.exit_code, 0);
    EXPECT_TRUE(e.out.stdout.starts_with("用法: kovra [--open <文件夹>]\n")) << e.out.stdout;
    EXPECT_EQ(e.out.stderr, "");
    EXPECT_TRUE(fs::is_empty(runtime.path()));
  }
}

}  // namespace
}  // namespace kovra::app
