#include "vault/lesson_text.hpp"

#include <gtest/gtest.h>

namespace kovra::vault {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LessonText, Refusals) {
  EXPECT_TRUE(check_lesson_text(repeat("中", 2000)));
  EXPECT_EQ(check_lesson_text(repeat("中", 2001)).error(), "请输入 1 至 2000 字的结论");
  EXPECT_EQ(check_lesson_text(" \n\t ").error(), "请输入 1 至 2000 字的结论");
  EXPECT_EQ(check_lesson_text("keep\n-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n").error(),
            "结论中包含私钥，请移除后重试");
  EXPECT_EQ(check_lesson_text("an RSA Private Key here").error(), "结论中包含私钥，请移除后重试");
}

// One line through the mask: masked or kept as it is.
TEST(LessonText, MaskTable) {
  struct Case {
    std::string line;
    bool masked;
  } cases[] = {
      {"run the tests before pushing", false},
      {"see https://example.test/page", true},
      {"mail me at a@b.test", true},
      {"the Token expired", true},
      {"Authorization header", true},
      {"use bearer auth", true},
      {"PASSWORD is reset", true},
      {"api-key rotates", true},
      {"sk-abc was leaked", true},
      {"GHP_x in env", true},
      {"github_pat_1", true},
      {"AKIAEXAMPLE", true},
      {"不要提交密码", true},
      {"file C:\\work\\x", true},
      {"share \\\\host\\dir", true},
      {"under /Users/ann/src", true},
      {"under /home/ann/src", true},
      {"commit " + std::string(40, 'a'), true},
      {"commit " + std::string(31, 'a'), false},
      {"version 1.2.3.4", true},
      {"version +1.2.3.4", true},
      {"version 1.2.3", false},
      {"version v1.2.3.4", false},
      {"1.2.x.3.4 parts need not be adjacent", true},
      {"256.1.2.3 is no octet", false},
      {"tab\tinside", false},
      {std::string("bell\x07"), true},
      {"c1 control \xc2\x85 here", true},
      {"中文1.2.3.4", true},
  };
  for (const auto& c : cases) {
    auto got = check_lesson_text("first\n" + c.line + "\r\nlast");
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, "first\n" + (c.masked ? std::string(kMaskedLine) : c.line) + "\nlast") << c.line;
  }
}

TEST(LessonText, TrimsEndsAndKeepsInnerBlankLines) {
  EXPECT_EQ(check_lesson_text("\n\n  a\n\nb  \n\n"), "a\n\nb");
  EXPECT_EQ(check_lesson_text("x@y"), std::string(kMaskedLine));
}

}  // namespace
}  // namespace kovra::vault
