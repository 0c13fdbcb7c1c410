// The language table and symbol extraction, on the examples of their rules.
#include <gtest/gtest.h>

#include "index/parse.hpp"

namespace kovra::index::parse {
namespace {

TEST(LanguageTable, ExtensionsAndNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"c", "c"},          {"h", "c"},          {"cc", "cpp"},       {"hh", "cpp"},         {"cpp", "cpp"},
      {"cxx", "cpp"},      {"hpp", "cpp"},      {"hxx", "cpp"},      {"cs", "csharp"},      {"go", "go"},
      {"java", "java"},    {"js", "javascript"}, {"mjs", "javascript"}, {"cjs", "javascript"}, {"jsx", "javascript"},
      {"php", "php"},      {"phtml", "php"},    {"py", "python"},    {"pyi", "python"},     {"rb", "ruby"},
      {"rs", "rust"},      {"ts", "typescript"}, {"mts", "typescript"}, {"cts", "typescript"}, {"tsx", "tsx"},
  };
  for (const auto& [ext, name] : cases) {
    auto config = language_for_extension(ext);
    ASSERT_TRUE(config) << ext;
    EXPECT_EQ(config->name, name) << ext;
  }
  for (const char* none : {"H", "Cpp", "TS", "kt", "vue", "md", "ps1", ""}) EXPECT_FALSE(language_for_extension(none)) << none;
}

TEST(LanguageTable, QueriesPerLanguage) {
  EXPECT_TRUE(language_for_extension("rb")->importQuery.empty());
  EXPECT_TRUE(language_for_extension("rb")->inheritQuery.empty());
  for (const char* ext : {"c", "h", "go"}) EXPECT_TRUE(language_for_extension(ext)->inheritQuery.empty()) << ext;
  EXPECT_EQ(language_for_extension("c")->importQuery, language_for_extension("cpp")->importQuery);
  EXPECT_EQ(language_for_extension("ts")->tagsQuery, typescript_tags_query());
  EXPECT_EQ(language_for_extension("tsx")->tagsQuery, typescript_tags_query());
  EXPECT_TRUE(typescript_tags_query().ends_with("(enum_declaration name: (identifier) @name) @definition.enum"));
  auto a = language_for_extension("js");
  a->tagsQuery += "changed";
  EXPECT_FALSE(language_for_extension("js")->tagsQuery.ends_with("changed"));
}

TEST(SignatureHelpers, Examples) {
  EXPECT_EQ(signature_head("pub fn run(a: u32) -> Result<(), String> {\n  Ok(())\n}", "rust"),
            "pub fn run(a: u32) -> Result<(), String> ");
  EXPECT_EQ(signature_head("def area(w, h):\n    return w * h", "python"), "def area(w, h):");
  EXPECT_EQ(signature_head("x = {1: 2}", "python"), "x = {1:");
  EXPECT_EQ(signature_head("struct Point { int x; }", "cpp"), "struct Point ");
  EXPECT_EQ(signature_head("add(int a, int b)", "c"), "add(int a, int b)");
  EXPECT_EQ(signature_head("first\r\nsecond", "c"), "first");
  EXPECT_EQ(signature_head("", "c"), "");
  EXPECT_EQ(simple_type_name("ns.Base<T>"), "Base");
  EXPECT_EQ(simple_type_name("std::fmt::Display"), "Display");
  EXPECT_EQ(simple_type_name("<T>"), "");
  EXPECT_EQ(truncate_utf8("abc", 3), "abc");
  EXPECT_EQ(truncate_utf8("ab\xE4\xB8\xAD", 4), "ab");  // never splits a character
  EXPECT_EQ(truncate_utf8("\xE4\xB8\xAD", 2), "");
}

struct Def {
  std::string name, kind, signature;
  std::uint32_t start, end;
  bool operator==(const Def&) const = default;
};

std::vector<Def> defs(const ParseResult& r) {
  std::vector<Def> out;
  for (const auto& t : r.tags)
    if (t.is_def) out.push_back({t.name, t.kind, t.signature, t.start_line, t.end_line});
  return out;
}

class Extraction : public ::testing::Test {
 protected:
  ParserCache cache;
  ParseResult parse(std::string_view ext, std::string_view src) {
    auto r = parse_source(cache, ext, src);
    EXPECT_TRUE(r);
    return r ? *r : ParseResult{};
  }
};

TEST_F(Extraction, UnsupportedAndRuby) {
  EXPECT_FALSE(parse_source(cache, "md", "# title\n"));
  auto rb = parse("rb", "require 'x'\nclass A < B\n  def m\n  end\nend\n");
  EXPECT_EQ(rb.lang, "ruby");
  EXPECT_FALSE(rb.tags.empty());
  EXPECT_TRUE(rb.imports.empty());
  EXPECT_TRUE(rb.inherits.empty());
}

TEST_F(Extraction, LinesAndSignatures) {
  const std::string rust = std::string(9, '\n') + "fn three() {\n    1\n}\n";
  EXPECT_EQ(defs(parse("rs", rust)), (std::vector<Def>{{"three", "function", "fn three()", 10, 12}}));
  EXPECT_EQ(defs(parse("py", "class Foo(Base):\n    pass\n")), (std::vector<Def>{{"Foo", "class", "class Foo(Base):", 1, 2}}));
  EXPECT_EQ(defs(parse("go", "package p\nfunc (s *Server) Start(ctx context.Context) error {\n}\n")),
            (std::vector<Def>{{"Start", "method", "func (s *Server) Start(ctx context.Context) error", 2, 3}}));
  // CR LF numbers lines like LF.
  EXPECT_EQ(defs(parse("py", "\r\n\r\ndef f():\r\n    pass\r\n")), (std::vector<Def>{{"f", "function", "def f():", 3, 4}}));
}

TEST_F(Extraction, LongHeadsAreCutOnACharacterBoundary) {
  std::string params;
  while (params.size() < 500) params += "中a, ";
  auto r = parse("py", "def f(" + params + "z):\n    pass\n");
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_LE(r.tags[0].signature.size(), 400u);
  EXPECT_GE(r.tags[0].signature.size(), 397u);
  EXPECT_TRUE(r.tags[0].signature.starts_with("def f(中a, "));
}

TEST_F(Extraction, ReferencesCarryTheirLine) {
  auto r = parse("py", "def f():\n    helper(1)   \n");
  std::vector<std::pair<std::string, std::string>> refs;
  for (const auto& t : r.tags)
    if (!t.is_def) refs.emplace_back(t.name, t.signature);
  EXPECT_EQ(refs, (std::vector<std::pair<std::string, std::string>>{{"helper", "helper(1)"}}));
}

TEST_F(Extraction, ImportsAreDistinctAndUnquoted) {
  EXPECT_EQ(parse("go", "package p\nimport (\n\t\"a\"\n\t\"b/c\"\n\t\"d\"\n)\n").imports,
            (std::vector<std::string>{"a", "b/c", "d"}));
  EXPECT_EQ(parse("ts", "import a from './util';\nimport b from './util';\nexport * from \"x\";\n").imports,
            (std::vector<std::string>{"./util", "x"}));
  EXPECT_EQ(parse("c", "#include <stdio.h>\n#include \"u.h\"\n").imports, (std::vector<std::string>{"<stdio.h>", "u.h"}));
  EXPECT_EQ(parse("cs", "using System;\nusing System.Text;\n").imports, (std::vector<std::string>{"System.Text"}));
}

TEST_F(Extraction, InheritancePairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto pairs = [](const ParseResult& r) {
    Pairs out;
    for (const auto& p : r.inherits) out.emplace_back(p.child, p.parent);
    return out;
  };
  EXPECT_EQ(pairs(parse("ts", "class A extends B<T> implements I {}\n")), (Pairs{{"A", "B"}, {"A", "I"}}));
  EXPECT_EQ(pairs(parse("rs", "impl Display for Point {}\n")), (Pairs{{"Point", "Display"}}));
  EXPECT_EQ(pairs(parse("java", "interface S extends N, Z {}\n")), (Pairs{{"S", "N"}, {"S", "Z"}}));
}

TEST_F(Extraction, InvalidUtf8DropsOnlyThatName) {
  auto r = parse("py", "def \xff\xfe():\n    pass\ndef ok():\n    pass\n");
  std::vector<std::string> names;
  for (const auto& t : r.tags)
    if (t.is_def) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ok"}));
}

// Names with letters beyond ASCII are stored whole, in every grammar; one that
// an undecodable byte (a Latin-1 file) cut short is not stored at all.
TEST_F(Extraction, NonAsciiNamesAreWholeOrDropped) {
  struct Case {
    const char* ext;
    std::string source;
    std::vector<std::string> names;
  } cases[] = {
      {"py", "def caf\xc3\xa9():\n    pass\nclass \xc3\x86r\xc3\xb8: pass\n", {"caf\xc3\xa9", "\xc3\x86r\xc3\xb8"}},
      {"py", "def cafe\xcc\x81():\n    pass\n", {"cafe\xcc\x81"}},
      {"js",
       "function \xc3\xb1"
       "and\xc3\xba() {}\n",
       {"\xc3\xb1"
        "and\xc3\xba"}},
      {"ts", "function caf\xc3\xa9(): void {}\n", {"caf\xc3\xa9"}},
      {"go", "package p\nfunc caf\xc3\xa9() {}\n", {"caf\xc3\xa9"}},
      {"rs", "fn caf\xc3\xa9() {}\n", {"caf\xc3\xa9"}},
      {"java", "class Caf\xc3\xa9 {}\n", {"Caf\xc3\xa9"}},
      {"cs", "class Caf\xc3\xa9 { void M\xc3\xa9thode() {} }\n", {"Caf\xc3\xa9", "M\xc3\xa9thode"}},
      {"py", "def caf\xe9():\n    pass\ndef ok():\n    pass\n", {"ok"}},
      {"js", "function caf\xe9() {}\nfunction ok() {}\n", {"ok"}},
      {"py", "def \xe9t\xe9():\n    pass\ndef ok():\n    pass\n", {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> names;
    for (const auto& t : parse(c.ext, c.source).tags)
      if (t.is_def) names.push_back(t.name);
    EXPECT_EQ(names, c.names);
  }
}

}  // namespace
}  // namespace kovra::index::parse
