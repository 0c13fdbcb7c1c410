// The language table and symbol extraction, on the examples of their rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "index/parse.hpp"

namespace kovra::index::parse {
namespace {

// Lookup takes the bare extension, without its dot. A C++ header named .h is read with the C
// grammar, and tsx gets a grammar name apart from ts.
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
    // ASSERT ends the test here, so the next line never dereferences an empty result.
    ASSERT_TRUE(config) << ext;
    EXPECT_EQ(config->name, name) << ext;
  }
  // Matching is case sensitive: "h" is known but "H" is not. An empty extension, as a file without
  // a suffix gives, finds nothing either.
  for (const char* none : {"H", "Cpp", "TS", "kt", "vue", "md", "ps1", ""}) EXPECT_FALSE(language_for_extension(none)) << none;
}

// An empty query marks a kind of link that is not extracted for that language, so Ruby yields tags
// but neither imports nor parents.
TEST(LanguageTable, QueriesPerLanguage) {
  EXPECT_TRUE(language_for_extension("rb")->importQuery.empty());
  EXPECT_TRUE(language_for_extension("rb")->inheritQuery.empty());
  for (const char* ext : {"c", "h", "go"}) EXPECT_TRUE(language_for_extension(ext)->inheritQuery.empty()) << ext;
  EXPECT_EQ(language_for_extension("c")->importQuery, language_for_extension("cpp")->importQuery);
  EXPECT_EQ(language_for_extension("ts")->tagsQuery, typescript_tags_query());
  EXPECT_EQ(language_for_extension("tsx")->tagsQuery, typescript_tags_query());
  EXPECT_TRUE(typescript_tags_query().ends_with("(enum_declaration name: (identifier) @name) @definition.enum"));
  // Each lookup must hand out an independent config. Tests further down edit the queries of a
  // looked-up config, which would leak into other lookups if the table itself were returned.
  auto a = language_for_extension("js");
  a->tagsQuery += "changed";
  EXPECT_FALSE(language_for_extension("js")->tagsQuery.ends_with("changed"));
}

TEST(SignatureHelpers, Examples) {
  // The head ends just before the opening brace and keeps the blank in front of it. Stored
  // signatures have no such blank, as the "fn three()" expectation in LinesAndSignatures shows.
  EXPECT_EQ(signature_head("pub fn run(a: u32) -> Result<(), String> {\n  Ok(())\n}", "rust"),
            "pub fn run(a: u32) -> Result<(), String> ");
  EXPECT_EQ(signature_head("def area(w, h):\n    return w * h", "python"), "def area(w, h):");
  // For Python the head ends after the first colon, wherever it stands, and a brace does not stop
  // it. Here the colon inside the dict cuts the text after "{1:".
  EXPECT_EQ(signature_head("x = {1: 2}", "python"), "x = {1:");
  EXPECT_EQ(signature_head("struct Point { int x; }", "cpp"), "struct Point ");
  // With neither brace nor line break the whole text is the head. In the next case the line break
  // ends it, and the carriage return goes too.
  EXPECT_EQ(signature_head("add(int a, int b)", "c"), "add(int a, int b)");
  EXPECT_EQ(signature_head("first\r\nsecond", "c"), "first");
  EXPECT_EQ(signature_head("", "c"), "");
  // Type arguments and qualifiers are both removed, with "." or "::" as separator. When nothing
  // stands before the bracket, as in "<T>", the name is empty.
  EXPECT_EQ(simple_type_name("ns.Base<T>"), "Base");
  EXPECT_EQ(simple_type_name("std::fmt::Display"), "Display");
  EXPECT_EQ(simple_type_name("<T>"), "");
  EXPECT_EQ(truncate_utf8("abc", 3), "abc");
  // The limit counts bytes. The text has 2 + 3 = 5 bytes, and a limit of 4 falls inside the last
  // character, so the cut moves back to 2.
  EXPECT_EQ(truncate_utf8("ab\xE4\xB8\xAD", 4), "ab");  // never splits a character
  EXPECT_EQ(truncate_utf8("\xE4\xB8\xAD", 2), "");
}

// A definition tag reduced to what the tests compare. Lines count from 1 and the end line is
// inclusive; the defaulted equality lets whole lists be compared at once.
struct Def {
  std::string name, kind, signature;
  std::uint32_t start, end;
  bool operator==(const Def&) const = default;
};

// Keeps the order of the tags and leaves references out, so an expected list also fixes the order
// of definitions.
std::vector<Def> defs(const ParseResult& r) {
  std::vector<Def> out;
  for (const auto& t : r.tags)
    if (t.is_def) out.push_back({t.name, t.kind, t.signature, t.start_line, t.end_line});
  return out;
}

// Each test gets a fresh cache, while the parses within one test share it, also across languages.
class Extraction : public ::testing::Test {
 protected:
  ParserCache cache;
  ParseResult parse(std::string_view ext, std::string_view src) {
    auto r = parse_source(cache, ext, src);
    // ASSERT cannot be used in a function that returns a value. A failed parse is therefore
    // recorded here, and the test goes on with an empty result instead of dereferencing nothing.
    EXPECT_TRUE(r);
    return r ? *r : ParseResult{};
  }
};

TEST_F(Extraction, UnsupportedAndRuby) {
  // An unsupported extension gives no result at all, which callers can tell from a supported file
  // with no symbols.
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
  // Each round adds 6 bytes, 3 of them for the first character, so the loop stops at 504. With
  // "def f(" and "z):" the head has 513 bytes, well over the limit of 400.
  std::string params;
  while (params.size() < 500) params += "中a, ";
  auto r = parse("py", "def f(" + params + "z):\n    pass\n");
  // ASSERT guards the indexing below. One tag also means that the many parameters are not reported
  // as symbols.
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_LE(r.tags[0].signature.size(), 400u);
  // A UTF-8 character has at most four bytes, so backing off to a boundary costs at most three:
  // 400 - 3 = 397.
  EXPECT_GE(r.tags[0].signature.size(), 397u);
  EXPECT_TRUE(r.tags[0].signature.starts_with("def f(中a, "));
}

TEST_F(Extraction, ReferencesCarryTheirLine) {
  // A reference has no head of its own, so its signature is the source line with the indentation
  // and trailing blanks removed.
  auto r = parse("py", "def f():\n    helper(1)   \n");
  std::vector<std::pair<std::string, std::string>> refs;
  for (const auto& t : r.tags)
    if (!t.is_def) refs.emplace_back(t.name, t.signature);
  EXPECT_EQ(refs, (std::vector<std::pair<std::string, std::string>>{{"helper", "helper(1)"}}));
}

TEST_F(Extraction, ImportsAreDistinctAndUnquoted) {
  // A grouped import gives one entry per path, in source order.
  EXPECT_EQ(parse("go", "package p\nimport (\n\t\"a\"\n\t\"b/c\"\n\t\"d\"\n)\n").imports,
            (std::vector<std::string>{"a", "b/c", "d"}));
  // The second import of './util' adds nothing, and a re-export counts as an import.
  EXPECT_EQ(parse("ts", "import a from './util';\nimport b from './util';\nexport * from \"x\";\n").imports,
            (std::vector<std::string>{"./util", "x"}));
  // Angle brackets stay while quotes go, which keeps the two forms of include apart in the stored
  // text.
  EXPECT_EQ(parse("c", "#include <stdio.h>\n#include \"u.h\"\n").imports, (std::vector<std::string>{"<stdio.h>", "u.h"}));
  // Only the qualified name is taken; a using directive with a single identifier yields no import.
  EXPECT_EQ(parse("cs", "using System;\nusing System.Text;\n").imports, (std::vector<std::string>{"System.Text"}));
}

TEST_F(Extraction, InheritancePairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const auto pairs = [](const ParseResult& r) {
    Pairs out;
    for (const auto& p : r.inherits) out.emplace_back(p.child, p.parent);
    return out;
  };
  // Superclass and interfaces end up in one list, one pair per parent, with type arguments
  // dropped: B<T> becomes B.
  EXPECT_EQ(pairs(parse("ts", "class A extends B<T> implements I {}\n")), (Pairs{{"A", "B"}, {"A", "I"}}));
  // The implementing type is the child and the trait the parent, although the trait comes first in
  // the source.
  EXPECT_EQ(pairs(parse("rs", "impl Display for Point {}\n")), (Pairs{{"Point", "Display"}}));
  EXPECT_EQ(pairs(parse("java", "interface S extends N, Z {}\n")), (Pairs{{"S", "N"}, {"S", "Z"}}));
}

TEST_F(Extraction, InvalidUtf8DropsOnlyThatName) {
  // The bytes ff and fe never occur in valid UTF-8, so this name cannot be decoded. The definition
  // after it must still come through.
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
    // Some literals in the table are split because a hex escape takes in every hex digit that
    // follows: "\xb1" directly before "and" would swallow the "a".
    std::string source;
    // Names are kept byte for byte: "e" plus a combining accent is not merged into one character.
    // A lone e9 byte removes the whole name, so "caf" must not show up here.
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
    // The loop may run over a member of the temporary because parse returns by value and direct
    // member access extends its life. An accessor returning a reference would not do so before
    // C++23.
    for (const auto& t : parse(c.ext, c.source).tags)
      if (t.is_def) names.push_back(t.name);
    EXPECT_EQ(names, c.names);
  }
}

// The tags, imports and inheritance pairs of one walk over the joined queries
// against one walk per query, in the same order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Both kinds of link in one comparable value. Equality of the vectors includes order and
// duplicates.
struct Links {
  std::vector<std::string> imports;
  Pairs inherits;
  bool operator==(const Links&) const = default;
};

using TagRow = std::tuple<std::string, std::string, std::string, std::uint32_t, std::uint32_t, bool>;

// Unlike defs, this keeps references and the is_def flag, so the two passes are compared on every
// tag.
std::vector<TagRow> tag_rows(const ParseResult& r) {
  std::vector<TagRow> out;
  for (const auto& t : r.tags) out.emplace_back(t.name, t.kind, t.signature, t.start_line, t.end_line, t.is_def);
  return out;
}

Links links(const ParseResult& r) {
  Links out{r.imports, {}};
  for (const auto& p : r.inherits) out.inherits.emplace_back(p.child, p.parent);
  return out;
}

// Readable text for failure messages, since the struct has no printer of its own. A pair is
// written child<parent, as in "A<B".
std::string show(const Links& l) {
  std::string out = "imports:";
  for (const auto& i : l.imports) out += " " + i;
  out += "\ninherits:";
  for (const auto& [c, p] : l.inherits) out += " " + c + "<" + p;
  return out;
}

// Runs each source through both caches, which differ only in their query mode. The separate pass
// serves as the yardstick for the combined one.
class OneQueryPass : public ::testing::Test {
 protected:
  ParserCache combined{QueryPasses::combined};
  ParserCache separate{QueryPasses::separate};

  // Both passes' links; they must agree, and so must their tags.
  template <class Language>
  Links both(const Language& language, std::string_view source) {
    // The language is either an extension or a whole config, which lets tests pass in queries of
    // their own.
    auto a = parse_source(combined, language, source);
    auto b = parse_source(separate, language, source);
    EXPECT_TRUE(a && b);
    // After a failed parse there is nothing to compare. The empty links returned still fail a
    // caller that expects some.
    if (!a || !b) return {};
    EXPECT_EQ(links(*a), links(*b)) << show(links(*a)) << "\nseparate:\n" << show(links(*b));
    EXPECT_EQ(tag_rows(*a), tag_rows(*b));
    return links(*a);
  }
};

TEST_F(OneQueryPass, EveryFixtureFileAgrees) {
  namespace fs = std::filesystem;
  // These totals keep the test from passing on nothing: an empty directory, or fixtures without
  // links, would otherwise agree trivially.
  std::size_t files = 0, imports = 0, inherits = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(KOVRA_TEST_FIXTURES) / "fixtures" / "polyglot")) {
    // The path's extension includes the dot, which the language table does not accept, so it is
    // removed first.
    std::string ext = e.path().extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!e.is_regular_file() || !language_for_extension(ext)) continue;
    SCOPED_TRACE(e.path().string());
    std::stringstream text;
    // Binary mode hands the parser the exact bytes, with CR LF untouched. An empty file inserts
    // nothing, and the text is then simply empty.
    text << std::ifstream(e.path(), std::ios::binary).rdbuf();
    const Links l = both(ext, text.str());
    ++files;
    imports += l.imports.size();
    inherits += l.inherits.size();
  }
  EXPECT_GT(files, 0u);
  EXPECT_GT(imports, 0u);
  EXPECT_GT(inherits, 0u);
}

// Imports before, between and after classes, duplicates, nested classes with
// several parents, and import statements the grammar cannot parse.
TEST_F(OneQueryPass, TrickyInputsGiveTheSameLinksInOrder) {
  struct Case {
    const char* ext;
    std::string source;
    Links expected;
  };
  // Sixty imports over 45 names: rounds 45 to 59 repeat m0 to m14 and must add nothing. A class
  // follows every tenth import, at 0, 10 and so on to 50, giving six pairs.
  std::string many_ts;
  std::vector<std::string> many_imports;
  for (int i = 0; i < 60; ++i) {
    many_ts += "import m" + std::to_string(i % 45) + " from './m" + std::to_string(i % 45) + "';\n";
    if (i % 10 == 0) many_ts += "class C" + std::to_string(i) + " extends B" + std::to_string(i) + " {}\n";
    if (i < 45) many_imports.push_back("./m" + std::to_string(i));
  }
  // Imports and pairs are ordered separately, each by position in the source. In the Python row
  // the nested D(E, F) follows the pairs of A, and the repeated "import os" leaves "os" in its
  // first place.
  const Case cases[] = {
      {"ts", many_ts, {many_imports, {{"C0", "B0"}, {"C10", "B10"}, {"C20", "B20"}, {"C30", "B30"}, {"C40", "B40"}, {"C50", "B50"}}}},
      {"ts",
       "class A extends B implements I, J {}\nimport x from './x';\ninterface K extends L, M {}\n"
       "export { y } from './y';\nimport z from './x';\nclass N extends ns.O<T> {}\n",
       {{"./x", "./y"}, {{"A", "B"}, {"A", "I"}, {"A", "J"}, {"K", "L"}, {"K", "M"}, {"N", "O"}}}},
      {"py",
       "import os\nclass A(B, C):\n    import sys\n    class D(E, F):\n        pass\nfrom . import g\nimport os\n"
       "from pkg.mod import h\nclass G(H): pass\n",
       {{"os", "sys", ".", "pkg.mod"}, {{"A", "B"}, {"A", "C"}, {"D", "E"}, {"D", "F"}, {"G", "H"}}}},
      {"cpp",
       "#include <a.h>\nstruct A : B, C {\n  struct D : public E, private F {};\n};\n#include \"b.h\"\n#include <a.h>\n"
       "class G : H {};\n",
       {{"<a.h>", "b.h"}, {{"A", "B"}, {"A", "C"}, {"D", "E"}, {"D", "F"}, {"G", "H"}}}},
      {"java",
       "import a.B;\nclass A extends B implements I, J {\n  interface K extends L, M {}\n}\nimport c.D;\n",
       {{"a.B", "c.D"}, {{"A", "B"}, {"A", "I"}, {"A", "J"}, {"K", "L"}, {"K", "M"}}}},
      {"cs", "using A.B;\nclass C : D, E { class F : G {} }\nusing A.B;\nusing H.I;\n",
       {{"A.B", "H.I"}, {{"C", "D"}, {"C", "E"}, {"F", "G"}}}},
      {"php", "<?php\nuse A\\B;\nclass C extends D implements E, F {}\nuse G\\H;\n",
       {{"A\\B", "G\\H"}, {{"C", "D"}, {"C", "E"}, {"C", "F"}}}},
      {"rs", "use a::b;\nmod m {\n  use c::d;\n  impl Tr for S {}\n}\nimpl Display for S {}\nuse a::b;\n",
       {{"a::b", "c::d"}, {{"S", "Tr"}, {"S", "Display"}}}},
      {"js", "import a from 'a';\nclass A extends B {}\nexport * from 'c';\nclass D extends E {}\n",
       {{"a", "c"}, {{"A", "B"}, {"D", "E"}}}},
      // Broken import statements: the rest still comes through.
      {"ts", "import b from ;\nimport c from './c';\nclass A extends B {}\nimport { d from './d';\n",
       {{"./c"}, {{"A", "B"}}}},
      {"py", "from import x\nimport y\nclass A(B): pass\n", {{"x", "y"}, {{"A", "B"}}}},
      {"cpp", "#include\n#include <a.h>\nclass A : public B {};\n", {{"<a.h>"}, {{"A", "B"}}}},
      {"java", "import ;\nimport a.B;\nclass A extends B {}\n", {{"a.B"}, {{"A", "B"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // The call already checks that the passes agree; the fixed expectation catches the case where
    // both are wrong in the same way.
    const Links got = both(c.ext, c.source);
    EXPECT_EQ(got, c.expected) << show(got);
  }
}

// Per-pattern predicates in both halves, and a language whose one query does
// not compile or lacks a capture: the other kind still comes through.
TEST_F(OneQueryPass, PredicatesAndBrokenQueries) {
  auto config = *language_for_extension("cpp");
  // One source serves all the configs below. Unfiltered it gives three includes and the pairs
  // A<Skip, A<B and C<D.
  const std::string source =
      "#include <a.h>\n#include \"b.h\"\nclass A : Skip, B {};\nstruct C : D {};\n#include <c.h>\n";
  config.name = "cpp-with-predicates";
  // The predicate keeps only paths that start with an angle bracket, so "b.h" drops out.
  config.importQuery = "(preproc_include path: (_) @module (#match? @module \"^<\"))";
  // Each pattern has its own predicate. The first removes the parent Skip, the second rejects C
  // because its name is not "Nothing". If the second also applied to classes, A<B would vanish.
  config.inheritQuery =
      "(class_specifier name: (type_identifier) @child (base_class_clause (type_identifier) @parent)"
      " (#not-eq? @parent \"Skip\"))\n"
      "(struct_specifier name: (type_identifier) @child (base_class_clause (type_identifier) @parent)"
      " (#eq? @child \"Nothing\"))";
  EXPECT_EQ(both(config, source), (Links{{"<a.h>", "<c.h>"}, {{"A", "B"}}}));

  auto broken_inherits = *language_for_extension("cpp");
  broken_inherits.name = "cpp-broken-inherits";
  // The closing parenthesis is left out, so the query cannot compile. Pairs are then empty while
  // all three includes remain.
  broken_inherits.inheritQuery = "(class_specifier name: (type_identifier) @child";
  EXPECT_EQ(both(broken_inherits, source), (Links{{"<a.h>", "b.h", "<c.h>"}, {}}));

  auto no_parent = *language_for_extension("cpp");
  no_parent.name = "cpp-no-parent";
  // This query compiles and matches A, but without a parent capture no pair can be formed.
  no_parent.inheritQuery = "(class_specifier name: (type_identifier) @child)";
  EXPECT_EQ(both(no_parent, source), (Links{{"<a.h>", "b.h", "<c.h>"}, {}}));

  auto broken_imports = *language_for_extension("cpp");
  broken_imports.name = "cpp-broken-imports";
  // The grammar has no such node type, so the import query is rejected. The pairs are complete,
  // Skip included, since the stock inheritance query has no filter for it.
  broken_imports.importQuery = "(preproc_include path: (nothing_like_this) @module)";
  EXPECT_EQ(both(broken_imports, source), (Links{{}, {{"A", "Skip"}, {"A", "B"}, {"C", "D"}}}));

  auto bad_regex = *language_for_extension("cpp");
  bad_regex.name = "cpp-bad-regex";
  // The query syntax is valid, but the regular expression is a lone open parenthesis. Such a
  // pattern yields no imports at all rather than unfiltered ones.
  bad_regex.importQuery = "(preproc_include path: (_) @module (#match? @module \"(\"))";
  EXPECT_EQ(both(bad_regex, source), (Links{{}, {{"A", "Skip"}, {"A", "B"}, {"C", "D"}}}));
}

}  // namespace
}  // namespace kovra::index::parse
