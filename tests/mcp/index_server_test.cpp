// The kovra-index MCP server: the built executable in --mcp-index mode driven
// by the SDK's own client, answered locally and through the pool route of a
// running status server; the delivery tools against a loopback fake.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_state.hpp"
#include "hooks/server.hpp"
#include "hooks/services.hpp"
#include "index/db.hpp"
#include "index/mcp_pool.hpp"
#include "lib/index_commands.hpp"
#include "lib/mcp_relay.hpp"
#include "platform/loopback_exchange.hpp"
#include "platform/run.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace kovra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The catalogue is compared as a whole list, so the order counts too. Add a new tool at the place
// where the server lists it.
const std::vector<std::string> kToolNames = {"search_symbols",
                                             "goto_definition",
                                             "file_outline",
                                             "find_references",
                                             "module_graph",
                                             "search_text",
                                             "index_status",
                                             "call_hierarchy",
                                             "type_hierarchy",
                                             "who_imports",
                                             "get_symbol_source",
                                             "engineering_history",
                                             "engineering_candidate_lessons",
                                             "engineering_check_markdown",
                                             "delivery_propose",
                                             "delivery_status",
                                             "delivery_cancel"};

// Creates missing parent folders and writes in binary mode, so that the line numbers and bytes the
// tests rely on are the same on every platform.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home with its own data folder and a small indexed TypeScript project.
class IndexServer : public ::testing::Test {
 protected:
  // Every test starts with a finished scan made by the real executable. The child process gets the
  // same home and config folders later runs get, so they find the database it wrote.
  IndexServer() {
    project = (dir / "project").string();
    write_file(dir / "project/src/util.ts",
               "// TODO: kovra-marker in a comment\n"
               "export function helperFn(a: number): number {\n  return a + 1;\n}\n");
    write_file(dir / "project/src/main.ts",
               "import { helperFn } from './util';\n"
               "export class Base {}\n"
               "export class Child extends Base {\n"
               "  run(): number {\n    return helperFn(2);\n  }\n}\n");
    write_file(dir / "project/README.md",
               "# Notes\n`src/util.ts::helperFn` `src/main.ts::Child` `src/main.ts::nothing`\n[top](#notes)\n");
    fs::create_directories(dir / "home");
    const auto scan = run({"--index-scan", "--project", project}, "");
    EXPECT_EQ(scan.exit_code, 0) << scan.stderr;
  }

  // The whole environment a child starts from. HOME and the config folder point into the temporary
  // directory, which keeps a developer's own data out of reach, and no KOVRA_ variable is set
  // unless a test adds it.
  std::map<std::string, std::string> base_env() const {
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  }

  platform::RunOutput run(const std::vector<std::string>& args, std::string input,
                          std::map<std::string, std::string> extra = {}) const {
    platform::RunOptions o;
    o.program = KOVRA_EXE;
    o.args = args;
    // Without this, KOVRA_ variables inherited from a terminal of the application could redirect
    // the helper to a live pool or delivery port.
    o.env_clear = true;
    for (auto& [k, v] : base_env()) o.env_set[k] = v;
    // Applied after the base values, so a test can override them.
    for (auto& [k, v] : extra) o.env_set[k] = v;
    o.stdin_data = std::move(input);
    o.time_limit = 30s;
    auto r = platform::run(o);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    // A failed start is recorded as a test failure, but the caller goes on with an empty output
    // instead of dereferencing an error.
    return r ? *r : platform::RunOutput{};
  }

  // The SDK client against `kovra --mcp-index --project <project>`.
  json drive(const json& calls, std::map<std::string, std::string> extra = {}) const {
    json env = json::object();
    for (auto& [k, v] : base_env()) env[k] = v;
    for (auto& [k, v] : extra) env[k] = v;
    // The script gets the command, its arguments, the environment and the calls as one JSON
    // argument. The environment for the server travels in this plan and is not set on the node
    // process itself.
    const json plan = {
        {"command", KOVRA_EXE}, {"args", {"--mcp-index", "--project", project}}, {"env", env}, {"calls", calls}};
    platform::RunOptions o;
    o.program = "node";
    o.args = {std::string(KOVRA_TEST_FIXTURES) + "/mcp/client/drive.mjs", plan.dump()};
    o.time_limit = 60s;
    auto r = platform::run(o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr : r.error());
    if (!r) return {};
    // Output that is not JSON becomes a discarded value and does not throw, so the object check in
    // expect_catalogue_and_tools can report it.
    return json::parse(r->stdout, nullptr, false);
  }

  test::TempDir dir;
  std::string project;
};

// One call of every index tool and what its text must hold.
struct ToolCase {
  std::string name;
  json arguments;
  // A piece of text, not the full answer. The expected pieces have a blank after the colon because
  // these tools send indented JSON.
  std::string holds;
};

const std::vector<ToolCase> kIndexCalls = {
    {"search_symbols", {{"query", "helper"}}, R"("name": "helperFn")"},
    {"goto_definition", {{"name", "Child"}}, R"("file": "src/main.ts")"},
    {"file_outline", {{"path", "./src/util.ts"}}, R"("name": "helperFn")"},
    {"find_references", {{"name", "helperFn"}}, R"("confidence": "high")"},
    {"module_graph", json::object(), R"("./util")"},
    {"search_text", {{"query", "kovra-marker"}}, R"("line": 1)"},
    {"index_status", json::object(), R"("files": 2)"},
    {"call_hierarchy", {{"name", "run"}}, R"("name": "helperFn")"},
    {"type_hierarchy", {{"name", "Base"}}, R"("child": "Child")"},
    {"who_imports", {{"path", "src\\util.ts"}}, R"("file": "src/main.ts")"},
    {"get_symbol_source", {{"name", "helperFn"}}, "return a + 1;"},
};

// engineering_check_markdown on README.md: the symbols found by the index's
// parser, every key in byte order.
const std::string kMarkdownCheck =
    R"({"checks":[{"anchor":"src/util.ts::helperFn","detail":"符号定义位于第 2 行","line":2,"status":"ok"},)"
    R"({"anchor":"src/main.ts::Child","detail":"符号定义位于第 3 行","line":2,"status":"ok"},)"
    R"({"anchor":"src/main.ts::nothing","detail":"当前源码没有可确认的符号定义","line":2,"status":"unconfirmed"},)"
    R"({"anchor":"#notes","detail":"目标标题存在","line":3,"status":"ok"}],"path":"README.md","truncated":false})";
const json kMarkdownCall = {{"name", "engineering_check_markdown"}, {"arguments", {{"path", "README.md"}}}};

// Uses at(), which throws on a missing key and so fails the test. The subscript operator on a
// const value would be undefined behaviour there.
std::string text_of(const json& call) {
  return call.at("result").at("content").at(0).at("text").get<std::string>();
}

// Expects the replies to the index calls at the front of the list, as index_calls_plus() arranges
// them. A fatal assertion in here leaves only this helper, so the calling test carries on.
void expect_catalogue_and_tools(const json& out) {
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["serverInfo"], json({{"name", "kovra-index"}, {"version", "1.3.18"}}));
  EXPECT_THAT(out["instructions"].get<std::string>(), ::testing::StartsWith("本服务器（kovra-index）"));
  std::vector<std::string> names;
  for (const auto& t : out["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, kToolNames);
  for (std::size_t i = 0; i < kIndexCalls.size(); ++i) {
    const json& call = out["calls"][i];
    SCOPED_TRACE(kIndexCalls[i].name);
    EXPECT_EQ(call["result"]["isError"], false);
    EXPECT_THAT(text_of(call), ::testing::HasSubstr(kIndexCalls[i].holds));
  }
}

// Puts the index calls first and the extra ones after them, so extra call n has its reply at
// kIndexCalls.size() + n.
json index_calls_plus(const std::vector<json>& more) {
  json calls = json::array();
  for (const auto& c : kIndexCalls) calls.push_back({{"name", c.name}, {"arguments", c.arguments}});
  for (const auto& c : more) calls.push_back(c);
  return calls;
}

TEST_F(IndexServer, SdkClientListsAndCallsEveryToolInTheHelper) {
  const json out = drive(index_calls_plus({
      {{"name", "engineering_history"}, {"arguments", {{"query", ""}}}},
      {{"name", "engineering_candidate_lessons"}, {"arguments", {{"query", "parser"}}}},
      kMarkdownCall,
      {{"name", "delivery_propose"}, {"arguments", {{"goal", "g"}}}},
      {{"name", "delivery_status"}, {"arguments", json::object()}},
      {{"name", "delivery_cancel"}, {"arguments", {{"taskId", "t1"}}}},
      {{"name", "no_such_tool"}, {"arguments", json::object()}},
  }));
  expect_catalogue_and_tools(out);
  const json& calls = out["calls"];
  // Offset of the first extra reply. From here the order is history, lessons, the Markdown check,
  // three delivery tools and the unknown name.
  const std::size_t m = kIndexCalls.size();
  // An empty query is refused as a protocol error with the code for invalid parameters, unlike the
  // failures further down, which are normal results with isError set.
  EXPECT_EQ(calls[m]["error"]["code"], -32602);
  EXPECT_THAT(calls[m]["error"]["message"].get<std::string>(), ::testing::HasSubstr("请输入 1 至 128 字的检索词"));
  EXPECT_EQ(calls[m + 1]["result"]["isError"], false);
  EXPECT_EQ(calls[m + 2]["result"]["isError"], false);
  EXPECT_EQ(text_of(calls[m + 2]), kMarkdownCheck);
  // The base environment describes no terminal, so each of the three delivery tools refuses in the
  // helper.
  for (std::size_t i = m + 3; i < m + 6; ++i) {
    EXPECT_EQ(calls[i]["result"]["isError"], true);
    EXPECT_EQ(text_of(calls[i]), "当前会话不是在 KOVRA 内置终端中启动的，无法使用自动任务");
  }
  EXPECT_EQ(calls[m + 6]["result"]["isError"], true);
  EXPECT_EQ(text_of(calls[m + 6]), "未知工具: no_such_tool");
}

// A pool that cannot be reached leaves the helper to answer itself, with the
// same parser as the pool.
TEST_F(IndexServer, HelperFallsBackToItsOwnMarkdownCheck) {
  const json out = drive(json::array({kMarkdownCall}),
                         {{"KOVRA_HOOK_PORT", std::to_string(test::closed_port())}, {"KOVRA_MCP_POOL_TOKEN", "tok"}});
  // Both the port and the token are set, so the pool is configured and the closed port is what
  // makes the helper answer itself. The text must be the same, byte for byte, as without a pool.
  ASSERT_EQ(out["calls"].size(), 1u);
  EXPECT_EQ(out["calls"][0]["result"]["isError"], false);
  EXPECT_EQ(text_of(out["calls"][0]), kMarkdownCheck);
}

// Raw lines: what the SDK client would never send.
TEST_F(IndexServer, BadInputLinesAndLimits) {
  // The limit is inserted as raw JSON, which allows negative, fractional and quoted values. An
  // empty string leaves the key out altogether.
  auto search = [](int id, const std::string& limit) {
    std::string args = R"("query":"")";
    if (!limit.empty()) args += R"(,"limit":)" + limit;
    return fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"search_symbols","arguments":{{{}}}}}}})",
        id, args);
  };
  // Eight lines go in: one that is not JSON, five searches, an unknown method and a ping without
  // an id.
  const std::string input = "not json\n" + search(1, "") + "\n" + search(2, "-5") + "\n" + search(3, "2.5") + "\n" +
                            search(4, "\"10\"") + "\n" + search(5, "0") + "\n" +
                            R"({"id":6,"method":"resources/list"})"
                            "\n"
                            R"({"method":"ping"})"
                            "\n";
  const auto r = run({"--mcp-index", "--project", project}, input);
  std::vector<json> replies;
  std::istringstream lines(r.stdout);
  for (std::string line; std::getline(lines, line);) replies.push_back(json::parse(line));
  // The unreadable line is skipped without a reply and does not end the session, so seven replies
  // come back and reply i belongs to the request with id i + 1, up to the ping.
  ASSERT_EQ(replies.size(), 7u) << r.stdout;
  auto hits = [&](std::size_t i) {
    return json::parse(replies[i]["result"]["content"][0]["text"].get<std::string>()).size();
  };
  EXPECT_GT(hits(0), 1u);
  // The limits -5, 2.5 and "10" give as many hits as no limit at all, so none of them is an error
  // or cuts the list.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(hits(i), hits(0)) << i;
  // A limit of 0 is a valid number and is raised to 1.
  EXPECT_EQ(hits(4), 1u);
  EXPECT_EQ(replies[5].dump(), R"({"error":{"code":-32601,"message":"Method not found"},"id":6,"jsonrpc":"2.0"})");
  EXPECT_EQ(replies[6].dump(), R"({"id":null,"jsonrpc":"2.0","result":{}})");
}

// The delivery tools post to /kovra-delivery from the helper itself.
TEST_F(IndexServer, DeliveryToolsPostFromTheHelper) {
  test::FakeHttpServer bridge;
  bridge.route("POST /kovra-delivery", test::json_response(200, R"({"status":"ok","message":"m"})"));
  // Everything the helper needs to act for a terminal: where to post, which tab, the token for the
  // header and the generation for the query.
  const std::map<std::string, std::string> terminal = {{"KOVRA_HOOK_PORT", std::to_string(bridge.port())},
                                                       {"KOVRA_TAB_ID", "tab-1"},
                                                       {"KOVRA_ENGINEERING_HOOK_TOKEN", "hook.token_1"},
                                                       {"KOVRA_PTY_GEN", "7"}};
  // The caller tries to pass an action of its own. The tool's name decides: the body checked below
  // says "status", while the unrelated key x is passed through.
  const json out = drive(json::array({{{"name", "delivery_status"}, {"arguments", {{"action", "cancel"}, {"x", 1}}}},
                                      {{"name", "delivery_propose"}, {"arguments", {{"goal", "g"}}}}}),
                         terminal);
  ASSERT_EQ(out["calls"].size(), 2u);
  for (const auto& call : out["calls"]) {
    EXPECT_EQ(call["result"]["isError"], false);
    EXPECT_EQ(text_of(call), R"({"message":"m","status":"ok"})");
  }
  std::vector<std::string> bodies;
  for (const auto& req : bridge.requests()) {
    EXPECT_EQ(req.target, "/kovra-delivery?tab=tab-1&gen=7");
    EXPECT_EQ(req.header("X-KOVRA-Hook-Token"), "hook.token_1");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    bodies.push_back(req.body);
  }
  // The bodies are compact JSON with sorted keys, and the calls arrive in the order in which the
  // client made them.
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"action":"status","x":1})", R"({"action":"propose","goal":"g"})"}));

  // A tab id that would reach the query or a header is refused before sending.
  auto bad = terminal;
  // The blank, the ampersand and the equals sign would turn into an extra query parameter if they
  // were pasted into the target unescaped.
  bad["KOVRA_TAB_ID"] = "tab 1&x=y";
  const std::size_t before = bridge.requests().size();
  const json refused = drive(json::array({{{"name", "delivery_status"}, {"arguments", json::object()}}}), bad);
  EXPECT_EQ(text_of(refused["calls"][0]), "缺少 KOVRA 终端标识，无法使用自动任务");
  // The message alone would not show that nothing was sent; the unchanged request count does.
  EXPECT_EQ(bridge.requests().size(), before);
}

// The status server of an application without a window, with the pool.
class PoolServer : public IndexServer {
 protected:
  // Here the server runs inside the test process, so this process needs the same config folder as
  // the child that made the scan. The base class is built first, which means the database already
  // exists at this point.
  PoolServer() : xdg("XDG_CONFIG_HOME", (dir / "config").string()) {
    app::Config config;
    app::ProjectEntry entry;
    entry.path = project;
    // The pool serves registered projects alone. Without this entry even the right token would get
    // "unregistered project".
    config.projects.push_back(entry);
    state = &app.manage(std::make_unique<app::AppState>(config));
    pool = &app.manage(index::mcp_pool::new_pool());
    // The pool's side sees no environment variables, so a delivery tool answered there would
    // complain about a missing terminal. The test through the pool uses this to show that such
    // calls stay in the helper.
    pool->host = app::index_dispatch_host([](const std::string&) { return std::nullopt; });
    auto services = std::make_unique<hooks::StatusServices>();
    // Both callbacks capture this and use pool and state, so the fixture must outlive the server
    // that calls them.
    services->mcp_pool = [this](platform::loopback_http::Exchange& ex, const std::string& token) {
      app::mcp_pool_handle(*pool, *state, ex, token);
    };
    services->mcp_pool_token_matches = [this](const std::string& token) {
      return hooks::tokens_equal(token, pool->token);
    };
    app.manage(std::move(services));
    // Port 0 lets the system pick a free one; tests read it back from the server. The services are
    // handed to the application before the start.
    auto started = hooks::StatusServer::start(app, 0);
    EXPECT_TRUE(started);
    server = std::move(*started);
  }

  std::string post(const std::string& token, const std::string& body) const {
    // The request is written by hand so that a test can send tokens and bodies the helper would
    // not. The length is taken from the body, and the connection closes after one answer.
    const std::string req = fmt::format(
        "POST /kovra-mcp-pool HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "X-KOVRA-Mcp-Token: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        server->port(), token, body.size(), body);
    platform::LoopbackLimits limits;
    limits.io_timeout = 20s;
    auto answer = platform::loopback_exchange(server->port(), req, limits);
    // Returns the raw answer with status line and headers. A transport failure comes back as its
    // error text, which then fails the comparison and shows the cause.
    return answer ? *answer : answer.error();
  }

  json stats() { return json::parse(index::mcp_pool::stats_json(*pool).dump()); }

  test::ScopedEnv xdg;
  // The application owns the state and the pool; the two pointers below merely refer to them.
  app::App app;
  app::AppState* state = nullptr;
  index::mcp_pool::McpPool* pool = nullptr;
  // Declared last so that it is destroyed first, while the application, the pool and the state its
  // callbacks use still exist.
  std::unique_ptr<hooks::StatusServer> server;
};

TEST_F(PoolServer, SdkClientThroughThePool) {
  // Starting the server opens no database: the counters stay at zero until the first request.
  EXPECT_EQ(stats(), json({{"activeProjects", 0}, {"totalOpens", 0}, {"reuseHits", 0}, {"totalRequests", 0}}));
  const json out = drive(index_calls_plus({kMarkdownCall}),
                         {{"KOVRA_HOOK_PORT", std::to_string(server->port())}, {"KOVRA_MCP_POOL_TOKEN", pool->token}});
  expect_catalogue_and_tools(out);
  EXPECT_EQ(text_of(out["calls"][kIndexCalls.size()]), kMarkdownCheck);
  const json s = stats();
  EXPECT_EQ(s["activeProjects"], 1);
  EXPECT_EQ(s["totalOpens"], 1);
  // initialize, its notification, tools/list, ping and one call per tool.
  EXPECT_EQ(s["totalRequests"], 4 + kIndexCalls.size() + 1);
  EXPECT_EQ(s["reuseHits"], s["totalRequests"].get<int>() - 1);

  // With the pool at hand the delivery tools still post from the helper: the
  // status server's answer (no delivery route here) comes back, not the
  // application's lack of a terminal.
  const json delivery = drive(json::array({{{"name", "delivery_status"}, {"arguments", json::object()}}}),
                              {{"KOVRA_HOOK_PORT", std::to_string(server->port())},
                               {"KOVRA_MCP_POOL_TOKEN", pool->token},
                               {"KOVRA_TAB_ID", "tab-1"},
                               {"KOVRA_ENGINEERING_HOOK_TOKEN", "hook-token"}});
  // The general refusal text shows that a request did reach the status server, which had no JSON
  // error to pass on.
  EXPECT_EQ(text_of(delivery["calls"][0]), "KOVRA 拒绝了该请求");
}

TEST_F(PoolServer, RefusalsLeaveTheCountersAlone) {
  // A valid envelope, used as the base for the token and size cases so that each is refused for
  // its own reason and not for its content.
  const std::string ping = json({{"projectRoot", project}, {"rpc", {{"id", 1}, {"method", "ping"}}}}).dump();
  // The size case pads a valid request with blanks to 2,097,153 bytes, one more than 2 MiB. The
  // rpc value 1 in the project cases is no request at all, but the root is refused before that
  // matters. The NUL strings give their length explicitly, because a C string would end at the
  // NUL.
  struct Case {
    std::string what, token, body, status, text;
  } cases[] = {
      {"wrong token", "x" + pool->token.substr(1), ping, "403", "forbidden"},
      {"token in other case", "A" + pool->token, ping, "403", "forbidden"},
      {"over 2 MiB", pool->token, ping + std::string(2'097'153 - ping.size(), ' '), "400", "bad request"},
      {"not an envelope", pool->token, "{}", "400", "invalid json"},
      {"unregistered", pool->token, json({{"projectRoot", dir.path().string()}, {"rpc", 1}}).dump(), "403",
       "unregistered project"},
      // The system would see the registered folder up to the NUL.
      {"a NUL after the root", pool->token, json({{"projectRoot", project + std::string(1, '\0')}, {"rpc", 1}}).dump(),
       "403", "unregistered project"},
      {"a NUL inside the root", pool->token,
       json({{"projectRoot", project + std::string("\0/other", 7)}, {"rpc", 1}}).dump(), "403", "unregistered project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = post(c.token, c.body);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 " + c.status));
    // Including the blank line before the text pins the entire body, so a refusal cannot carry
    // anything more than these words.
    EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\n" + c.text));
  }
  // Refused requests must neither be counted nor open a database.
  EXPECT_EQ(stats()["totalRequests"], 0);
  // Exactly 2 MiB is read; trailing blanks are JSON white space.
  const std::string full = post(pool->token, ping + std::string(2'097'152 - ping.size(), ' '));
  EXPECT_THAT(full, ::testing::EndsWith(R"({"id":1,"jsonrpc":"2.0","result":{}})"));
  // Another spelling of the folder shares the slot.
  const std::string other = json({{"projectRoot", project + "/src/.."}, {"rpc", {{"method", "x"}}}}).dump();
  // An unknown method without an id has no reply to carry, so the answer is a status without
  // content, yet the request is accepted and counted.
  EXPECT_THAT(post(pool->token, other), ::testing::StartsWith("HTTP/1.1 204"));
  // Two requests were accepted, the full-size ping and this one. One open and one reuse show that
  // "/src/.." was resolved to the same folder.
  EXPECT_EQ(stats(), json({{"activeProjects", 1}, {"totalOpens", 1}, {"reuseHits", 1}, {"totalRequests", 2}}));
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// The helper's own connection: looked for again while the database is
// missing, and opened anew when the file was replaced.
TEST_F(IndexServer, HelperConnectionFollowsTheDatabaseFile) {
  // Must come before db_path(), which is called in this process and has to name the same file that
  // the scanning child writes.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path db = index::db_path(project);
  index::remove_db_files(db);
  // One answerer lives through all three stages. A new one for each question would find the right
  // file anyway and prove nothing.
  app::LocalIndexAnswerer local(project, [](const std::string&) { return std::nullopt; });
  // Gives the file count as text, or the message itself when the answer is not JSON, so that all
  // stages can be compared as strings.
  const auto files = [&]() -> std::string {
    // The full name reaches the project's own parser, whose node type answer() takes; the short
    // json in this file is the nlohmann type.
    const auto request = kovra::json::parse(R"({"id":1,"method":"tools/call","params":{"name":"index_status"}})");
    const json reply = json::parse(local.answer(*request).value_or("null"));
    const std::string text = reply["result"]["content"][0]["text"];
    const json report = json::parse(text, nullptr, false);
    return report.is_discarded() ? text : std::to_string(report["files"].get<int>());
  };
  EXPECT_EQ(files(), "索引尚未建立：请在 KOVRA 中为该项目开启代码索引并等待首次扫描完成。");
  ASSERT_EQ(run({"--index-scan", "--project", project}, "").exit_code, 0);
  // The first lookup failed, and that result must not be remembered: the same object now finds the
  // new database.
  EXPECT_EQ(files(), "2");
  // The file goes and a new one takes its place, with one more source file.
  index::remove_db_files(db);
  write_file(dir / "project/src/extra.ts", "export const extra = 1;\n");
  ASSERT_EQ(run({"--index-scan", "--project", project}, "").exit_code, 0);
  // On POSIX systems an open connection keeps reading a deleted file, so an answerer that held on
  // to its old handle would still report 2.
  EXPECT_EQ(files(), "3");
}

}  // namespace
}  // namespace kovra
