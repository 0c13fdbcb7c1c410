/*
 * Covers the validation of plugin names, the parsing of list output into one reply shape, and the
 * commands that run the agy tool. The command tests install a fake agy that answers by its
 * arguments and records its runs, then point agyPath in the config at it. Both the replies and the
 * exact argument lists can thus be compared, and a refused input must leave no recorded run.
 */
#include "plugins/plugins.hpp"

#include <gtest/gtest.h>

#include "agentcfg_env.hpp"

namespace kovra::plugins {
namespace {

using NJ = nlohmann::json;

TEST(PluginNames, Table) {
  // Spaces, parentheses, backslashes and colons pass, while control characters do not: DEL and
  // U+0085 (bytes C2 85) are refused, but the no-break space U+00A0 (C2 A0) is accepted. The
  // literals are split before "b" because b would otherwise be read as one more hex digit of the
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  my-plugin  ", "ok my-plugin"},
      {"name with space (x)", "ok name with space (x)"},
      {"C:\\dir/sub:tag", "ok C:\\dir/sub:tag"},
      {"插件", "ok 插件"},
      {" \t", "error 插件名不能为空"},
      {" --force", "error 插件名不能以 - 开头"},
      {"a&b", "error 插件名包含不安全的 shell 元字符"},
      {"a|b", "error 插件名包含不安全的 shell 元字符"},
      {"a\nb", "error 插件名包含不安全的 shell 元字符"},
      {"a\x7f" "b", "error 插件名包含不安全的 shell 元字符"},
      {"a\xC2\x85" "b", "error 插件名包含不安全的 shell 元字符"},
      {"a\xC2\xA0" "b", "ok a\xC2\xA0" "b"},
  };
  for (const auto& [in, out] : cases) {
    auto r = validate_name(in, kNameLabel);
    EXPECT_EQ(r ? "ok " + *r : "error " + r.error(), out) << in;
  }
  // The leading x is valid by itself, so a refusal can only come from the character after it.
  for (char c : std::string("!\"%&;<>^`|")) EXPECT_FALSE(validate_name(std::string("x") + c, kNameLabel)) << c;
  // The label becomes the subject of the message, so one check serves both names and install
  // specs.
  EXPECT_EQ(validate_name("", kPluginLabel).error(), "插件标识或路径不能为空");
}

TEST(PluginListOutput, Table) {
  struct Case {
    std::string output;
    std::string reply;
  };
  const std::string empty_lists = R"("skills":[],"agents":[],"rules":[],"mcpServers":[],"hooks":[])";
  // The second case holds the precedence rules: name wins over id, an empty marketplace falls
  // through to path, and the string "false" is no boolean, so the plugin stays enabled. An
  // mcpServers object is passed over for the mcp_servers array, and entries without a usable name
  // are dropped. Text in which no plugin list is found comes back whole in rawOutput.
  const std::vector<Case> cases = {
      {R"({"plugins":[{"id":"p1","disabled":true,"components":{"skills":["s1",{"name":"s2"}],"mcp_servers":[{"name":"m"}]}}]})",
       R"({"plugins":[{"name":"p1","enabled":false,"version":"","source":"","description":"","skills":["s1","s2"],"agents":[],"rules":[],"mcpServers":["m"],"hooks":[]}],"rawOutput":""})"},
      {R"([{"name":"a","id":"ignored","enabled":"false","version":"1.0","marketplace":"","path":"/p","skills":["",3,{"name":4}],"mcpServers":{"k":{}},"mcp_servers":["x"]},7,{"id":""},{"name":"b","enabled":false,"disabled":false,"source":"git"}])",
       R"({"plugins":[{"name":"a","enabled":true,"version":"1.0","source":"/p","description":"","skills":[""],"agents":[],"rules":[],"mcpServers":["x"],"hooks":[]},)"
       R"({"name":"b","enabled":false,"version":"","source":"git","description":"",)" + empty_lists + R"(}],"rawOutput":""})"},
      {"", R"({"plugins":[],"rawOutput":""})"},
      {"Installed plugins:\n[]", R"({"plugins":[],"rawOutput":"Installed plugins:\n[]"})"},
      {R"({"items":[]})", R"({"plugins":[],"rawOutput":"{\"items\":[]}"})"},
      {"42", R"({"plugins":[],"rawOutput":"42"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dump_compact(json::write(parse_plugin_list(c.output), {}).value()), c.reply) << c.output;
}

class PluginCommands : public test::AgentCfgA {
 protected:
  PluginCommands() {
    // Runs that match none of the rules get the default output "done".
    agy = tools.install("agy", {{"rules",
                                 {{{"args", {"plugin", "list", "--json"}}, {"stdout", R"(  [{"name":"p"}]  )"}},
                                  {{"args", {"plugin", "uninstall", "broken"}}, {"stderr", "no such plugin\n"},
                                   {"exitCode", 4}}}},
                                {"stdout", "done\n"}});
    state->with_config([&](app::Config& c) { c.settings.agyPath = agy.string(); });
  }
  std::vector<nlohmann::json> runs() { return tools.records("agy"); }

  test::FakeTools tools;
  std::filesystem::path agy;
};

TEST_F(PluginCommands, EachCommandRunsAgyWithSeparateArguments) {
  EXPECT_EQ(answer("plugins_list"),
            R"(ok {"plugins":[{"name":"p","enabled":true,"version":"","source":"","description":"","skills":[],"agents":[],"rules":[],"mcpServers":[],"hooks":[]}],"rawOutput":""})");
  // This spec differs from the next only by the semicolon; the accepted one is trimmed and passed
  // on as a single argument, spaces included.
  EXPECT_EQ(answer("plugins_install", {{"spec", "  my plugin (x); "}}), "error 插件标识或路径包含不安全的 shell 元字符");
  EXPECT_EQ(answer("plugins_install", {{"spec", "  my plugin (x) "}}), R"(ok "done")");
  EXPECT_EQ(answer("plugins_uninstall", {{"name", "-rf"}}), "error 插件名不能以 - 开头");
  // When the tool fails, its trimmed stderr becomes the error text.
  EXPECT_EQ(answer("plugins_uninstall", {{"name", "broken"}}), "error no such plugin");
  EXPECT_EQ(answer("plugins_set_enabled", {{"name", "p"}, {"enabled", false}}), R"(ok "done")");
  EXPECT_EQ(answer("plugins_set_enabled", {{"name", "p"}, {"enabled", true}}), R"(ok "done")");
  EXPECT_EQ(answer("plugins_import", {{"source", "Claude"}}),
            "error 不支持的导入来源（仅允许 claude、gemini 或留空自动检测）");
  // A blank source means automatic detection, so the run below has no third argument.
  EXPECT_EQ(answer("plugins_import", {{"source", "  "}}), R"(ok "done")");
  EXPECT_EQ(answer("plugins_import", {{"source", " gemini "}}), R"(ok "done")");
  EXPECT_TRUE(answer("plugins_install", json::Json::object()).starts_with("error invalid args `spec` for command `plugins_install`: "));

  std::vector<NJ> args;
  for (const auto& r : runs()) args.push_back(r["args"]);
  // Eleven commands were sent but seven runs are expected: the four refused ones must stop before
  // agy starts.
  EXPECT_EQ(args, (std::vector<NJ>{{"plugin", "list", "--json"},
                                     {"plugin", "install", "my plugin (x)"},
                                     {"plugin", "uninstall", "broken"},
                                     {"plugin", "disable", "p"},
                                     {"plugin", "enable", "p"},
                                     {"plugin", "import"},
                                     {"plugin", "import", "gemini"}}));
}

TEST_F(PluginCommands, AFailingListIsAFailureNotRawOutput) {
  // This fake prints nothing, so with no stderr to show the message falls back to the exit code.
  tools.install("agy", {{"exitCode", 2}});
  EXPECT_EQ(answer("plugins_list"), "error 执行失败，退出码 2");
}

}  // namespace
}  // namespace kovra::plugins
