/*
 * Checks the decoding of names that git prints in double quotes, both as a whole string and as the
 * first name in a longer text.
 */
#include "git/quoted_path.hpp"

#include <gtest/gtest.h>

namespace kovra::git {
namespace {

TEST(QuotedPath, UnquotesWhatGitQuotes) {
  struct Case {
    std::string printed;
    std::string name;
  };
  // An octal escape needs three digits and must fit a byte: \12 is too short and \400 is 256, so
  // both stay as printed.
  const Case cases[] = {
      {R"("\346\226\207\346\241\243.txt")", "文档.txt"},
      {R"("say \"hi\".txt")", "say \"hi\".txt"},
      {R"("\a\b\t\n\v\f\r\\")", "\a\b\t\n\v\f\r\\"},
      {R"("\001\177")", "\001\177"},
      {"plain name.txt", "plain name.txt"},
      {"文档.txt", "文档.txt"},
      // Not one whole well-formed quoted name: left as printed.
      {R"("x\q")", R"("x\q")"},
      {R"("\400")", R"("\400")"},
      {R"("\12")", R"("\12")"},
      {R"("open)", R"("open)"},
      {R"("trailing\")", R"("trailing\")"},
      {R"("a" "b")", R"("a" "b")"},
      {R"(")", R"(")"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote_path(c.printed), c.name) << c.printed;

  auto first = read_quoted_name(R"("a\"b" "c")");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "a\"b");
  // The length counts the printed form, quotes and backslash included: six characters for a name
  // of three.
  EXPECT_EQ(first->length, 6u);
  EXPECT_FALSE(read_quoted_name("a/plain"));
}

}  // namespace
}  // namespace kovra::git
