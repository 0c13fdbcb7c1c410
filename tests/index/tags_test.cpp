// The tags pass over a query: the text predicates, @ignore, one tag per name
// node, and the queries it refuses.
#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "index/tags.hpp"

// The grammar's entry point is a C function, so it is declared here with C linkage. The parser and
// the compiled query both have to be given this same language, because a query refers to node
// types by the numbers of the grammar it was compiled for.
extern "C" const TSLanguage* tree_sitter_javascript();

namespace kovra::index::tags {
namespace {

using Names = std::vector<std::pair<std::string, std::string>>;  // name, kind (with "def:" for definitions)

// A query that does not compile is recorded as a failure and gives an empty list, so the caller's
// comparison still runs and nothing is read from the missing configuration.
Names run(std::string_view query, std::string_view source) {
  auto config = Configuration::create(tree_sitter_javascript(), query);
  EXPECT_TRUE(config) << (config ? "" : config.error());
  if (!config) return {};
  // Parser, tree and cursor are plain C handles with no owner, freed by hand at the end. The tree
  // has to live until the tags are generated, since its nodes point into it.
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_javascript());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  TSQueryCursor* cursor = ts_query_cursor_new();
  Names out;
  // A tag carries byte offsets into the source and an index into the configuration's kinds, so
  // both are needed to turn it back into text.
  for (const Tag& t : (*config)->generate(cursor, ts_tree_root_node(tree), source))
    out.emplace_back(std::string(source.substr(t.name_start, t.name_end - t.name_start)),
                     (t.is_def ? "def:" : "") + (*config)->kinds()[t.kind]);
  ts_query_cursor_delete(cursor);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  return out;
}

// The names are picked so that each predicate below keeps some and drops others.
constexpr std::string_view kSource = "foo(); bar(); abc(); x(); y();\n";

TEST(TagsPredicates, TextPredicatesFilterMatches) {
  const std::string call = "(call_expression function: (identifier) @name) @reference.call ";
  // In the first regular expression the alternation binds loosest: "^a|r$" takes "abc" for its
  // first letter and "bar" for its last. The negated "^[a-c]" drops those same two and leaves
  // "foo", "x" and "y".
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
    // The outer parentheses group the predicate with the call pattern; it filters only the pattern
    // it is grouped with.
    for (const auto& [name, kind] : run("(" + call + c.predicate + ")", kSource)) {
      EXPECT_EQ(kind, "call");
      names.push_back(name);
    }
    // The comparison is ordered, so the names must come in the order of the source as well.
    EXPECT_EQ(names, c.names);
  }
}

TEST(TagsPredicates, IgnoreAndTheEarliestPatternWin) {
  // The node "bar" fits both patterns. The ignoring one stands first and takes it, so its call
  // gives no tag, while "foo" fails the ignore predicate and stays a call.
  EXPECT_EQ(run("((identifier) @ignore (#eq? @ignore \"bar\"))\n"
                "(call_expression function: (identifier) @name) @reference.call",
                "foo(); bar();\n"),
            (Names{{"foo", "call"}}));
  // Here "f" fits both patterns and keeps the kind of the earlier one, the definition; "g" fits
  // only the second. Swapping the two patterns would change the answer for "f".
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

// In turn: a capture name that means nothing to the tags pass, a broken regular expression in a
// text predicate, a broken one in a doc directive, and a node type the grammar lacks. The third
// shows that a directive's expression is checked even though it has no effect on the tags.
TEST(TagsPredicates, RefusedQueries) {
  for (const char* query : {"(identifier) @name @mystery",
                            "((identifier) @name @reference.call (#match? @name \"(\"))",
                            "(((comment) @doc . (identifier) @name @reference.call) (#strip! @doc \"[\"))",
                            "(no_such_node) @name"}) {
    EXPECT_FALSE(Configuration::create(tree_sitter_javascript(), query)) << query;
  }
}

// Extra queries joined to the tags query: the same tags, and each extra
// query's matches (its own predicates applied) under its own number.
TEST(TagsPredicates, ExtraQueriesShareTheWalk) {
  const std::string tags_query =
      "(function_declaration name: (identifier) @name) @definition.function\n"
      "(call_expression function: (identifier) @name) @reference.call";
  // The second extra query holds two patterns. Both report under number 1, because the number
  // counts queries in this list and not patterns.
  const std::vector<std::string_view> extra = {
      "(import_statement source: (string) @module)",
      "(class_declaration name: (identifier) @child (class_heritage (identifier) @parent) (#not-eq? @parent \"Skip\"))\n"
      "(lexical_declaration (variable_declarator name: (identifier) @child))"};
  const std::string_view source =
      "import a from 'a';\nfunction f() { g(); }\nclass A extends B {}\nclass C extends Skip {}\n"
      "const k = 1;\nimport d from 'd';\n";
  auto joined = Configuration::create(tree_sitter_javascript(), tags_query, extra);
  ASSERT_TRUE(joined) << joined.error();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_javascript());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  TSQueryCursor* cursor = ts_query_cursor_new();
  std::vector<std::string> seen;
  Names names;
  // The callback receives the matches of the extra queries only; tags still come back through the
  // returned list. Capture indexes belong to the joined query, so the names are looked up there.
  for (const Tag& t : (*joined)->generate(cursor, ts_tree_root_node(tree), source, [&](std::size_t part, const TSQueryMatch& m) {
         std::string text = std::to_string(part) + ":";
         for (std::uint16_t i = 0; i < m.capture_count; ++i) {
           const TSNode n = m.captures[i].node;
           text += " " + std::string((*joined)->query().capture_name(m.captures[i].index)) + "=" +
                   std::string(source.substr(ts_node_start_byte(n), ts_node_end_byte(n) - ts_node_start_byte(n)));
         }
         seen.push_back(text);
       }))
    names.emplace_back(std::string(source.substr(t.name_start, t.name_end - t.name_start)),
                       (t.is_def ? "def:" : "") + (*joined)->kinds()[t.kind]);
  ts_query_cursor_delete(cursor);
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  // Joining must leave the tags as they are when the tags query runs alone.
  EXPECT_EQ(names, run(tags_query, source));
  // The string node includes its quotes, hence 'a' with them. Class C is missing because its
  // parent "Skip" fails the predicate.
  EXPECT_EQ(seen, (std::vector<std::string>{"0: module='a'", "1: child=A parent=B", "1: child=k", "0: module='d'"}));

  // An unclosed pattern, an unknown node, a query without a pattern, and a good query followed by
  // a bad one: a single bad member refuses the whole configuration.
  for (const std::vector<std::string_view>& bad : std::vector<std::vector<std::string_view>>{
           {"(import_statement source: (string) @module"}, {"(no_such_node) @x"}, {"; only a comment"},
           {"(import_statement) @m", "((identifier) @x (#match? @x \"(\"))"}}) {
    EXPECT_FALSE(Configuration::create(tree_sitter_javascript(), tags_query, bad)) << bad.back();
  }
}

}  // namespace
}  // namespace kovra::index::tags
