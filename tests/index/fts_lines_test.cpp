// The full-text rows of a file's text as the parsing threads find them: which
// lines, where they lie, and how many trigram tokens each gives.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "index/fts_shards.hpp"

namespace kovra::index {
namespace {

using Row = std::tuple<std::int64_t, std::string, std::uint64_t>;  // line, content, tokens

std::vector<Row> rows(std::string_view text) {
  std::vector<Row> out;
  for (const FtsLine& l : fts_lines(text)) {
    EXPECT_LE(l.offset + l.length, text.size());
    out.emplace_back(l.line, std::string(text.substr(l.offset, l.length)), l.tokens);
  }
  return out;
}

TEST(FtsLines, LinesOffsetsAndTokens) {
  using namespace std::string_literals;
  const std::string long_line = std::string(40, 'x').append("\xc3\xa9").append(20, 'y');
  struct Case {
    std::string text;
    std::vector<Row> expected;
  } cases[] = {
      {"", {}},
      {"abc", {{1, "abc", 1}}},
      {"ab\n  ab  \nabcd\r\n\r\nxyz", {{3, "abcd", 2}, {5, "xyz", 1}}},
      // White space beyond ASCII is trimmed for the test, never cut from the row.
      {"\xe3\x80\x80"
       "ab\n\xc2\xa0"
       "ab\xe2\x80\x83\n\t\xe3\x80\x80 a\xe2\x80\x8a"
       "b\xc2\xa0",
       {{3,
         "\t\xe3\x80\x80 a\xe2\x80\x8a"
         "b\xc2\xa0",
         5}}},
      {"  \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97  \n\xe4\xb8\xad\xe6\x96\x87",
       {{1, "  \xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97  ", 5}, {2, "\xe4\xb8\xad\xe6\x96\x87", 0}}},
      // Invalid bytes are text: a stray lead byte counts as a character, a stray
      // continuation byte does not.
      {"\xff\xfe\xfd\n \xff\xfe \n\x80\x80\x80\x80", {{1, "\xff\xfe\xfd", 1}, {3, "\x80\x80\x80\x80", 0}}},
      // The tokenizer stops at a NUL: no tokens past it.
      {"ab\0cdefghijklmnop\nabcdefghij\0k\n"s, {{1, "ab\0cdefghijklmnop"s, 0}, {2, "abcdefghij\0k"s, 8}}},
      // Eight bytes at a time and then one by one: the same count.
      {long_line, {{1, long_line, 59}}},
      {"\v\f\r\n\x0b\x0c"
       "abc\x0b\x0c",
       {{2,
         "\x0b\x0c"
         "abc\x0b\x0c",
         5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rows(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kovra::index
