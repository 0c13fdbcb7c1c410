// The tags pass over a query: the text predicates, @ignore, one tag per name
// node, and the queries it refuses.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "index/tags.hpp"

extern "C" const TSLanguage* tree_sitter_javascript();

namespace kovra::index::tags {
namespace {

using Names = std::vector<std::pair<std::string, std::string>>;  // name, kind (with "def:" for definitions)

Names run(std::string_view query, std::string_view source) {
  auto config = Configuration::create(tree_sitter_javascript(), query);
  EXPECT_TRUE(config) << (config ? "" : config.error());
  if (!config) return {};
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_javascript());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  TSQueryCursor* cursor = ts_query_cursor_new();
  Names out;
  for (const Tag& t : (*config)->generate(cursor, ts_tree_root_node(tree), source))
    out.emplace_back(std::string(source.substr(t.name_start, t.name_end - t.name_start)),
                     (t.is_def ? "def:" : "") + (*config)->kinds()[t.kind]);
  ts_query_cursor_delete(cursor);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

constexpr std::string_view kSource = "foo(); bar(); abc(); x(); y();\n";

TEST(TagsPredicates, TextPredicatesFilterMatches) {
  const std::string call = "(call_expression function: (identifier) @name) @reference.call ";
  struct Case {
    std::string predicate;
    std::vector<std::string> names;
  } cases[] = {
      {"(#eq? @name \"foo\")", {"foo"}},
      {"(#not-eq? @name \"foo\")", {"bar", "abc", "x", "y"}},
      {"(#match? @name \"^a|r$\")", {"bar", "abc"}},
      {"(#not-match? @name \"^[a-c]\")", {"foo", "x", "y"}},
      {"(#any-of? @name \"x\" \"y\")", {"x", "y"}},
      {"(#not-any-of? @name \"x\" \"y\" \"foo\")", {"bar", "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.predicate);
    std::vector<std::string> names;
    for (const auto& [name, kind] : run("(" + call + c.predicate + ")", kSource)) {
      EXPECT_EQ(kind, "call");
      names.push_back(name);
    }
    EXPECT_EQ(names, c.names);
  }
}

TEST(TagsPredicates, IgnoreAndTheEarliestPatternWin) {
  EXPECT_EQ(run("((identifier) @ignore (#eq? @ignore \"bar\"))\n"
                "(call_expression function: (identifier) @name) @reference.call",
                "foo(); bar();\n"),
            (Names{{"foo", "call"}}));
  EXPECT_EQ(run("(function_declaration name: (identifier) @name) @definition.function\n"
                "(identifier) @name @reference.any",
                "function f() { g; }\n"),
            (Names{{"f", "def:function"}, {"g", "any"}}));
  // Properties and doc directives are taken, not evaluated.
  EXPECT_EQ(run("(((comment)* @doc . (function_declaration name: (identifier) @name) @definition.function)"
                " (#strip! @doc \"^//\\\\s*\") (#select-adjacent! @doc @definition.function) (#is-not? local))",
                "// d\nfunction f() {}\n"),
            (Names{{"f", "def:function"}}));
}

TEST(TagsPredicates, RefusedQueries) {
  for (const char* query : {"(identifier) @name @mystery",
                            "((identifier) @name @reference.call (#match? @name \"(\"))",
                            "(((comment) @doc . (identifier) @name @reference.call) (#strip! @doc \"[\"))",
                            "(no_such_node) @name"}) {
    EXPECT_FALSE(Configuration::create(tree_sitter_javascript(), query)) << query;
  }
}

}  // namespace
}  // namespace kovra::index::tags
