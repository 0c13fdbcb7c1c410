// A Markdown document built to make its anchor check slow: thousands of equal
// headings, and many links that name them. Each pool call holds a thread of
// the running application while it is checked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/temp_dir.hpp"
#include "vault/markdown_check.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(MarkdownHeadings, TwentyThousandRepeatsCheckedWithinASecond) {
  test::TempDir dir;
  std::string headings;
  for (int i = 0; i < 20'000; ++i) headings += "# a\n";
  test::write_file(dir / "other.md", headings);
  std::string links;
  for (int i = 0; i < 200; ++i) links += "[last](#a-19999) [there](other.md#a-19999)\n";
  test::write_file(dir / "doc.md", headings + links + "[beyond](#a-20000) [first](other.md#a)\n");

  const auto start = std::chrono::steady_clock::now();
  auto r = vault::check_markdown_document(dir.path(), "doc.md");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(elapsed, 1s);

  const auto& checks = (*r)["checks"];
  ASSERT_EQ(checks.size(), 402u);
  for (std::size_t i = 0; i < 400; ++i) EXPECT_EQ(checks[i]["detail"], "目标标题存在") << i;
  EXPECT_EQ(checks[400]["anchor"], "#a-20000");
  EXPECT_EQ(checks[400]["status"], "unconfirmed");
  EXPECT_EQ(checks[401]["anchor"], "other.md#a");
  EXPECT_EQ(checks[401]["status"], "ok");
  EXPECT_EQ((*r)["truncated"], false);
}

}  // namespace
}  // namespace kovra
