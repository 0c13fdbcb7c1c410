/*
 * Compiles tree-sitter queries together with their text predicates and turns the matches over a
 * syntax tree into tags, one per name node still waiting in a short queue. A configuration joins
 * the tags query and the extra queries into one source, so a single cursor pass serves them
 * together. Compilation has to come first: it parses the predicates, records the pattern number
 * where each extra query starts and gives each capture a role. The tag pass then checks each
 * match's predicates, hands extra matches to the callback and sends the rest through the queue.
 * Byte offsets refer to the source passed in, which must be the text the tree was parsed from.
 */
#include "index/tags.hpp"

#include <re2/re2.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <fmt/format.h>

namespace kovra::index::tags {

namespace {

constexpr std::uint32_t kMaxLineLen = 180;

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Both offsets are clamped to the source, so a node reaching past its end yields a shorter or
// empty view. The view borrows from source and lives no longer than it.
std::string_view node_text(TSNode node, std::string_view source) {
  const std::uint32_t start = std::min<std::uint32_t>(ts_node_start_byte(node), source.size());
  const std::uint32_t end = std::clamp<std::uint32_t>(ts_node_end_byte(node), start, source.size());
  return source.substr(start, end - start);
}

// Length of the longest valid UTF-8 prefix.
std::size_t valid_utf8_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length. Zero marks a byte that cannot start a
    // character, such as a stray continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return i;
    // 0xC0 and 0xC1 could only start overlong two-byte forms of ASCII.
    if (n >= 2 && c < 0xC2) return i;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
    if (n == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xE0 a second byte below 0xA0 is an overlong form; after 0xED one from 0xA0 up
      // encodes a UTF-16 surrogate.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return i;
    } else if (n == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one from 0x90 up lies beyond
      // U+10FFFF.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90) || c > 0xF4) return i;
    }
    i += n;
  }
  return i;
}

// The name's line from its first non-blank byte, up to the line break, at
// most 180 bytes and never past invalid UTF-8, trailing blanks trimmed.
std::pair<std::uint32_t, std::uint32_t> line_range(std::string_view text, std::uint32_t start_byte,
                                                   std::uint32_t column) {
  // The column is a byte count, so subtracting it gives the line's start: byte 50 at column 4
  // gives 46. The min keeps the unsigned subtraction from wrapping.
  std::uint32_t begin = start_byte - std::min(column, start_byte);
  while (begin < text.size() && is_ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  const std::uint32_t max_len = std::min<std::uint32_t>(kMaxLineLen, text.size() - begin);
  const std::string_view after = text.substr(begin, max_len);
  std::uint32_t len = max_len;
  // Without a newline in the window, the cut at the length limit may split a character; the line
  // then ends before that character's lead byte.
  if (auto nl = after.find('\n'); nl != std::string_view::npos)
    len = nl;
  else if (auto valid = valid_utf8_prefix(after); valid < after.size())
    len = valid;
  // Trimming the end also drops the carriage return of a CRLF line, since the cut above stops only
  // at the newline.
  std::uint32_t end = begin + len;
  while (end > begin && is_ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  return {begin, end};
}

}  // namespace

// One parsed text predicate. The operator decides which operands count: text for eq_string, other
// for eq_capture, regex for match and values for any_of. positive is false for the not- forms,
// which turns round the test on each node.
struct PredicateQuery::Predicate {
  enum Op { eq_string, eq_capture, match, any_of } op = eq_string;
  bool positive = true;
  bool all = true;  // every node of the capture must pass (else any)
  std::uint32_t capture = 0, other = 0;
  std::string text;
  std::vector<std::string> values;
  std::shared_ptr<RE2> regex;
};

// The predicates of one query pattern, which must hold together for a match to count.
struct PredicateQuery::Pattern {
  std::vector<Predicate> predicates;
};

namespace {

using Steps = std::vector<TSQueryPredicateStep>;

// The view points into memory owned by the query, so whatever must outlive it has to be copied.
std::string_view step_string(TSQuery* q, const TSQueryPredicateStep& s) {
  std::uint32_t len = 0;
  const char* text = ts_query_string_value_for_id(q, s.value_id, &len);
  return {text, len};
}

// Reads one pattern's predicates; the operators that are not text
// predicates (#set!, #is?, #strip!, #select-adjacent!, ...) are left to the
// tags pass. A #strip! regex must compile.
Result<PredicateQuery::Pattern> read_pattern(TSQuery* q, std::uint32_t index) {
  PredicateQuery::Pattern pattern;
  std::uint32_t count = 0;
  // The steps of the pattern's predicates lie in one flat array, with a Done step closing each
  // predicate.
  const TSQueryPredicateStep* raw = ts_query_predicates_for_pattern(q, index, &count);
  std::size_t i = 0;
  while (i < count) {
    Steps steps;
    while (i < count && raw[i].type != TSQueryPredicateStepTypeDone) steps.push_back(raw[i++]);
    // Steps over the Done marker; without this the next round would collect no steps and never
    // advance.
    ++i;
    if (steps.empty() || steps[0].type != TSQueryPredicateStepTypeString) continue;
    std::string op(step_string(q, steps[0]));
    const auto arg_is = [&](std::size_t k, TSQueryPredicateStepType t) { return k < steps.size() && steps[k].type == t; };
    PredicateQuery::Predicate p;
    std::string_view base = op;
    // any- is taken off before not-, so any-not-eq? becomes eq? with all and positive both false.
    if (base.starts_with("any-")) {
      p.all = false;
      base.remove_prefix(4);
    }
    if (base.starts_with("not-")) {
      p.positive = false;
      base.remove_prefix(4);
    }
    if (op == "strip!") {
      if (arg_is(2, TSQueryPredicateStepTypeString)) {
        // The regex is compiled only to reject a bad one early; the predicate itself is not
        // stored, so it never filters a match.
        RE2 re(std::string(step_string(q, steps[2])), RE2::Quiet);
        if (!re.ok()) return fail(fmt::format("invalid #strip! regex: {}", re.error()));
      }
      continue;
    }
    if (base == "eq?") {
      // The three steps are the operator's name and its two arguments.
      if (steps.size() != 3 || !arg_is(1, TSQueryPredicateStepTypeCapture))
        return fail(fmt::format("#{} takes a capture and one more argument", op));
      p.capture = steps[1].value_id;
      if (steps[2].type == TSQueryPredicateStepTypeCapture) {
        p.op = PredicateQuery::Predicate::eq_capture;
        p.other = steps[2].value_id;
      } else {
        p.op = PredicateQuery::Predicate::eq_string;
        p.text = step_string(q, steps[2]);
      }
    } else if (base == "match?") {
      if (steps.size() != 3 || !arg_is(1, TSQueryPredicateStepTypeCapture) || !arg_is(2, TSQueryPredicateStepTypeString))
        return fail(fmt::format("#{} takes a capture and a regex", op));
      p.op = PredicateQuery::Predicate::match;
      p.capture = steps[1].value_id;
      p.regex = std::make_shared<RE2>(std::string(step_string(q, steps[2])), RE2::Quiet);
      if (!p.regex->ok()) return fail(fmt::format("invalid regex in #{}: {}", op, p.regex->error()));
    } else if (op == "any-of?" || op == "not-any-of?") {
      // Set again because the prefix handling above took the any- of any-of? for a quantifier and
      // cleared all. The branch tests op rather than base for the same reason.
      p.all = true;
      p.positive = op == "any-of?";
      if (steps.size() < 2 || !arg_is(1, TSQueryPredicateStepTypeCapture))
        return fail(fmt::format("#{} takes a capture and strings", op));
      p.op = PredicateQuery::Predicate::any_of;
      p.capture = steps[1].value_id;
      for (std::size_t k = 2; k < steps.size(); ++k) {
        if (steps[k].type != TSQueryPredicateStepTypeString) return fail(fmt::format("#{} takes strings", op));
        p.values.emplace_back(step_string(q, steps[k]));
      }
    } else {
      // An unknown operator is dropped without an error, so the match is judged as if it were
      // absent.
      continue;
    }
    pattern.predicates.push_back(std::move(p));
  }
  return pattern;
}

// Calls f for each node the match bound to the capture, in match order. A quantified capture can
// have several nodes, an optional one none.
template <class F>
void for_capture(const TSQueryMatch& m, std::uint32_t capture, F&& f) {
  for (std::uint16_t i = 0; i < m.capture_count; ++i)
    if (m.captures[i].index == capture) f(m.captures[i].node);
}

}  // namespace

Result<std::unique_ptr<PredicateQuery>> PredicateQuery::compile(const TSLanguage* language, std::string_view source) {
  std::uint32_t offset = 0;
  TSQueryError error = TSQueryErrorNone;
  TSQuery* q = ts_query_new(language, source.data(), static_cast<std::uint32_t>(source.size()), &offset, &error);
  if (!q) return fail(fmt::format("query error {} at byte {}", static_cast<int>(error), offset));
  std::unique_ptr<PredicateQuery> out(new PredicateQuery());
  // Ownership passes to out before the predicates are read, so an early return from the loop still
  // frees the query.
  out->query_ = q;
  // Patterns are stored in query order, so a match's pattern_index indexes this vector directly.
  for (std::uint32_t i = 0; i < ts_query_pattern_count(q); ++i) out->patterns_.push_back(KOVRA_TRY(read_pattern(q, i)));
  return out;
}

PredicateQuery::~PredicateQuery() {
  if (query_) ts_query_delete(query_);
}

// Linear search over the query's captures; nullopt when the query has no capture of that name.
std::optional<std::uint32_t> PredicateQuery::capture_index(std::string_view name) const {
  for (std::uint32_t i = 0; i < ts_query_capture_count(query_); ++i)
    if (capture_name(i) == name) return i;
  return std::nullopt;
}

std::string_view PredicateQuery::capture_name(std::uint32_t index) const {
  std::uint32_t len = 0;
  const char* name = ts_query_capture_name_for_id(query_, index, &len);
  return {name, len};
}

// Stops at the first predicate that fails; a pattern without predicates passes.
bool PredicateQuery::satisfies(const TSQueryMatch& m, std::string_view source) const {
  if (m.pattern_index >= patterns_.size()) return true;
  for (const auto& p : patterns_[m.pattern_index].predicates) {
    bool ok = true;
    switch (p.op) {
      case Predicate::eq_string:
      case Predicate::match: {
        // With no node for the capture these values stand: the plain form passes and the any- form
        // fails.
        bool any = false, all = true;
        for_capture(m, p.capture, [&](TSNode node) {
          const std::string_view text = node_text(node, source);
          // A regex may match anywhere in the node's text unless the pattern anchors itself.
          const bool hit = p.op == Predicate::eq_string
                               ? text == p.text
                               : RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p.regex);
          // A node passes when its result equals the wanted sign, so under not-eq? a differing
          // text is the pass.
          if (hit == p.positive)
            any = true;
          else
            all = false;
        });
        ok = p.all ? all : any;
        break;
      }
      case Predicate::eq_capture: {
        // The two captures are compared pairwise, first node with first node and so on.
        std::vector<std::string_view> a, b;
        for_capture(m, p.capture, [&](TSNode n) { a.push_back(node_text(n, source)); });
        for_capture(m, p.other, [&](TSNode n) { b.push_back(node_text(n, source)); });
        bool any = false, all = true;
        for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
          if ((a[i] == b[i]) == p.positive)
            any = true;
          else
            all = false;
        }
        // The plain form also needs equal node counts: two nodes against one fail even if the
        // first pair passes. The any- form needs one passing pair and ignores the surplus.
        ok = p.all ? all && a.size() == b.size() : any;
        break;
      }
      case Predicate::any_of: {
        for_capture(m, p.capture, [&](TSNode node) {
          const std::string_view text = node_text(node, source);
          const bool found = std::find(p.values.begin(), p.values.end(), text) != p.values.end();
          // One failing node rejects the match; a capture without nodes leaves ok true.
          if (found != p.positive) ok = false;
        });
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

// Builds the joined query and checks that joining changed no pattern boundaries before the
// captures get their roles. Any failure returns an error and no configuration.
Result<std::unique_ptr<Configuration>> Configuration::create(const TSLanguage* language, std::string_view tags_query,
                                                             const std::vector<std::string_view>& extra) {
  std::unique_ptr<Configuration> c(new Configuration());
  c->language_ = language;

  // The joined source, each extra query's byte range and its pattern count alone.
  std::string joined(tags_query);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  std::uint32_t extra_patterns = 0;
  for (std::string_view part : extra) {
    // Each extra query is compiled alone first, for its pattern count and so that its errors give
    // offsets within its own text. This copy is dropped at once.
    const std::uint32_t count = ts_query_pattern_count(KOVRA_TRY(PredicateQuery::compile(language, part))->query());
    if (count == 0) return fail("an extra query has no patterns");
    extra_patterns += count;
    // The newline ends a comment on the last line of the part before, which would otherwise
    // swallow the start of this one.
    joined += '\n';
    // Half-open range taken after the newline: behind a 100-byte tags query, a 20-byte extra query
    // gets 101 to 121.
    ranges.emplace_back(joined.size(), joined.size() + part.size());
    joined += part;
  }
  c->query_ = KOVRA_TRY(PredicateQuery::compile(language, joined));
  TSQuery* q = c->query_->query();
  const std::uint32_t patterns = ts_query_pattern_count(q);

  // Every pattern inside one part, each extra query's patterns all there.
  std::uint32_t tag_patterns = 0;
  while (tag_patterns < patterns && ts_query_start_byte_for_pattern(q, tag_patterns) < tags_query.size()) ++tag_patterns;
  if (patterns != tag_patterns + extra_patterns) return fail("the joined query's patterns differ from its parts'");
  std::size_t part = 0;
  for (std::uint32_t i = tag_patterns; i < patterns; ++i) {
    const std::uint32_t start = ts_query_start_byte_for_pattern(q, i);
    // The first pattern at or past a part's start opens that part. With 30 tags patterns and extra
    // queries of 2 and 3 patterns, extra_starts_ becomes 30, 32.
    while (part < ranges.size() && start >= ranges[part].first) {
      c->extra_starts_.push_back(i);
      ++part;
    }
    if (part == 0 || start >= ranges[part - 1].second) return fail("a pattern spans two parts of the joined query");
  }
  if (c->extra_starts_.size() != extra.size()) return fail("the joined query lost an extra query");

  // Roles of the tags patterns' captures; the extra queries' own are left alone.
  const std::uint32_t n = ts_query_capture_count(q);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Without extra queries every capture belongs to the tags query. Otherwise a capture counts
    // only if some tags pattern uses it, because captures of the same name share one index across
    // the joined query.
    bool tagging = extra.empty();
    for (std::uint32_t p = 0; p < tag_patterns && !tagging; ++p)
      tagging = ts_query_capture_quantifier_for_id(q, p, i) != TSQuantifierZero;
    const std::string_view name = c->query_->capture_name(i);
    CaptureRole role;
    // Names used only by extra queries skip the checks below, so they may be anything without
    // causing the invalid capture error.
    if (!tagging) {
      role.kind = CaptureRole::other;
    } else if (name == "name") {
      role.kind = CaptureRole::name;
    } else if (name == "ignore") {
      role.kind = CaptureRole::ignore;
    } else if (name == "doc") {
      role.kind = CaptureRole::doc;
    } else if (name == "local.scope" || name == "local.definition" || name == "local.reference" || name.empty()) {
      role.kind = CaptureRole::other;
    } else {
      std::string_view kind;
      if (name.starts_with("definition.")) {
        role.is_def = true;
        kind = name.substr(11);
      } else if (name.starts_with("reference.")) {
        kind = name.substr(10);
      } else {
        return fail(fmt::format("invalid capture @{}", name));
      }
      role.kind = CaptureRole::tag;
      auto it = std::find(c->kinds_.begin(), c->kinds_.end(), kind);
      // The index is taken before a new kind is appended, so it already equals that kind's future
      // position. definition.class and reference.class share one number and differ only in is_def.
      role.tag_kind = static_cast<std::uint32_t>(it - c->kinds_.begin());
      if (it == c->kinds_.end()) c->kinds_.emplace_back(kind);
    }
    // One role per capture in index order; generate looks roles up by capture index.
    c->roles_.push_back(role);
  }
  return c;
}

// Runs the joined query once over root. Tags wait in the queue until a later name shows they are
// finished, since another pattern may still match the same name node.
std::vector<Tag> Configuration::generate(TSQueryCursor* cursor, TSNode root, std::string_view source,
                                         const ExtraMatch& on_extra) const {
  // With no extra queries the limit lies above any pattern index, so each match is treated as a
  // tag.
  const std::uint32_t tag_patterns = extra_starts_.empty() ? UINT32_MAX : extra_starts_.front();
  ts_query_cursor_exec(cursor, query_->query(), root);

  struct Queued {
    Tag tag;
    bool ignored = false;
    std::uint16_t pattern = 0;
  };
  std::vector<Queued> queue;  // sorted by (name end, name start)
  std::vector<Tag> out;
  const auto emit_front = [&] {
    // Copied before the erase, which would invalidate a reference to the front.
    Queued q = queue.front();
    queue.erase(queue.begin());
    if (!q.ignored) out.push_back(q.tag);
  };

  TSQueryMatch m;
  while (true) {
    // The front is released once the last queued name starts after the front's name ends: 10 to 13
    // goes out when 20 to 25 is queued. This runs before the next match is fetched, which keeps
    // the queue short.
    if (queue.size() > 1 && queue.front().tag.name_end < queue.back().tag.name_start) {
      emit_front();
      continue;
    }
    if (!ts_query_cursor_next_match(cursor, &m)) break;
    if (!query_->satisfies(m, source)) continue;
    // The cursor keeps its states in order of start depth and pattern index,
    // so the extra patterns, numbered after the tags', leave each query's
    // match order as it is alone.
    if (m.pattern_index >= tag_patterns) {
      // upper_bound finds the first extra query starting after this pattern, and the one before it
      // is the owner. With starts 30 and 32, pattern 31 gives 0 and pattern 33 gives 1.
      const auto part = std::upper_bound(extra_starts_.begin(), extra_starts_.end(), m.pattern_index);
      if (on_extra) on_extra(static_cast<std::size_t>(part - extra_starts_.begin()) - 1, m);
      continue;
    }
    std::optional<TSNode> name_node, tag_node;
    bool ignored = false;
    const CaptureRole* tag_role = nullptr;
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      const auto& cap = m.captures[i];
      const CaptureRole& role = roles_[cap.index];
      if (role.kind == CaptureRole::ignore) {
        ignored = true;
        // An ignore capture stands in for the name, so the match still gets a queue key.
        name_node = cap.node;
      }
      if (role.kind == CaptureRole::name) name_node = cap.node;
      if (role.kind == CaptureRole::tag) {
        tag_node = cap.node;
        tag_role = &role;
      }
    }
    if (!name_node) continue;
    Queued q;
    q.pattern = m.pattern_index;
    q.tag.name_start = ts_node_start_byte(*name_node);
    q.tag.name_end = ts_node_end_byte(*name_node);
    if (tag_node) {
      // A name containing a syntax error gives no tag.
      if (ts_node_has_error(*name_node)) continue;
      // The tag's range is widened where needed so that it always contains the name.
      q.tag.start = std::min(ts_node_start_byte(*tag_node), q.tag.name_start);
      q.tag.end = std::max(ts_node_end_byte(*tag_node), q.tag.name_end);
      // The line shown is the one holding the name, which may differ from the line where the
      // tagged node starts.
      auto [ls, le] = line_range(source, q.tag.name_start, ts_node_start_point(*name_node).column);
      q.tag.line_start = ls;
      q.tag.line_end = le;
      q.tag.kind = tag_role->tag_kind;
      q.tag.is_def = tag_role->is_def;
    } else if (ignored) {
      // An ignored match still takes a place in the queue, where it can beat a later pattern for
      // the same name; emit_front then discards it.
      q.ignored = true;
      q.tag.start = q.tag.name_start;
      q.tag.end = q.tag.name_end;
    } else {
      continue;
    }
    // One tag per name node: the earliest pattern wins.
    const auto key = std::make_pair(q.tag.name_end, q.tag.name_start);
    auto it = std::lower_bound(queue.begin(), queue.end(), key, [](const Queued& e, const auto& k) {
      return std::make_pair(e.tag.name_end, e.tag.name_start) < k;
    });
    if (it != queue.end() && std::make_pair(it->tag.name_end, it->tag.name_start) == key) {
      // If pattern 7 is queued and pattern 3 matches the same name, 3 replaces it; pattern 9 would
      // be dropped. On equal pattern numbers the first match stays.
      if (it->pattern > q.pattern) *it = q;
    } else {
      queue.insert(it, q);
    }
  }
  while (!queue.empty()) emit_front();
  return out;
}

}  // namespace kovra::index::tags
