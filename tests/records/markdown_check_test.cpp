#include "vault/markdown_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "index/parse.hpp"
#include "support/temp_dir.hpp"

namespace kovra::vault {
namespace {

namespace fs = std::filesystem;
using test::write_file;

class MarkdownCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root() / "notes"); }
  fs::path root() const { return dir.path(); }
  // (line, anchor, status, detail) of each finding of `doc`, with the code
  // index's parser for the sources.
  std::vector<std::tuple<uint64_t, std::string, std::string, std::string>> findings(const std::string& doc) {
    const SymbolDefinitions defs = [this](std::string_view source, std::string_view ext, std::string_view symbol) {
      return index::parse::definition_lines(parsers, ext, source, symbol);
    };
    auto r = check_markdown_document(root(), doc, defs);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    std::vector<std::tuple<uint64_t, std::string, std::string, std::string>> out;
    if (r)
      for (auto& c : (*r)["checks"]) out.emplace_back(c["line"], c["anchor"], c["status"], c["detail"]);
    return out;
  }
  test::TempDir dir;
  index::parse::ParserCache parsers;
};

TEST_F(MarkdownCheckTest, AnchorVerdicts) {
  write_file(root() / "notes" / "guide.md", "one\ntwo\n");
  write_file(root() / "top.md", "# Intro\n## Intro\n### Setup & 安装!\n####### seven\n#nospace\n```\n# Fenced\n```\n");
  write_file(root() / "notes" / "x.md",
             "[a](./docs/../guide.md#L2) [b](guide.md#L3) [c](guide.md#L0)\n"
             "```\n[skip](gone.md)\n~~~\n[still](gone.md)\n```\n"
             "[d](../top.md#intro) [e](../top.md#intro-1) [f](<../top.md#setup--安装>) [g](../top.md#%E5)\n"
             "[h](../top.md#fenced) [i](../top.md#nospace) [j](gone.md) [k](../../outside.md) [l](/abs.md)\n"
             "[m](https://x.test/a.md) [n](//cdn/a.md) [o](mailto:a@b) [p](img.png) [q](#nothing)\n"
             "`top.md` `gone.md` `top.md#intro` `notes` `src/a.cpp::run` `src/b.cpp::a::b` `src/none.cpp::f` "
             "`noext::f` [r](notes)\n");
  fs::create_directories(root() / "src");
  write_file(root() / "src" / "a.cpp", "void run() {}\n");
  write_file(root() / "src" / "b.cpp", "x\n");
  using F = std::tuple<uint64_t, std::string, std::string, std::string>;
  EXPECT_EQ(findings("notes/x.md"), (std::vector<F>{
                                        {1, "./docs/../guide.md#L2", "ok", "目标行存在"},
                                        {1, "guide.md#L3", "stale", "目标行已越出文件范围"},
                                        {1, "guide.md#L0", "stale", "目标行已越出文件范围"},
                                        {7, "../top.md#intro", "ok", "目标标题存在"},
                                        {7, "../top.md#intro-1", "ok", "目标标题存在"},
                                        {7, "../top.md#setup--安装", "ok", "目标标题存在"},
                                        {7, "../top.md#%E5", "unconfirmed", "锚点使用了编码，无法确认标题"},
                                        {8, "../top.md#fenced", "unconfirmed", "未确认标题锚点（仅识别 ATX 标题）"},
                                        {8, "../top.md#nospace", "unconfirmed", "未确认标题锚点（仅识别 ATX 标题）"},
                                        {8, "gone.md", "stale", "Markdown 文件已不存在"},
                                        {8, "../../outside.md", "unconfirmed", "锚点越出项目或使用绝对路径"},
                                        {8, "/abs.md", "unconfirmed", "锚点越出项目或使用绝对路径"},
                                        {9, "#nothing", "unconfirmed", "未确认标题锚点（仅识别 ATX 标题）"},
                                        {10, "top.md", "ok", "Markdown 文件存在"},
                                        {10, "gone.md", "stale", "Markdown 文件已不存在"},
                                        {10, "src/a.cpp::run", "ok", "符号定义位于第 1 行"},
                                        {10, "src/b.cpp::a::b", "unconfirmed", "仅识别普通源码文件中的单个符号名"},
                                        {10, "src/none.cpp::f", "stale", "源码文件已不存在"},
                                    }));
  // One definition, two, none; a file of no known language.
  write_file(root() / "src" / "c.cpp", "int x;\n\nvoid twice(int) {}\nvoid twice(double) {}\nstruct Shape {};\n");
  write_file(root() / "src" / "c.txt", "void run() {}\n");
  write_file(root() / "spans.md",
             "`src/c.cpp::Shape` `src/c.cpp::twice` `src/c.cpp::x` `src/c.cpp::名字` `src/c.txt::run`\n");
  EXPECT_EQ(findings("spans.md"), (std::vector<F>{{1, "src/c.cpp::Shape", "ok", "符号定义位于第 5 行"},
                                                  {1, "src/c.cpp::twice", "unconfirmed", "存在多个同名定义"},
                                                  {1, "src/c.cpp::x", "unconfirmed", "当前源码没有可确认的符号定义"},
                                                  {1, "src/c.cpp::名字", "unconfirmed", "当前源码没有可确认的符号定义"},
                                                  {1, "src/c.txt::run", "unconfirmed", "索引器无法解析此源码"}}));
}

TEST_F(MarkdownCheckTest, DocumentRefusalsAndLimits) {
  write_file(root() / "a.txt", "x");
  EXPECT_EQ(check_markdown_document(root(), "a.txt").error(), "请输入本项目 Markdown 文件");
  EXPECT_EQ(check_markdown_document(root(), "missing.md").error(), "请输入本项目 Markdown 文件");
  write_file(root() / "big.md", std::string(3 * 1024 * 1024, '#'));
  EXPECT_EQ(check_markdown_document(root(), "big.md").error(), "文件超过 2 MiB 检查上限");
  write_file(root() / "bad.md", "\xff\xfe");
  EXPECT_EQ(check_markdown_document(root(), "bad.md").error(), "stream did not contain valid UTF-8");
  EXPECT_FALSE(check_markdown_document(root(), "../x.md"));

  std::string many;
  for (int i = 0; i < 250; ++i) many += "`a.md` `b.md`\n";
  write_file(root() / "many.md", many + "`c.md`\n");
  auto r = check_markdown_document(root(), "many.md");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["checks"].size(), 500u);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["path"], "many.md");
}

// A checked file that a FIFO has taken the place of is refused at once,
// never waited on.
TEST_F(MarkdownCheckTest, AFifoIsRefusedWithoutWaiting) {
  const fs::path fifo = root() / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    ::_exit(read_text_limited(fifo) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Repeated titles take the first free suffix, also past titles that read
// like a suffixed slug.
TEST(HeadingSlugs, RepeatsTakeTheFirstFreeSuffix) {
  const struct {
    const char* doc;
    std::vector<std::string> slugs;
  } cases[] = {
      {"# a\n# a\n# a\n", {"a", "a-1", "a-2"}},
      {"# a\n# a-1\n# a\n# a\n", {"a", "a-1", "a-2", "a-3"}},
      {"# a\n# a\n# a-1\n# a-1\n", {"a", "a-1", "a-1-1", "a-1-2"}},
      {"# a-2\n# a\n# a\n# a\n# a\n", {"a-2", "a", "a-1", "a-3", "a-4"}},
      {"# B\n## b\n# b-1\n# b\n", {"b", "b-1", "b-1-1", "b-2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(heading_slugs(c.doc), c.slugs) << c.doc;
}

TEST(MarkdownPaths, Extensions) {
  for (const char* p : {"a.md", "A.MARKDOWN", "dir/x.Md"}) EXPECT_TRUE(is_markdown_path(p)) << p;
  for (const char* p : {".md", "a.mdx", "md", "..", "a.md.txt"}) EXPECT_FALSE(is_markdown_path(p)) << p;
}

}  // namespace
}  // namespace kovra::vault
