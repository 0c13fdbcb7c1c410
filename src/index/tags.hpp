// Tags over a syntax tree: the query conventions of tree-sitter's tags
// facility (@name, @definition.<kind>, @reference.<kind>, @doc, @ignore,
// @local.*), with the text predicates evaluated here (RE2 for regexes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct TSLanguage;
struct TSParser;
struct TSQuery;
struct TSQueryCursor;
struct TSQueryMatch;
struct TSNode;

namespace kovra::index::tags {

// One tag: the tagged node's byte range widened to cover the name, the name's
// range, and the trimmed text range of the name's line (at most 180 bytes).
struct Tag {
  std::uint32_t start = 0, end = 0;
  std::uint32_t name_start = 0, name_end = 0;
  std::uint32_t line_start = 0, line_end = 0;
  std::uint32_t kind = 0;  // index into Configuration::kinds()
  bool is_def = false;
};

class Configuration;

// A compiled query with its text predicates; usable by any query over the
// same grammar (imports and inheritance pairs too).
class PredicateQuery {
 public:
  static Result<std::unique_ptr<PredicateQuery>> compile(const TSLanguage* language, std::string_view source);
  ~PredicateQuery();
  PredicateQuery(const PredicateQuery&) = delete;
  PredicateQuery& operator=(const PredicateQuery&) = delete;

  TSQuery* query() const { return query_; }
  // The capture's index, or none when the query has no such capture.
  std::optional<std::uint32_t> capture_index(std::string_view name) const;
  std::string_view capture_name(std::uint32_t index) const;
  // True when the match passes its pattern's text predicates.
  bool satisfies(const TSQueryMatch& match, std::string_view source) const;

  struct Predicate;
  struct Pattern;

 private:
  friend class Configuration;
  PredicateQuery() = default;
  TSQuery* query_ = nullptr;
  std::vector<Pattern> patterns_;
};

class Configuration {
 public:
  // Fails on a query that does not compile, a capture name outside the
  // conventions, or a #strip! regex that does not compile. The `extra`
  // queries (any captures) join the tags query as one query, so that one
  // cursor walk serves them all; that fails when one of them does not
  // compile alone or their patterns do not stay apart.
  static Result<std::unique_ptr<Configuration>> create(const TSLanguage* language, std::string_view tags_query,
                                                       const std::vector<std::string_view>& extra = {});

  const TSLanguage* language() const { return language_; }
  const std::vector<std::string>& kinds() const { return kinds_; }
  // The joined query: capture indices of the extra queries' matches.
  const PredicateQuery& query() const { return *query_; }

  // The tags of a tree of `source`, in the facility's order; each extra
  // query's matches that pass their predicates go to `on_extra` with the
  // query's position in `extra`, in the order a walk of that query alone
  // gives them.
  using ExtraMatch = std::function<void(std::size_t, const TSQueryMatch&)>;
  std::vector<Tag> generate(TSQueryCursor* cursor, TSNode root, std::string_view source,
                            const ExtraMatch& on_extra = {}) const;

 private:
  struct CaptureRole {
    enum Kind { other, name, ignore, doc, tag } kind = other;
    std::uint32_t tag_kind = 0;
    bool is_def = false;
  };
  const TSLanguage* language_ = nullptr;
  std::unique_ptr<PredicateQuery> query_;
  std::vector<CaptureRole> roles_;
  std::vector<std::string> kinds_;
  std::vector<std::uint32_t> extra_starts_;  // the first pattern of each extra query
};

}  // namespace kovra::index::tags
