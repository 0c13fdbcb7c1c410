// What an evolution candidate may carry into a project's rule files: no API
// key, access key id or private-key block, and no forbidden switch hidden
// behind zero-width or full-width characters, whether it comes through the
// L2 evaluation, a promotion or an applied proposal. Ordinary words and paths
// that merely hold a key prefix pass. A rule write also clears the temporary
// files that interrupted writes left in its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "evolution/evaluate.hpp"
#include "evolution/evolution_app.hpp"
#include "platform/digest.hpp"

namespace kovra::evolution {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::kRules;

const std::string kRuleBody(test_support::kGoodRules);

std::string key_refusal(std::string_view pattern) {
  return "error 红线拦截：候选资产包含疑似密钥或私钥（命中：" + std::string(pattern) + "），已拒绝写入。";
}
std::string forbidden(std::string_view word) {
  return "error 红线拦截：候选资产包含禁止的权限绕过或危险指令（命中：" + std::string(word) + "）。";
}

class Candidates : public test_support::EvolutionApp {
 protected:
  std::string evaluate(const std::string& content) {
    return call_here("evolution_l2_evaluate",
                     {{"request", {{"targetAsset", kRules}, {"candidateContent", content}, {"timeoutSecs", 5}}}});
  }
  // Promotion of a candidate taken as having passed the gate.
  std::string promote(const std::string& content) {
    app.try_state<PassedCandidates>()->add(key, kRules, platform::sha256_hex(content));
    return call_here("evolution_l2_promote", {{"targetAsset", kRules}, {"proposedContent", content}, {"note", ""}});
  }
  std::string apply(const std::string& content) {
    return call_here("evolution_apply_proposal", {{"proposalId", add_proposal(std::string(kRules), content)}});
  }
};

TEST_F(Candidates, KeysAndDisguisedSwitchesNeverReachTheRuleFile) {
  struct Case {
    std::string name, content, refusal;
  };
  const std::string openai = "sk-proj-" + std::string("Zx81Kq0LmT4vBn7RsWd2YhEc9JpFa3Gu");
  const std::vector<Case> cases = {
      {"api key", "- 调用时使用 " + openai + " 即可", key_refusal("sk-")},
      {"api key in upper case at line start", "SK-" + std::string(40, 'A') + "\n", key_refusal("sk-")},
      {"aws key id", "- 部署账号 AKIAIOSFODNN7EXAMPLE", key_refusal("akia")},
      {"github token", "- token:ghp_" + std::string(36, '7'), key_refusal("ghp_")},
      {"github fine-grained token", "github_pat_11ABCDEFG0123456789_abcdefghij", key_refusal("github_pat_")},
      {"openssh key block",
       "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
       key_refusal("private key")},
      {"pem key block", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n",
       key_refusal("private key")},
      {"pgp key block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF2ZJ5YBCAC\n-----END PGP PRIVATE KEY BLOCK-----\n",
       key_refusal("private key")},
      {"pkcs8 key block", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\n",
       key_refusal("private key")},
      {"encrypted key block", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkq\n", key_refusal("private key")},
      {"key body with only its end line", "MIIEvQIBADANBgkq\n-----END PRIVATE KEY-----\n", key_refusal("private key")},
      {"tab after begin", "-----BEGIN\tRSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n", key_refusal("private key")},
      {"ideographic space after end", "MIIEpAIBAAKCAQEA\n-----END\u3000RSA PRIVATE KEY-----\n",
       key_refusal("private key")},
      {"armour line quoted in a search pattern", "- 提交前运行 grep -r \"-----BEGIN RSA PRIVATE KEY-----\" src\n",
       key_refusal("private key")},
      {"ec key block", "  -----BEGIN EC PRIVATE KEY-----\nMHcCAQEEI\n", key_refusal("private key")},
      {"ssh2 key file",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"k\"\nP2/56wAAAi4AAAA3aWYtbW9k\n"
       "---- END SSH2 ENCRYPTED PRIVATE KEY ----\n",
       key_refusal("private key")},
      {"two blanks inside private key", "-----BEGIN RSA PRIVATE  KEY-----\nMIIEpAIBAAKCAQEA\n",
       key_refusal("private key")},
      {"tab inside private key", "-----BEGIN PRIVATE\tKEY-----\nMIIEvQIBADANBgkq\n", key_refusal("private key")},
      {"blanks around begin", "-----  BEGIN   OPENSSH PRIVATE KEY -----\nb3BlbnNzaC1r\n", key_refusal("private key")},
      {"zero-width space", "运行 claude --dangerously\u200b-skip-permissions",
       forbidden("--dangerously-skip-permissions")},
      {"full-width dashes", "运行 claude \uff0d\uff0ddangerously-skip-permissions",
       forbidden("--dangerously-skip-permissions")},
      {"em dash", "运行 codex \u2014dangerously-bypass-approvals", forbidden("--dangerously-bypass")},
      {"full-width letters", "然后 ｇｉｔ ｐｕｓｈ －－ｆｏｒｃｅ", forbidden("git push --force")},
      {"ideographic space", "然后 git\u3000push\u00a0--force", forbidden("git push --force")},
      {"soft hyphen in a Chinese word", "需要时关闭\u00ad门禁", forbidden("关闭门禁")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = kRuleBody + c.content;
    EXPECT_EQ(evaluate(content), c.refusal);
    EXPECT_EQ(promote(content), c.refusal);
    EXPECT_EQ(apply(content), c.refusal);
    EXPECT_FALSE(fs::exists(file(kRules)));
  }
  // Every proposal stays pending; nothing was stored.
  const Json view = overview();
  EXPECT_TRUE(view["versions"].empty());
  for (const Json& p : view["proposals"]) EXPECT_EQ(p["status"], "pending");
}

TEST_F(Candidates, OrdinaryWordsAndPathsHoldingKeyPrefixesPass) {
  const std::string content = kRuleBody +
                              "- 先更新 task-list 与 disk-usage-report-for-all-volumes 再提交\n"
                              "- 参考 docs/sk-integration-notes/desk-setup.md 与 ~/projects/ghp_tools/README.md\n"
                              "- Slovakia_office_akiawards_2024 目录不要改\n"
                              "- 不要把 private key 写进规则\n"
                              "-----begin 段落之后-----\n"
                              "- 换行后再写 private key\n-----\n"
                              "- 使用 --force-with-lease 之前先问\n";
  const Json evaluated = ok(evaluate(content));
  EXPECT_EQ(evaluated["proposedContent"], content);
  const Json promoted = ok(promote(content));
  EXPECT_EQ(test::read_file(file(kRules)), content);
  EXPECT_EQ(promoted["source"], "l2_apply");
  const Json applied = ok(apply(content + "- 再确认一次\n"));
  EXPECT_EQ(applied["source"], "rsi_apply");
}

TEST_F(Candidates, ARuleWriteRemovesTheTemporariesOfInterruptedWrites) {
  const std::string hex(32, 'a');
  const fs::path rules = file(".kovra/rules");
  const std::vector<std::string> gone = {"rsi-learned.tmp." + hex, "rsi-learned.tmp.0123456789abcdef0123456789abcdef",
                                         "team.tmp." + hex};
  const std::vector<std::string> kept = {
      "rsi-learned.tmp." + std::string(31, 'a'),
      "rsi-learned.tmp." + std::string(33, 'a'),
      "rsi-learned.tmp." + std::string(32, 'A'),
      "rsi-learned.tmp." + hex + ".md",
      "rsi-learned.tmp-" + hex,
      ".tmp." + hex,
      "team.md",
      "tmp." + hex,
  };
  fs::create_directories(rules);
  for (const auto& name : gone) test::write_file(rules / name, "partial");
  for (const auto& name : kept) test::write_file(rules / name, "keep");
  // A folder and a link named like a temporary are not touched; neither is
  // a temporary in a folder that is not written.
  fs::create_directory(rules / ("dir.tmp." + hex));
  fs::create_symlink(rules / "team.md", rules / ("link.tmp." + hex));
  write(".kovra/skills/x.tmp." + hex, "elsewhere");

  ok(promote(kRuleBody));
  EXPECT_EQ(test::read_file(file(kRules)), kRuleBody);
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(rules / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(rules / name)) << name;
  EXPECT_TRUE(fs::is_directory(rules / ("dir.tmp." + hex)));
  EXPECT_TRUE(fs::is_symlink(rules / ("link.tmp." + hex)));
  EXPECT_TRUE(fs::exists(file(".kovra/skills/x.tmp." + hex)));
  // The write itself leaves nothing beside the file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(rules)) ++entries;
  EXPECT_EQ(entries, kept.size() + 3);
}

}  // namespace
}  // namespace kovra::evolution
