/*
 * Checks how rules of the form action(target) are validated, and how the deny, ask and allow lists
 * are read from and saved to settings.json under the test home. The table test calls
 * validate_rules directly, while the fixture tests mostly go through answer(), which yields one
 * string starting with "ok " or "error " that can be compared whole. Saves, refused ones included,
 * are followed by a comparison of the file's bytes, because what a save leaves alone matters as
 * much as what it writes.
 */
#include "permissions/permissions.hpp"

#include <gtest/gtest.h>

#include "agentcfg_env.hpp"

namespace kovra::permissions {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(PermissionRuleCheck, Table) {
  // Messages quote the rule after trimming, so " Read(x " is reported as Read(x. The action ends
  // at the first parenthesis, which lets Bash(echo (a) b) keep inner ones in its target.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" Read(src/*) ", "ok Read(src/*)"},
      {"mcp:server_1-x(tool)", "ok mcp:server_1-x(tool)"},
      {"Bash(echo (a) b)", "ok Bash(echo (a) b)"},
      {"  ", "error 规则不能为空"},
      {"Read", "error 规则「Read」缺少括号，格式应为 action(target)"},
      {" Read(x ", "error 规则「Read(x」必须以 ) 结尾"},
      {"Read (x)", "error 规则「Read (x)」的动作名非法（括号前不可有空格）"},
      {"(x)", "error 规则「(x)」的动作名非法（括号前不可有空格）"},
      {"Read.all(x)", "error 规则「Read.all(x)」的动作名非法（括号前不可有空格）"},
      {"Read()", "error 规则「Read()」的目标内容不能为空"},
      {"Read(  )", "error 规则「Read(  )」的目标内容不能为空"},
  };
  for (const auto& [in, out] : cases) {
    // Each input goes in as a list of one, so at(0) is its normalised form.
    auto r = validate_rules({in});
    EXPECT_EQ(r ? "ok " + r->at(0) : "error " + r.error(), out) << in;
  }
  // Duplicates are found after trimming and the first one keeps its place: four inputs give two
  // rules.
  EXPECT_EQ(validate_rules({"A(1)", " A(1)", "B(2)", "A(1) "}).value(), (std::vector<std::string>{"A(1)", "B(2)"}));
}

class Permissions : public test::AgentCfgA {
 protected:
  fs::path file() const { return home_dir / ".gemini" / "antigravity-cli" / "settings.json"; }
  json::Json lists(json::Json deny, json::Json ask, json::Json allow) {
    return {{"deny", deny}, {"ask", ask}, {"allow", allow}};
  }
  // The three lists are JSON text pasted in unescaped, and the member order is part of what is
  // compared.
  std::string reply(std::string deny, std::string ask, std::string allow) {
    return R"(ok {"path":")" + file().string() + R"(","deny":)" + deny + R"(,"ask":)" + ask + R"(,"allow":)" +
           allow + "}";
  }
};

TEST_F(Permissions, ExampleKeepsEverythingItDoesNotEdit) {
  // The save must replace the old ask rule with nothing, yet keep theme and the unknown member
  // extra.
  write_file(file(), R"x({"theme":"dark","permissions":{"ask":["x(y)"],"extra":1}})x");
  EXPECT_EQ(answer("permissions_save", lists({"Bash(rm -rf *)"}, json::Json::array(), {" Read(*) ", "Read(*)"})),
            reply(R"x(["Bash(rm -rf *)"])x", "[]", R"x(["Read(*)"])x"));
  EXPECT_EQ(read_file(file()), read_file(test::fixture_a("permissions_example.json")));
  EXPECT_EQ(answer("permissions_get"), reply(R"x(["Bash(rm -rf *)"])x", "[]", R"x(["Read(*)"])x"));

  // Three empty lists: the lists go, the tool's own member stays.
  EXPECT_EQ(answer("permissions_save", lists(json::Json::array(), json::Json::array(), json::Json::array())),
            reply("[]", "[]", "[]"));
  EXPECT_EQ(read_file(file()), "{\n  \"permissions\": {\n    \"extra\": 1\n  },\n  \"theme\": \"dark\"\n}");
  // Without extra, the emptied permissions object has no members left and is dropped as a whole.
  write_file(file(), R"x({"theme":"dark","permissions":{"ask":["x(y)"]}})x");
  ASSERT_TRUE(save_rules(file(), {}, {}, {}));
  EXPECT_EQ(read_file(file()), "{\n  \"theme\": \"dark\"\n}");
}

TEST_F(Permissions, ReadingIsLenientSavingIsStrict) {
  EXPECT_EQ(answer("permissions_get"), reply("[]", "[]", "[]"));
  EXPECT_EQ(answer("permissions_save", lists(json::Json::array(), json::Json::array(), json::Json::array())),
            reply("[]", "[]", "[]"));
  // Saving nothing still creates the file, but adds no empty permissions object.
  EXPECT_EQ(read_file(file()), "{}");

  // Of the five allow entries only the two strings with content survive, trimmed; reading keeps
  // the duplicate that saving would remove. A deny that is not an array reads as empty.
  write_file(file(), "\xEF\xBB\xBF\xEF\xBB\xBF \n{\"permissions\":{\"allow\":[\" A(1) \",\"\",3,null,\"A(1)\"],\"deny\":\"x\"}}\n ");
  EXPECT_EQ(answer("permissions_get"), reply("[]", "[]", R"x(["A(1)","A(1)"])x"));
  write_file(file(), " \n ");
  EXPECT_EQ(answer("permissions_get"), reply("[]", "[]", "[]"));

  // An array has no place for a permissions member, so reading gives empty lists but saving is
  // refused.
  write_file(file(), "[1]");
  EXPECT_EQ(answer("permissions_get"), reply("[]", "[]", "[]"));
  EXPECT_EQ(answer("permissions_save", lists({"A(1)"}, json::Json::array(), json::Json::array())),
            "error settings.json 顶层不是 JSON 对象");
  EXPECT_EQ(read_file(file()), "[1]");

  // A failing rule leaves the file as it was; the lists are checked deny, ask, allow.
  write_file(file(), R"x({"permissions":{"allow":["A(1)"]}})x");
  EXPECT_EQ(answer("permissions_save", lists({"ok(1)"}, {"bad"}, {"Read ()"})),
            "error 规则「bad」缺少括号，格式应为 action(target)");
  EXPECT_EQ(read_file(file()), R"x({"permissions":{"allow":["A(1)"]}})x");
}

TEST_F(Permissions, UnreadableFilesAreNeverOverwritten) {
  // The lone byte E9 is not valid UTF-8. Reading reports it too, instead of showing empty lists
  // that a later save would write.
  write_file(file(), "{\"theme\":\"caf\xE9\"}");
  EXPECT_EQ(answer("permissions_get"), "error 读取 settings.json 失败（为保护已有配置已中止）: stream did not contain valid UTF-8");
  EXPECT_EQ(answer("permissions_save", lists(json::Json::array(), json::Json::array(), {"A(1)"})),
            "error 读取 settings.json 失败（为保护已有配置已中止）: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(file()), "{\"theme\":\"caf\xE9\"}");

  // Only the prefix is compared, since the parser's own detail follows it.
  write_file(file(), "{\"theme\":");
  EXPECT_TRUE(answer("permissions_save", lists(json::Json::array(), json::Json::array(), {"A(1)"}))
                  .starts_with("error settings.json 解析失败: "));
  EXPECT_EQ(read_file(file()), "{\"theme\":");
}

}  // namespace
}  // namespace kovra::permissions
