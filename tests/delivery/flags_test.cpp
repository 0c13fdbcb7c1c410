/*
 * Checks the rules that decide which acceptance commands and scope entries a user must confirm
 * before a delivery. Small helpers wrap one command or one scope entry in a request, pass it to
 * check_acceptance_command and return the message, so the tables can list input beside expected
 * text. The last test uses a mixed request to check the codes, their order and how acknowledged
 * codes silence flags. The tests share only the message prefixes and need no repository or
 * process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "delivery/flags.hpp"
#include "support/temp_dir.hpp"

namespace kovra::delivery {
namespace {

Request with(std::vector<Command> commands, std::vector<std::string> scope = {}) {
  Request r;
  r.goal = "g";
  r.commands = std::move(commands);
  r.scope = std::move(scope);
  return r;
}

// The message of the one flag of a single command, or "" when it has none.
std::string command_flag(const Command& cmd) {
  // One command yields at most one flag even when several rules could match, so the tables also
  // fix which rule wins.
  auto flags = check_acceptance_command(with({cmd}));
  EXPECT_LE(flags.size(), 1u);
  return flags.empty() ? "" : flags[0].message;
}

std::string scope_flag(const std::string& entry) {
  auto flags = check_acceptance_command(with({}, {entry}));
  return flags.empty() ? "" : flags[0].message;
}

// The prefix is followed by the offending text. A is followed by the program word alone, while B,
// C, D, E and G are followed by the whole command joined with spaces.
const std::string A = "验收命令使用了解释器、shell 或具备联网与破坏能力的程序：";
const std::string B = "验收命令带有内联脚本参数：";
const std::string C = "验收命令的参数含有网络地址：";
const std::string D = "验收命令覆盖了 cargo 配置：";
const std::string E = "验收命令带有会写出文件或执行外部程序的选项：";
const std::string F = "验收命令以路径方式指定程序，请确认其来源：";
const std::string G = "验收命令不在常见本地检查命令之内，请确认它不会联网、安装依赖或改动仓库之外的内容：";

TEST(Flags, CommandRuleTable) {
  struct Case {
    Command cmd;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"npm", "test"}, ""},
      {{"npm", "run", "lint"}, ""},
      {{"cargo", "+nightly", "test"}, ""},
      {{"go", "test", "./..."}, ""},
      {{"pytest", "tests/"}, ""},
      {{"tsc"}, ""},
      {{"npx", "jest"}, A + "npx"},
      {{"python3", "-m", "pytest"}, A + "python3"},
      {{"make", "test"}, A + "make"},
      {{"npm", "exec", "x"}, A + "npm"},
      {{"pnpm", "dlx", "x"}, A + "pnpm"},
      {{"cargo", "run"}, A + "cargo"},
      {{"go", "run", "."}, A + "go"},
      {{"C:\\Python311\\Python3.11.EXE", "x.py"}, A + "C:\\Python311\\Python3.11.EXE"},
      {{"/usr/bin/python3"}, A + "/usr/bin/python3"},
      {{"node18", "x.js"}, A + "node18"},
      {{"cargo", "+nightly"}, G + "cargo +nightly"},
      {{"cargo", "--version"}, G + "cargo --version"},
      {{"foo", "-c", "x"}, B + "foo -c x"},
      {{"foo", "--EVAL", "x"}, B + "foo --EVAL x"},
      {{"git", "-c", "x"}, G + "git -c x"},
      {{"git", "fetch", "x://y"}, C + "git fetch x://y"},
      {{"cargo", "test", "--config", "a=b"}, D + "cargo test --config a=b"},
      {{"cargo", "build", "-Zunstable-options"}, D + "cargo build -Zunstable-options"},
      {{"cargo", "test", "-zx"}, ""},
      {{"tsc", "--outDir=/tmp/x"}, E + "tsc --outDir=/tmp/x"},
      {{"eslint", "--output-file", "../r.txt"}, E + "eslint --output-file ../r.txt"},
      {{"ruff", "check", "-o../r"}, E + "ruff check -o../r"},
      {{"pytest", "-p", "xdist"}, E + "pytest -p xdist"},
      {{"jest", "--setupFiles=a.js"}, E + "jest --setupFiles=a.js"},
      {{"vitest", "~/x"}, E + "vitest ~/x"},
      {{"./scripts/check"}, F + "./scripts/check"},
      {{"foo"}, G + "foo"},
      {{"git", "push"}, G + "git push"},
      {{"go", "test", "-o", "D:\\out"}, E + "go test -o D:\\out"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_flag(c.cmd), c.expected) << testing::PrintToString(c.cmd);
}

TEST(Flags, ScopeRuleTable) {
  const std::string whole = "允许改动范围覆盖整个项目：";
  const std::string outside = "允许改动范围含有上级目录或绝对路径：";
  const std::string entry = "允许改动范围包含版本管理、钩子、持续集成或构建脚本入口：";
  // Surrounding blanks are trimmed before the entry is judged and quoted: " ././ " is reported as
  // "././". "/" counts as the whole project, not as an absolute path. Entry names match whole path
  // parts in any case and with either slash, so `Makefile` is flagged but `docs/makefile.md` is
  // not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./", whole + "./"},
      {".", whole + "."},
      {"/", whole + "/"},
      {"", whole},
      {" ././ ", whole + "././"},
      {"../x/", outside + "../x/"},
      {"C:\\work\\", outside + "C:\\work\\"},
      {"//server/share", outside + "//server/share"},
      {".github/workflows/", entry + ".github/workflows/"},
      {"web/package.json", entry + "web/package.json"},
      {"Makefile", entry + "Makefile"},
      {".Git/hooks/", entry + ".Git/hooks/"},
      {"src\\.vscode\\x", entry + "src\\.vscode\\x"},
      {"src/", ""},
      {"docs/makefile.md", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(scope_flag(path), expected) << path;
}

TEST(Flags, SensitiveAndLeavingPaths) {
  EXPECT_TRUE(is_sensitive_path("a/BUILD.RS"));
  EXPECT_TRUE(is_sensitive_path(".husky/"));
  EXPECT_TRUE(is_sensitive_path("x/.mcp.json/"));
  EXPECT_FALSE(is_sensitive_path("src/git.rs"));
  EXPECT_TRUE(path_leaves_project("/etc"));
  EXPECT_TRUE(path_leaves_project("\\x"));
  EXPECT_TRUE(path_leaves_project("c:/x"));
  EXPECT_TRUE(path_leaves_project("a\\..\\b"));
  EXPECT_FALSE(path_leaves_project(""));
  // Two dots leave the project only as a whole path part, and a drive letter only when a slash
  // follows it.
  EXPECT_FALSE(path_leaves_project("a..b/c"));
  EXPECT_FALSE(path_leaves_project("c:x"));
}

TEST(Flags, CodesOrderAndAcknowledgement) {
  // The unflagged `npm test` and the empty command still take up positions 1 and 3, so the codes
  // below carry 0, 2 and 4. Command flags come before scope flags.
  Request r = with({{"foo"}, {"npm", "test"}, {"foo"}, {}, {"bash", "x"}}, {"src/", " ../a "});
  auto flags = check_acceptance_command(r);
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_TRUE(flags[0].code.starts_with("command:0:"));
  EXPECT_TRUE(flags[1].code.starts_with("command:2:"));
  EXPECT_TRUE(flags[2].code.starts_with("command:4:"));
  EXPECT_TRUE(flags[3].code.starts_with("scope:1:"));
  // The same command twice gives two codes, since the position is part of the code; each must be
  // acknowledged separately.
  EXPECT_NE(flags[0].code, flags[1].code);
  EXPECT_EQ(flags[0].code.size(), std::string("command:0:").size() + 16);
  // FNV-1a of "foo" and of the trimmed entry "../a".
  EXPECT_EQ(flags[0].code, "command:0:dcb27518fed9d577");
  EXPECT_EQ(flags[3].code, "scope:1:" + fmt::format("{:016x}", core::fnv1a64("../a")));

  std::vector<std::string> codes;
  for (const auto& f : flags) codes.push_back(f.code);
  EXPECT_TRUE(unacknowledged_flags(r, codes).empty());
  // A code that matches no current flag is ignored rather than reported.
  codes.emplace_back("command:9:0000000000000000");
  EXPECT_TRUE(unacknowledged_flags(r, codes).empty());

  Request edited = r;
  // The message for `bash y` is the same as for `bash x`, but the hash in the code differs, so the
  // old acknowledgement no longer covers it.
  edited.commands[4] = {"bash", "y"};
  EXPECT_EQ(unacknowledged_flags(edited, codes), std::vector<std::string>{A + "bash"});
  EXPECT_EQ(unacknowledged_flags(r, {}).size(), 4u);
}

}  // namespace
}  // namespace kovra::delivery
