// The index page over generated pages: escaped names, the embedded page,
// colour and size tables, and their limits.
#include "preview/index_page.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kovra::sketch {
namespace {

// The device kind comes last here so that it can be left out; it is then "phone".
PrototypePage page(std::string file, std::string title, std::string group, double w, double h,
                   std::string dev = "phone") {
  PrototypePage p;
  p.file = std::move(file);
  p.title = std::move(title);
  p.page = std::move(group);
  p.width = w;
  p.height = h;
  p.deviceKind = std::move(dev);
  return p;
}

// The JSON array after "const NAME = " in the page's script.
nlohmann::json embedded(const std::string& html, const std::string& name) {
  // Cuts the text from after "const NAME = " up to the first ";\n" and parses it. A name or title
  // cannot end the cut early, since JSON writes a newline inside a string as an escape. Without
  // such a constant the result is null.
  const std::string start = "const " + name + " = ";
  const std::size_t at = html.find(start);
  if (at == std::string::npos) return nullptr;
  const std::size_t from = at + start.size();
  return nlohmann::json::parse(html.substr(from, html.find(";\n", from) - from));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(IndexPage, EscapesTheTitleAndTheSkippedNames) {
  // The title already holds "&amp;", which has to come out as "&amp;amp;". Text that looks escaped
  // is still plain text and is escaped like the rest, so the browser shows it as it was given.
  const std::string html = render_index_page("&<\"> &amp;", {}, {"<b>登录</b>", "注册"}, {}, {});
  EXPECT_NE(html.find("<title>&amp;&lt;&quot;&gt; &amp;amp; · 原型聚合页</title>"), std::string::npos);
  EXPECT_NE(html.find(">&amp;&lt;&quot;&gt; &amp;amp; · 像素级原型聚合页<"), std::string::npos);
  EXPECT_NE(html.find("共 0 页 · 跳过画板：&lt;b&gt;登录&lt;/b&gt;、注册"), std::string::npos);
  // The whole page is searched, so a skipped name written unescaped in some other place would be
  // caught as well.
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // With nothing skipped the line stays and says 无.
  EXPECT_NE(render_index_page("T", {}, {}, {}, {}).find("跳过画板：无"), std::string::npos);
}

TEST(IndexPage, NamesInTheScriptCannotEndIt) {
  const std::vector<PrototypePage> pages = {
      page("p01.html", "</script><script>alert(1)</script>", "<!--", 375, 812)};
  const std::string html = render_index_page("T", pages, {}, {{"</script>", 1}}, {});
  // An HTML parser ends a script at the first "</script>", even inside a JavaScript string.
  // Exactly one opening and one closing tag means that no name from the title, the group or the
  // colour list got through as markup.
  EXPECT_EQ(count_of(html, "</script>"), 1u);
  EXPECT_EQ(count_of(html, "<script>"), 1u);
  // Parsing gives back the original text, so the escaping has to be one that JSON undoes. HTML
  // entities would stay in the names, because they are not decoded inside a script.
  EXPECT_EQ(embedded(html, "PAGES")[0]["t"], "</script><script>alert(1)</script>");
  EXPECT_EQ(embedded(html, "PAGES")[0]["g"], "<!--");
  EXPECT_EQ(embedded(html, "COLORS")[0]["color"], "</script>");
}

TEST(IndexPage, EmbedsThePagesWithWholeSizes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The sizes sit on halves to fix the rounding, which goes away from zero: 375.5 gives 376, 374.5
  // gives 375 and -0.5 gives -1. Rounding halves to even would give 374 for the second. NaN has no
  // JSON form and becomes null.
  const std::vector<PrototypePage> pages = {page("p01.html", "登录", " 首页 ", 375.5, 812, "phone"),
                                            page("p02.html.html", "后台", "   ", 374.5, nan, "pc"),
                                            page("p03.html", "x", "", 1920, -0.5, "tablet")};
  const std::string html = render_index_page("T", pages, {}, {}, {});
  EXPECT_NE(html.find("共 3 页"), std::string::npos);
  // Compared as text, so key order and the ".0" of whole doubles count too. "f" is the file name
  // without any ".html" at its end, so "p02.html.html" gives "p02". A group keeps its outer spaces
  // unless it is blank, and then takes the default name.
  EXPECT_NE(html.find(R"(const PAGES = [{"dev":"phone","f":"p01","file":"p01.html","g":" 首页 ","h":812.0,)"
                      R"("t":"登录","w":376.0},{"dev":"pc","f":"p02","file":"p02.html.html","g":"默认页面",)"
                      R"("h":null,"t":"后台","w":375.0},)"),
            std::string::npos)
      << html.substr(html.find("const PAGES"), 400);
  // An empty group gets the same default name as one made of spaces.
  EXPECT_EQ(embedded(html, "PAGES")[2]["g"], "默认页面");
  EXPECT_EQ(embedded(html, "PAGES")[2]["h"], -1.0);
}

TEST(IndexPage, KeepsTheFirstSixteenColoursAndTenSizes) {
  std::vector<SketchColorStat> colors;
  for (int i = 0; i < 20; ++i) colors.push_back({"#" + std::to_string(i), static_cast<uint64_t>(20 - i)});
  std::vector<SketchFontSizeStat> sizes;
  for (int i = 0; i < 12; ++i) sizes.push_back({12.0 + i, static_cast<uint64_t>(12 - i)});
  // An infinite size stays in the list as null with its count of 11. It is not dropped, so it
  // still uses one of the ten places.
  sizes[1].size = std::numeric_limits<double>::infinity();
  const std::string html = render_index_page("T", {}, {}, colors, sizes);
  const auto c = embedded(html, "COLORS");
  ASSERT_EQ(c.size(), 16u);
  // Entries are kept in the order given: indexes 0 to 15 remain, and "#16" to "#19" are cut.
  EXPECT_EQ(c[15]["color"], "#15");
  const auto s = embedded(html, "SIZES");
  ASSERT_EQ(s.size(), 10u);
  EXPECT_NE(html.find(R"(const SIZES = [{"count":12,"size":12.0},{"count":11,"size":null},)"), std::string::npos);

  const std::string bare = render_index_page("T", {}, {}, {}, {});
  // Without data the constants are empty arrays rather than null, so the script can walk them, and
  // the headings are still there.
  EXPECT_NE(bare.find("const COLORS = [];"), std::string::npos);
  EXPECT_NE(bare.find("const SIZES = [];"), std::string::npos);
  EXPECT_NE(bare.find("提取色板（Top 16）"), std::string::npos);
  EXPECT_NE(bare.find("高频字号"), std::string::npos);
}

TEST(IndexPage, TextThatIsNotUtf8LeavesAnEmptyTable) {
  // The byte 0xFF never occurs in UTF-8, so the title cannot be written as JSON. The page is still
  // rendered, with an empty table instead of an error.
  const std::string html = render_index_page("T", {page("p01.html", "bad \xff", "", 375, 812)}, {}, {}, {});
  EXPECT_NE(html.find("const PAGES = [];"), std::string::npos);
}

}  // namespace
}  // namespace kovra::sketch
