// The language table and symbol extraction: one source file's definitions and
// references, imported modules and inheritance pairs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct TSLanguage;
struct TSParser;
struct TSQueryCursor;

namespace kovra::index {
// The grammars' shipped tags queries, by grammar ("c", "javascript", ...).
std::string_view shipped_tags(std::string_view grammar);
}  // namespace kovra::index

namespace kovra::index::tags {
class Configuration;
class PredicateQuery;
}  // namespace kovra::index::tags

namespace kovra::index::parse {

struct LanguageConfig {
  const TSLanguage* language = nullptr;
  std::string name;
  std::string tagsQuery;
  std::string importQuery;
  std::string inheritQuery;
};

// The entry for a lower-case extension without its dot; exact match.
std::optional<LanguageConfig> language_for_extension(std::string_view ext);

// JavaScript's and TypeScript's shipped queries and the two additions.
std::string typescript_tags_query();

struct SymbolTag {
  std::string name;
  std::string kind;
  std::string signature;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  bool is_def = false;
};

struct InheritPair {
  std::string child;
  std::string parent;
};

struct ParseResult {
  std::string lang;
  std::vector<SymbolTag> tags;
  std::vector<std::string> imports;
  std::vector<InheritPair> inherits;
};

// How the import and inheritance queries walk a tree: joined to the tags query
// in its cursor walk where they compile together, or one walk per query (the
// reference the joined walk must match).
enum class QueryPasses { combined, separate };

// Parsing state reused from file to file, by one thread at a time: a parser,
// a query cursor and the compiled queries of each language (a language whose
// tags query failed stays unusable for the cache's life).
class ParserCache {
 public:
  explicit ParserCache(QueryPasses passes = QueryPasses::combined);
  ~ParserCache();
  ParserCache(const ParserCache&) = delete;
  ParserCache& operator=(const ParserCache&) = delete;

  struct Compiled;

 private:
  friend std::optional<ParseResult> parse_source(ParserCache&, const LanguageConfig&, std::string_view);
  QueryPasses passes_;
  TSParser* parser_ = nullptr;
  TSQueryCursor* cursor_ = nullptr;
  std::map<std::string, std::unique_ptr<Compiled>> configs_;
};

// Nothing for an extension without a language, or whose tags query does not
// compile. The bytes need not be valid UTF-8.
std::optional<ParseResult> parse_source(ParserCache& cache, std::string_view ext, std::string_view source);
// The same with an explicit language entry; its queries are compiled once per
// cache under the entry's name.
std::optional<ParseResult> parse_source(ParserCache& cache, const LanguageConfig& config, std::string_view source);

// The 1-based start lines of the definitions named exactly `symbol`; nothing
// when `parse_source` gives nothing.
std::optional<std::vector<std::uint64_t>> definition_lines(ParserCache& cache, std::string_view ext,
                                                           std::string_view source, std::string_view symbol);

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string truncate_utf8(std::string_view text, std::size_t max);

// "ns.Base<T>" -> "Base", "std::fmt::Display" -> "Display", "<T>" -> "".
std::string simple_type_name(std::string_view text);

// The head of a definition's text from which its signature is made.
std::string signature_head(std::string_view text, std::string_view lang);

}  // namespace kovra::index::parse
