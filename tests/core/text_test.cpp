#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/run.hpp"
#include "support/temp_dir.hpp"

namespace kovra::core {
namespace {

TEST(TrimUnicodeSpace, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000中文\u3000", "中文"},  // ideographic space
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f x\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx", "\ufeffx"},              // nor is the byte order mark
      {"\u3000\u3000", ""},
      {" \xff ", "\xff"},         // invalid byte: kept, trimming stops
      {"\xe3\x80 ", "\xe3\x80"},  // truncated sequence is not a space
      {" \xc2", "\xc2"},
      {"x\u2001", "x"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_unicode_space(in), out);
  }
}

TEST(TrimUnicodeSpace, ExactlyTheWhiteSpaceCodePoints) {
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) count += is_unicode_space(c) ? 1 : 0;
  EXPECT_EQ(count, 25);
}

TEST(TrimUnicodeSpace, EndOnlyKeepsTheFront) {
  EXPECT_EQ(trim_unicode_space_end("  a b \u3000\r\n"), "  a b");
  EXPECT_EQ(trim_unicode_space_end(" \t\n"), "");
  EXPECT_EQ(trim_unicode_space_end("x\xe3\x80 "), "x\xe3\x80");
}

// Well-formed UTF-8, wherever a fault sits: in a run of ASCII read eight
// bytes at a time, just after one, or in its last bytes.
TEST(ValidUtf8, Table) {
  const std::string ascii = "abcdefghijklmnop";
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {ascii, true},
      {ascii + "\u00e9" + ascii + "\u4e2d\U0001F600", true},
      {std::string("abc\0defghij", 11), true},  // NUL is a character
      {"abcdefg\xff", false},
      {"abcdefgh\xff", false},
      {ascii + "\x80", false},
      {"\xc3" + ascii, false},                  // lead byte without its continuation
      {"abcdefg\xc3", false},                   // cut at the end
      {"abcdefgh\xc0\xaf" + ascii, false},      // overlong
      {"abcdefgh\xed\xa0\x80" + ascii, false},  // surrogate
      {"abcdefgh\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"abcdefgh\xf4\x8f\xbf\xbf" + ascii, true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(ControlCharacters, C0DeleteAndC1) {
  using namespace std::string_view_literals;
  for (std::string_view bad : {"a\tb"sv, "\0"sv, "x\x7f"sv, "\xc2\x80"sv, "\xc2\x9f!"sv, "\x1b[0m"sv}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(has_control_character(bad));
  }
  for (std::string_view ok : {""sv, "plain text"sv, "\xc2\xa0"sv, "\xc2"sv, "中文 \u00e9"sv, "\xc3\x80"sv}) {
    SCOPED_TRACE(ok);
    EXPECT_FALSE(has_control_character(ok));
  }
}

TEST(IequalsAscii, OnlyAsciiLettersFold) {
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("[", "{"));            // 0x5B and 0x7B differ by 0x20 but are not letters
  EXPECT_FALSE(iequals_ascii("\u00c9", "\u00e9"));  // no folding beyond ASCII
}

// The quoted word reads back through a real shell unchanged.
TEST(ShellQuote, RoundTripsThroughSh) {
  for (std::string word : {std::string("it's"), std::string(""), std::string("$(touch x) `y` \"z\" \\ ;|&"),
                           std::string("a'b'c"), std::string("line\nbreak")}) {
    platform::RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "printf %s " + shell_quote(word)};
    auto out = platform::run(o);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout, word);
  }
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

TEST(ReplaceAll, LeftToRightWithoutSearchingTheReplacements) {
  struct Case {
    std::string text, from, to, out;
  };
  const std::vector<Case> cases = {
      {"a-b-c", "-", "--", "a--b--c"},   {"aaa", "aa", "b", "ba"},  {"xx", "x", "xx", "xxxx"},
      {"abc", "", "z", "abc"},           {"", "a", "b", ""},        {"页面 p1 与 p1", "p1", "首页", "页面 首页 与 首页"},
  };
  for (const Case& c : cases) EXPECT_EQ(replace_all(c.text, c.from, c.to), c.out) << c.text << " / " << c.from;
}

TEST(PercentDecode, BytesOrNothing) {
  // The strict answer, then the lenient one, which keeps a malformed "%".
  struct Case {
    std::string text;
    std::optional<std::string> out;
    std::string lenient;
  };
  const std::vector<Case> cases = {
      {"my%20page.html", "my page.html", "my page.html"},
      {"%E4%b8%AD.html", "中.html", "中.html"},
      {"a+b", "a+b", "a+b"},
      {"%2e%2e%2F", "../", "../"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%2525", "%25", "%25"},
      {"", "", ""},
      {"%zz", std::nullopt, "%zz"},
      {"%", std::nullopt, "%"},
      {"a%4", std::nullopt, "a%4"},
      {"%+1", std::nullopt, "%+1"},
      {"%%41", std::nullopt, "%A"},
      {"50%", std::nullopt, "50%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.out) << c.text;
    EXPECT_EQ(percent_decode_lenient(c.text), c.lenient) << c.text;
  }
}

// A file read whole (larger than one read), or nothing: a missing file, a
// folder, text that is not UTF-8.
TEST(ReadUtf8File, WholeTextOrNothing) {
  test::TempDir dir;
  std::string big;
  while (big.size() < 200'000) big += "第" + std::to_string(big.size()) + "行 line\n";
  test::write_file(dir / "big.txt", big);
  EXPECT_EQ(read_utf8_file(dir / "big.txt"), big);
  test::write_file(dir / "empty.txt", "");
  EXPECT_EQ(read_utf8_file(dir / "empty.txt"), "");
  test::write_file(dir / "bad.txt", "ok \xff\xfe");
  EXPECT_EQ(read_utf8_file(dir / "bad.txt"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir / "missing.txt"), std::nullopt);
  EXPECT_EQ(read_utf8_file(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kovra::core
