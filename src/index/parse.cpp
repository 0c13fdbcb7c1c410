/*
 * Turns source text into symbol tags, import names and child/parent type pairs by running
 * tree-sitter queries over its syntax tree. The file extension selects a grammar with its query
 * texts, which are compiled once per language and kept in a ParserCache beside the parser and the
 * query cursor. parse_source then gathers all three kinds of result in one walk where the queries
 * compile together, and otherwise walks the import and inheritance queries on their own. Parser
 * and cursor are reused from call to call, so a cache can serve only one call at a time.
 */
#include "index/parse.hpp"

#include <tree_sitter/api.h>

#include <algorithm>

#include "core/text.hpp"
#include "index/tags.hpp"

extern "C" {
// Each grammar is a C library exporting one such function; the names must match the linked symbols
// exactly.
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace kovra::index::parse {

namespace {

// Records `const f = () => 1` as a function named f: the name sits on the variable, as the arrow
// function itself has none.
constexpr std::string_view kAdditionA =
    "(variable_declarator\n  name: (identifier) @name\n  value: [(arrow_function) (function_expression)]) "
    "@definition.function";

// Used for TypeScript and TSX only. A query naming a node type that its grammar lacks does not
// compile, so these patterns cannot be added to the JavaScript query.
constexpr std::string_view kAdditionB =
    "(type_alias_declaration name: (type_identifier) @name) @definition.type\n"
    "(enum_declaration name: (identifier) @name) @definition.enum";

constexpr std::string_view kCsharpTags =
    "(class_declaration name: (identifier) @name) @definition.class\n"
    "(struct_declaration name: (identifier) @name) @definition.struct\n"
    "(interface_declaration name: (identifier) @name) @definition.interface\n"
    "(enum_declaration name: (identifier) @name) @definition.enum\n"
    "(method_declaration name: (identifier) @name) @definition.method\n"
    "(constructor_declaration name: (identifier) @name) @definition.method\n"
    "(property_declaration name: (identifier) @name) @definition.property\n"
    "(namespace_declaration name: (identifier) @name) @definition.module";

// The wildcard takes both forms of include. Quotes are stripped later but angle brackets are not,
// so `<map>` keeps them and `"a.h"` becomes a.h.
constexpr std::string_view kIncludeImports = "(preproc_include path: (_) @module)";
constexpr std::string_view kCsharpImports = "(using_directive (qualified_name) @module)";
constexpr std::string_view kJavaImports = "(import_declaration (scoped_identifier) @module)";
constexpr std::string_view kPhpImports = "(namespace_use_declaration (namespace_use_clause (qualified_name) @module))";
constexpr std::string_view kGoImports = "(import_spec path: (interpreted_string_literal) @module)";
// `import a.b as c` yields a.b, the module and not its alias, and `from . import x` yields the dot
// alone.
constexpr std::string_view kPythonImports =
    "(import_statement name: (dotted_name) @module)\n"
    "(import_statement name: (aliased_import name: (dotted_name) @module))\n"
    "(import_from_statement module_name: (dotted_name) @module)\n"
    "(import_from_statement module_name: (relative_import) @module)";
// `export ... from "./a"` depends on the other file just as an import does, so it counts as one.
constexpr std::string_view kScriptImports =
    "(import_statement source: (string) @module)\n"
    "(export_statement source: (string) @module)";
// Takes the whole argument as one text: `use a::{b, c}` gives the single entry `a::{b, c}`.
constexpr std::string_view kRustImports = "(use_declaration argument: (_) @module)";

// The inheritance queries must use exactly the capture names child and parent; compile_language
// drops a query that lacks either.
constexpr std::string_view kCppInherits =
    "(class_specifier name: (type_identifier) @child (base_class_clause (type_identifier) @parent))\n"
    "(struct_specifier name: (type_identifier) @child (base_class_clause (type_identifier) @parent))";
constexpr std::string_view kCsharpInherits =
    "(class_declaration name: (identifier) @child (base_list (identifier) @parent))\n"
    "(interface_declaration name: (identifier) @child (base_list (identifier) @parent))";
constexpr std::string_view kJavaInherits =
    "(class_declaration name: (identifier) @child superclass: (superclass (type_identifier) @parent))\n"
    "(class_declaration name: (identifier) @child interfaces: (super_interfaces (type_list (type_identifier) "
    "@parent)))\n"
    "(interface_declaration name: (identifier) @child (extends_interfaces (type_list (type_identifier) @parent)))";
constexpr std::string_view kPhpInherits =
    "(class_declaration name: (name) @child (base_clause (name) @parent))\n"
    "(class_declaration name: (name) @child (class_interface_clause (name) @parent))";
constexpr std::string_view kPythonInherits =
    "(class_definition name: (identifier) @child superclasses: (argument_list (identifier) @parent))";
constexpr std::string_view kJsInherits =
    "(class_declaration name: (identifier) @child (class_heritage (identifier) @parent))";
// The wildcard after `extends` also accepts a dotted name like `ns.Base`, which is later cut to
// Base. For `Base<T>` it matches the type arguments as well, but `<T>` is cut down to nothing and
// skipped as empty.
constexpr std::string_view kTsInherits =
    "(class_declaration name: (type_identifier) @child (class_heritage (extends_clause (_) @parent)))\n"
    "(class_declaration name: (type_identifier) @child (class_heritage (implements_clause (type_identifier) "
    "@parent)))\n"
    "(interface_declaration name: (type_identifier) @child (extends_type_clause (type_identifier) @parent))";
// In `impl Trait for Type` the type is the child and the trait its parent, although the trait is
// written first.
constexpr std::string_view kRustInherits = "(impl_item trait: (type_identifier) @parent type: (type_identifier) @child)";

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += '\n';
    out += p;
  }
  return out;
}

LanguageConfig make(const TSLanguage* lang, std::string_view name, std::string tags, std::string_view imports,
                    std::string_view inherits) {
  return {lang, std::string(name), std::move(tags), std::string(imports), std::string(inherits)};
}

bool is_one_of(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length, and the mask keeps its payload bits. For C3 A9, n is 2 and the
  // mask 0x1F, leaving 3; then (3 << 6) | 0x29 gives 0xE9.
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Runs of Unicode white space as one blank, none at either end.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool pending = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (core::is_unicode_space(next_code_point(s, i))) {
      // The blank is only noted here and written before the next visible character. Leading space
      // finds `out` empty and trailing space is never followed by one, so "  a \n b " becomes "a
      // b".
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string_view valid_or_empty(std::string_view bytes) { return core::is_valid_utf8(bytes) ? bytes : std::string_view(); }

std::string_view slice(std::string_view source, std::uint32_t start, std::uint32_t end) {
  // Both offsets are clamped into the source and end never falls below start, so substr cannot
  // throw.
  start = std::min<std::uint32_t>(start, source.size());
  end = std::clamp<std::uint32_t>(end, start, source.size());
  return source.substr(start, end - start);
}

// True when an undecodable byte cut the name [start, end) short: the grammar
// stops an identifier at such a byte ("caf" of Latin-1 "caf\xe9").
bool cut_by_invalid_bytes(std::string_view source, std::uint32_t start, std::uint32_t end) {
  const auto high = [&](std::size_t i) { return (static_cast<unsigned char>(source[i]) & 0x80) != 0; };
  if (end < source.size() && high(end)) {
    const auto lead = static_cast<unsigned char>(source[end]);
    // The byte after the name tells how long a character there should be. A lone E9 asks for three
    // bytes and fails the check, so the name was cut; a complete character such as a typographic
    // quote passes, and the name stands.
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (n == 1 || !core::is_valid_utf8(source.substr(end, n))) return true;
  }
  if (start > 0 && high(start - 1)) {
    // Steps back over continuation bytes to the lead byte, four bytes at most, the longest UTF-8
    // sequence.
    std::size_t lead = start - 1;
    while (lead > 0 && start - lead < 4 && (static_cast<unsigned char>(source[lead]) & 0xC0) == 0x80) --lead;
    if (!core::is_valid_utf8(source.substr(lead, start - lead))) return true;
  }
  return false;
}

std::string_view node_text(TSNode node, std::string_view source) {
  return slice(source, ts_node_start_byte(node), ts_node_end_byte(node));
}

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

}  // namespace

// Extensions are compared exactly, without a dot. No value means the language is not indexed,
// which update_path uses to skip a file before reading it. An empty query text means that nothing
// of that sort is collected for the language.
std::optional<LanguageConfig> language_for_extension(std::string_view ext) {
  if (is_one_of(ext, {"c", "h"})) return make(tree_sitter_c(), "c", std::string(shipped_tags("c")), kIncludeImports, "");
  if (is_one_of(ext, {"cc", "hh", "cpp", "cxx", "hpp", "hxx"}))
    return make(tree_sitter_cpp(), "cpp", std::string(shipped_tags("cpp")), kIncludeImports, kCppInherits);
  if (ext == "cs") return make(tree_sitter_c_sharp(), "csharp", std::string(kCsharpTags), kCsharpImports, kCsharpInherits);
  if (ext == "go") return make(tree_sitter_go(), "go", std::string(shipped_tags("go")), kGoImports, "");
  if (ext == "java") return make(tree_sitter_java(), "java", std::string(shipped_tags("java")), kJavaImports, kJavaInherits);
  if (is_one_of(ext, {"js", "mjs", "cjs", "jsx"}))
    return make(tree_sitter_javascript(), "javascript", join({shipped_tags("javascript"), kAdditionA}), kScriptImports,
                kJsInherits);
  if (is_one_of(ext, {"php", "phtml"}))
    return make(tree_sitter_php(), "php", std::string(shipped_tags("php")), kPhpImports, kPhpInherits);
  if (is_one_of(ext, {"py", "pyi"}))
    return make(tree_sitter_python(), "python", std::string(shipped_tags("python")), kPythonImports, kPythonInherits);
  if (ext == "rb") return make(tree_sitter_ruby(), "ruby", std::string(shipped_tags("ruby")), "", "");
  if (ext == "rs") return make(tree_sitter_rust(), "rust", std::string(shipped_tags("rust")), kRustImports, kRustInherits);
  if (is_one_of(ext, {"ts", "mts", "cts"}))
    return make(tree_sitter_typescript(), "typescript", typescript_tags_query(), kScriptImports, kTsInherits);
  // TSX has a grammar of its own and so a separate entry in the cache, though the query texts are
  // those of TypeScript.
  if (ext == "tsx") return make(tree_sitter_tsx(), "tsx", typescript_tags_query(), kScriptImports, kTsInherits);
  return std::nullopt;
}

std::string typescript_tags_query() {
  // The TypeScript grammar extends the JavaScript one, so the JavaScript patterns apply to it too.
  return join({shipped_tags("javascript"), shipped_tags("typescript"), kAdditionA, kAdditionB});
}

struct ParserCache::Compiled {
  std::unique_ptr<tags::Configuration> tags;  // null: the tags query did not compile
  // The import and inheritance queries: joined to the tags query where they
  // compile together (their positions among its extra queries), else walked
  // alone (null: none, or it did not compile).
  std::optional<std::size_t> import_part, inherit_part;
  std::unique_ptr<tags::PredicateQuery> imports;
  std::unique_ptr<tags::PredicateQuery> inherits;
  std::uint32_t child_capture = 0, parent_capture = 0;
};

namespace {

bool has_patterns(const std::unique_ptr<tags::PredicateQuery>& q) { return q && ts_query_pattern_count(q->query()) > 0; }

// Must hold before the capture indexes are dereferenced at the end of compile_language.
bool has_pair_captures(const tags::PredicateQuery& q) { return q.capture_index("child") && q.capture_index("parent"); }

// Compiles each extra query alone first, so that one that fails is left out and cannot spoil the
// joined query. Then it tries to join the rest to the tags query, and falls back to separate walks
// if that fails.
std::unique_ptr<ParserCache::Compiled> compile_language(const LanguageConfig& config, QueryPasses passes) {
  auto entry = std::make_unique<ParserCache::Compiled>();
  if (auto q = tags::PredicateQuery::compile(config.language, config.importQuery)) entry->imports = std::move(*q);
  if (!config.inheritQuery.empty()) {
    auto q = tags::PredicateQuery::compile(config.language, config.inheritQuery);
    if (q && has_pair_captures(**q)) entry->inherits = std::move(*q);
  }
  // A query without patterns matches nothing: no walk for it.
  if (!has_patterns(entry->imports)) entry->imports.reset();
  if (!has_patterns(entry->inherits)) entry->inherits.reset();

  if (passes == QueryPasses::combined && (entry->imports || entry->inherits)) {
    std::vector<std::string_view> extra;
    if (entry->imports) {
      // The position in `extra` is the part number the walk reports later. With no import query,
      // the inheritance query gets 0.
      entry->import_part = extra.size();
      extra.push_back(config.importQuery);
    }
    if (entry->inherits) {
      entry->inherit_part = extra.size();
      extra.push_back(config.inheritQuery);
    }
    auto joined = tags::Configuration::create(config.language, config.tagsQuery, extra);
    if (joined && (!entry->inherit_part || has_pair_captures((*joined)->query()))) {
      entry->tags = std::move(*joined);
      // Now part of the joined query; keeping the separate ones would collect every match twice.
      entry->imports.reset();
      entry->inherits.reset();
    } else {
      entry->import_part.reset();
      entry->inherit_part.reset();
    }
  }
  // Reached when nothing was joined: the tags query gets a last try by itself. If that fails too,
  // parse_source gives no result for the language.
  if (!entry->tags)
    if (auto c = tags::Configuration::create(config.language, config.tagsQuery)) entry->tags = std::move(*c);
  if (!entry->tags) return entry;
  // Capture numbers belong to one query, and joining can shift them, so they are read from the
  // query that will really run.
  if (const tags::PredicateQuery* q = entry->inherit_part ? &entry->tags->query() : entry->inherits.get()) {
    entry->child_capture = *q->capture_index("child");
    entry->parent_capture = *q->capture_index("parent");
  }
  return entry;
}

}  // namespace

ParserCache::ParserCache(QueryPasses passes)
    : passes_(passes), parser_(ts_parser_new()), cursor_(ts_query_cursor_new()) {}

ParserCache::~ParserCache() {
  configs_.clear();
  // Both are raw tree-sitter handles made in the constructor and owned by this object.
  ts_query_cursor_delete(cursor_);
  ts_parser_delete(parser_);
}

std::string truncate_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Reduces a written type to its bare name: `std::vector<int>` loses the arguments, then everything
// up to the last colon, and leaves vector. The arguments go first, or a dot or colon inside them
// would be taken for the last separator.
std::string simple_type_name(std::string_view text) {
  text = text.substr(0, text.find('<'));
  text = core::trim_unicode_space(text);
  if (auto cut = text.find_last_of(".:"); cut != std::string_view::npos) text = text.substr(cut + 1);
  return std::string(core::trim_unicode_space(text));
}

// Returns the declaration without its body: up to the opening brace, or for Python up to and
// including the colon. Brackets are counted so that the colon in `def f(a: int):` or a brace in a
// default value does not end it early.
std::string signature_head(std::string_view text, std::string_view lang) {
  const bool python = lang == "python";
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      --depth;
    } else if (depth <= 0 && python && c == ':') {
      return std::string(text.substr(0, i + 1));
    } else if (depth <= 0 && !python && c == '{') {
      return std::string(text.substr(0, i));
    }
  }
  // No body was found, as in a prototype or an alias: the first line stands for the whole.
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<ParseResult> parse_source(ParserCache& cache, std::string_view ext, std::string_view source) {
  auto config = language_for_extension(ext);
  if (!config) return std::nullopt;
  return parse_source(cache, *config, source);
}

// No result means that the tags query did not compile; a text that yields no tree gives an empty
// result carrying only the language.
std::optional<ParseResult> parse_source(ParserCache& cache, const LanguageConfig& config, std::string_view source) {
  // Keyed by language name, so ts and mts share one entry. A failed compile is kept too and is not
  // tried again.
  auto& entry = cache.configs_[config.name];
  if (!entry) entry = compile_language(config, cache.passes_);
  if (!entry->tags) return std::nullopt;

  ParseResult result;
  result.lang = config.name;
  std::unique_ptr<TSTree, TreeDeleter> tree;
  if (ts_parser_set_language(cache.parser_, config.language)) {
    // Without the reset, a parse that stopped early would be resumed on the new text.
    ts_parser_reset(cache.parser_);
    tree.reset(ts_parser_parse_string(cache.parser_, nullptr, source.data(), static_cast<std::uint32_t>(source.size())));
  }
  if (!tree) return result;
  const TSNode root = ts_tree_root_node(tree.get());

  const auto add_imports = [&](const TSQueryMatch& m) {
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      std::string_view text = node_text(m.captures[i].node, source);
      if (!core::is_valid_utf8(text)) continue;
      text = core::trim_unicode_space(text);
      while (!text.empty() && (text.front() == '"' || text.front() == '\'' || text.front() == '`')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == '"' || text.back() == '\'' || text.back() == '`')) text.remove_suffix(1);
      // A module named several times is listed once, where it first appears.
      if (text.empty() || std::find(result.imports.begin(), result.imports.end(), text) != result.imports.end())
        continue;
      result.imports.emplace_back(text);
    }
  };
  const auto add_inherits = [&](const TSQueryMatch& m) {
    std::optional<std::string> child;
    std::vector<std::string> parents;
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      const std::string_view text = node_text(m.captures[i].node, source);
      if (!core::is_valid_utf8(text)) continue;
      if (m.captures[i].index == entry->child_capture) child = simple_type_name(text);
      else if (m.captures[i].index == entry->parent_capture) parents.push_back(simple_type_name(text));
    }
    if (!child || child->empty()) return;
    // One match may bring several parents, and each makes a pair of its own with the child.
    for (auto& p : parents)
      if (!p.empty()) result.inherits.push_back({*child, std::move(p)});
  };

  // Tags, with lines from a table of line starts.
  std::vector<std::uint32_t> line_starts{0};
  for (std::uint32_t i = 0; i < source.size(); ++i)
    if (source[i] == '\n') line_starts.push_back(i + 1);
  const auto line_of = [&](std::uint32_t offset) {
    return static_cast<std::uint32_t>(std::upper_bound(line_starts.begin(), line_starts.end(), offset) -
                                      line_starts.begin());
  };
  const auto& kinds = entry->tags->kinds();
  // The imports and inheritance pairs joined to the tags query come in the
  // same walk.
  const auto on_extra = [&](std::size_t part, const TSQueryMatch& m) {
    // An unset import_part equals no part number, so the match then goes to the inheritance side.
    if (part == entry->import_part)
      add_imports(m);
    else
      add_inherits(m);
  };
  for (const auto& t : entry->tags->generate(cache.cursor_, root, source, on_extra)) {
    const std::string_view name = slice(source, t.name_start, t.name_end);
    if (name.empty() || !core::is_valid_utf8(name) || cut_by_invalid_bytes(source, t.name_start, t.name_end)) continue;
    SymbolTag tag;
    tag.name = std::string(name);
    tag.kind = kinds[t.kind];
    tag.is_def = t.is_def;
    tag.start_line = line_of(t.start);
    // The end is exclusive, so the last byte is looked up; a definition ending just after a
    // newline would otherwise reach into the next line.
    tag.end_line = t.end > t.start ? line_of(t.end - 1) : tag.start_line;
    if (t.is_def) {
      // One undecodable byte in the definition empties its signature, but the tag itself is kept.
      const std::string_view text = valid_or_empty(slice(source, t.start, t.end));
      tag.signature = truncate_utf8(collapse_space(signature_head(text, result.lang)), 400);
    } else {
      const std::string_view line = valid_or_empty(slice(source, t.line_start, t.line_end));
      tag.signature = truncate_utf8(core::trim_unicode_space(line), 200);
    }
    result.tags.push_back(std::move(tag));
  }

  // The queries that walk alone.
  const auto walk = [&](const tags::PredicateQuery& query, const auto& on_match) {
    TSQueryMatch m;
    ts_query_cursor_exec(cache.cursor_, query.query(), root);
    while (ts_query_cursor_next_match(cache.cursor_, &m))
      if (query.satisfies(m, source)) on_match(m);
  };
  if (entry->imports) walk(*entry->imports, add_imports);
  if (entry->inherits) walk(*entry->inherits, add_inherits);
  return result;
}

// Parses the whole text and keeps the starting lines of definitions with exactly this name. No
// value means the language cannot be parsed, while an empty list means the symbol is not defined
// there; overloads give one line each.
std::optional<std::vector<std::uint64_t>> definition_lines(ParserCache& cache, std::string_view ext,
                                                           std::string_view source, std::string_view symbol) {
  const std::optional<ParseResult> parsed = parse_source(cache, ext, source);
  if (!parsed) return std::nullopt;
  std::vector<std::uint64_t> lines;
  for (const SymbolTag& tag : parsed->tags)
    if (tag.is_def && tag.name == symbol) lines.push_back(tag.start_line);
  return lines;
}

}  // namespace kovra::index::parse
