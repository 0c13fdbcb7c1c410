// Import resolution: path normalisation, JSON with comments, alias rules from
// the root configuration files, and the candidates of module texts.
#include <gtest/gtest.h>

#include <fstream>

#include "index/resolve.hpp"
#include "support/temp_dir.hpp"

namespace kovra::index::resolve {
namespace {

namespace fs = std::filesystem;

// Segments are resolved left to right: in "src/./a/../b/" the "." is dropped, ".." removes "a",
// and the trailing slash goes, leaving "src/b".
TEST(Resolve, NormalizePath) {
  EXPECT_EQ(normalize_path("src/./a/../b/"), "src/b");
  // A ".." with no segment left to remove is dropped, so the result does not climb above the root.
  EXPECT_EQ(normalize_path("../x"), "x");
  EXPECT_EQ(normalize_path("/abs/p"), "abs/p");
  EXPECT_EQ(normalize_path("./"), "");
}

TEST(Resolve, CleanJsonc) {
  // The "//" inside a string stays. A line comment ends before its newline, which is kept, and a
  // comma goes only when a closing bracket follows.
  EXPECT_EQ(clean_jsonc("{\"a\": \"a//b\", // c\n \"b\": [1, 2,], /* x */ \"c\": 1,\n}"),
            "{\"a\": \"a//b\", \n \"b\": [1, 2],  \"c\": 1\n}");
  // The escaped quote must not end the string, or the "//" after it would be cut as a comment.
  EXPECT_EQ(clean_jsonc("{\"s\": \"q\\\"//\"} // end"), "{\"s\": \"q\\\"//\"} ");
  // No bracket follows this comma, so the truncated text stays as it is.
  EXPECT_EQ(clean_jsonc("[1,  "), "[1,  ");
  EXPECT_EQ(clean_jsonc("{} /* open"), "{} ");
}

std::vector<AliasRule> rules_from(const std::vector<std::pair<std::string, std::string>>& files) {
  kovra::test::TempDir dir;
  // The temporary stream closes at the end of each statement, so the text is on disk before the
  // rules are read.
  for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
  return read_alias_rules(dir.path());
}

TEST(Resolve, AliasRules) {
  auto rules = rules_from({{"tsconfig.json", "{\"compilerOptions\": {\"baseUrl\": \"./src\", \"paths\": {\"~/*\": [\"app/*\"]}}}"}});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key, "~/");
  EXPECT_EQ(rules[0].target, "src/app/");
  EXPECT_TRUE(rules[0].wildcard);
  EXPECT_EQ(resolve_module(rules, "x.ts", "~/ui/Button"), "src/app/ui/Button");

  // Sorted keys: "~/*" comes first and wins.
  rules = rules_from({{"tsconfig.json", R"({"compilerOptions": {"paths": {"~/components/*": ["c/*"], "~/*": ["r/*"]}}})"}});
  // After the shared "~/", '*' (0x2A) sorts before 'c' (0x63), so the more specific pattern loses.
  EXPECT_EQ(resolve_module(rules, "x.ts", "~/components/Card"), "r/components/Card");

  rules = rules_from({{"tsconfig.json", R"({"compilerOptions": {"paths": {"jquery": ["vendor/jquery.js"]}}})"}});
  EXPECT_EQ(resolve_module(rules, "x.ts", "jquery"), "vendor/jquery.js");
  // A key without a star matches the whole module text only, not a prefix.
  EXPECT_EQ(resolve_module(rules, "x.ts", "jquery/dist"), std::nullopt);

  rules = rules_from({{"tsconfig.json", R"({"compilerOptions": {"paths": {"*": ["lib/*"]}}})"}});
  // A lone "*" leaves an empty prefix that matches even relative imports, so aliases are tried
  // before the importing file's folder.
  EXPECT_EQ(resolve_module(rules, "src/a.ts", "./b"), "lib/./b");

  // An entry whose value is not an array with a string in it is skipped without discarding the
  // others.
  rules = rules_from({{"tsconfig.json", R"({"compilerOptions": {"paths": {"a": [], "b": "x", "c": [1], "d": ["ok"]}}})"}});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key, "d");

  // tsconfig without paths: jsconfig's rules; an empty paths object stops the search.
  rules = rules_from({{"tsconfig.json", R"({"compilerOptions": {}})"},
                      {"jsconfig.json", R"({"compilerOptions": {"paths": {"@/*": ["src/*"]}}})"}});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key, "@/");
  rules = rules_from({{"tsconfig.json", R"({"compilerOptions": {"paths": {}}})"},
                      {"jsconfig.json", R"({"compilerOptions": {"paths": {"@/*": ["src/*"]}}})"}});
  EXPECT_TRUE(rules.empty());

  // A byte-order mark makes the file no JSON: passed over.
  rules = rules_from({{"tsconfig.json", "\xEF\xBB\xBF{\"compilerOptions\": {\"paths\": {\"@/*\": [\"src/*\"]}}}"}});
  EXPECT_TRUE(rules.empty());
}

TEST(Resolve, RelativeAndBareModules) {
  EXPECT_EQ(resolve_module({}, "src/app/main.ts", "./utils"), "src/app/./utils");
  // A file at the root has no folder to prepend, and the candidate is returned unnormalised, ".."
  // included.
  EXPECT_EQ(resolve_module({}, "main.ts", "../lib"), "../lib");
  EXPECT_EQ(resolve_module({}, "pkg/mod.py", ".models"), "pkg/.models");
  // Without alias rules, a module that does not start with a dot gives no candidate; dots further
  // in, as in "util.h", do not count.
  for (const char* bare : {"fmt", "os.path", "java.util.List", "System.Text", "super::net", "react", "util.h", "<stdio.h>"})
    EXPECT_EQ(resolve_module({}, "src/a.ts", bare), std::nullopt) << bare;
}

}  // namespace
}  // namespace kovra::index::resolve
