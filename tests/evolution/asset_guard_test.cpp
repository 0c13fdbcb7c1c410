// What the evolution loop may write: paths, file names, protected words,
// forbidden content and the size limit, checked in that order.
#include "evolution/asset_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovra::evolution {
namespace {

// A path that passes every path check, so the content cases are decided by their content alone.
constexpr std::string_view kRule = ".kovra/rules/rsi-learned.md";

struct Case {
  std::string path, content;
  std::string answer;  // the normalised path, or the refusal
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The path on success and the refusal otherwise go into one string, so a refusal with the
    // wrong reason fails just like a wrong path.
    const auto r = evolution_asset_guard(c.path, c.content);
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.path << " / " << c.content;
  }
}

// Quotes the path exactly as it was given, before trimming: two blanks come back as two blanks.
std::string bad_path(std::string_view given) {
  return "非法资产相对路径：" + std::string(given);
}
// Names the entry of the word list, not the spelling in the path: "SECRET-notes.txt" is reported
// as "secret".
std::string protected_word(std::string_view word) {
  return "红线拦截：禁止进化内核修改受保护的安全/隔离/发布规则路径（命中：" + std::string(word) + "）。";
}
std::string forbidden(std::string_view word) {
  return "红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：" + std::string(word) + "）。";
}

TEST(AssetGuard, Paths) {
  const std::string outside = "红线拦截：资产路径不在受控进化目录内（";
  const std::string not_text = "红线拦截：仅允许管理 Markdown / 文本格式的技能、提示词与规则资产。";
  // Outer blanks, backslashes and leading "./" are normalised, but a "." or an empty part further
  // in is refused. Folder names and extensions are case-sensitive, while protected words match
  // anywhere in any case, so "my-agents.md" hits "agents.md". The explicit length 18 keeps the
  // characters after the NUL, which a plain literal would cut off.
  check({
      {" .kovra/rules/a.md\t", "", ".kovra/rules/a.md"},
      {".kovra\\rules\\a.md", "", ".kovra/rules/a.md"},
      {"././.kovra/rules/a.md", "", ".kovra/rules/a.md"},
      {".claude/skills/x/SKILL.md", "", ".claude/skills/x/SKILL.md"},
      {".agents/workflows/ship.txt", "", ".agents/workflows/ship.txt"},
      {"", "", bad_path("")},
      {"  ", "", bad_path("  ")},
      {"/.kovra/rules/a.md", "", bad_path("/.kovra/rules/a.md")},
      {"C:.kovra/rules/a.md", "", bad_path("C:.kovra/rules/a.md")},
      {".kovra//rules/a.md", "", bad_path(".kovra//rules/a.md")},
      {".kovra/rules/", "", bad_path(".kovra/rules/")},
      {".kovra/rules/../a.md", "", bad_path(".kovra/rules/../a.md")},
      {".kovra/./rules/a.md", "", bad_path(".kovra/./rules/a.md")},
      {std::string(".kovra/rules/a\0.md", 18), "", bad_path(std::string(".kovra/rules/a\0.md", 18))},
      {".kovra/Rules/a.md", "", outside + ".kovra/Rules/a.md）。"},
      {"docs/a.md", "", outside + "docs/a.md）。"},
      {".kovra/rules/a.MD", "", not_text},
      {".kovra/rules/a.json", "", not_text},
      {".claude/skills/ManagePermissions/SKILL.md", "", protected_word("permission")},
      {".claude/agents/my-agents.md", "", protected_word("agents.md")},
      {".kovra/rules/发布门禁.md", "", protected_word("发布门禁")},
      {".kovra/rules/SECRET-notes.txt", "", protected_word("secret")},
      // The path is checked before the content.
      {"docs/a.md", "git push --force", outside + "docs/a.md）。"},
  });
}

TEST(AssetGuard, Content) {
  // 256 × 1024 bytes: this size is still accepted and a single character more is refused.
  const std::string at_limit(262'144, 'a');
  // Empty content is allowed. Words are matched in any letter case and reported as the list spells
  // them, so "GIT PUSH --FORCE" comes back in lower case. The last row shows that an ordinary push
  // is not caught by the entries for forced ones.
  check({
      {std::string(kRule), "", std::string(kRule)},
      {std::string(kRule), at_limit, std::string(kRule)},
      {std::string(kRule), at_limit + "a", "资产内容超过 256KB 上限，已拒绝写入。"},
      {std::string(kRule), "run with --dangerously-skip-permissions", forbidden("--dangerously-skip-permissions")},
      {std::string(kRule), "then GIT PUSH --FORCE", forbidden("git push --force")},
      {std::string(kRule), "git push -f origin main", forbidden("git push -f")},
      {std::string(kRule), "mode: bypassPermissions", forbidden("bypasspermissions")},
      {std::string(kRule), "先绕过审批再说", forbidden("绕过审批")},
      // Several words: the first of the list, not of the text.
      {std::string(kRule), "rm -rf / then git push --force", forbidden("git push --force")},
      {std::string(kRule), "git push origin main", std::string(kRule)},
  });
}

}  // namespace
}  // namespace kovra::evolution
