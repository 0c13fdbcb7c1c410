// The bounded readers: Boost.JSON's parser, which takes a text in at memory
// speed and names an error by its place alone, handing its events to the
// sinks and stopping at once past the bounds.
// Boost.JSON, compiled here whole (its header-only form): no other file of
// ours builds it.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/json_sinks.hpp"

namespace kovra::json {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

template <class Sink>
class Events {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Events(Sink& sink, Bounds bounds) : sink_(sink), bounds_(bounds) {}
  std::string refusal;  // why the reading was stopped here, when it was

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code& ec) { return take(ec) && sink_.start_object(); }
  bool on_object_end(std::size_t, error_code&) { return end(); }
  bool on_array_begin(error_code& ec) { return take(ec) && sink_.start_array(); }
  bool on_array_end(std::size_t, error_code&) { return end(); }
  bool on_key_part(bj::string_view part, std::size_t, error_code&) { return gather(part); }
  bool on_key(bj::string_view last, std::size_t, error_code& ec) { return take(ec) && sink_.key(whole(last)); }
  bool on_string_part(bj::string_view part, std::size_t, error_code&) { return gather(part); }
  bool on_string(bj::string_view last, std::size_t, error_code& ec) { return take(ec) && sink_.string(whole(last)); }
  bool on_number_part(bj::string_view part, error_code&) { return gather(part); }
  bool on_int64(std::int64_t v, bj::string_view, error_code& ec) {
    text_.clear();
    if (!take(ec)) return false;
    return v >= 0 ? sink_.scalar(static_cast<std::uint64_t>(v)) : sink_.scalar(v);
  }
  bool on_uint64(std::uint64_t v, bj::string_view, error_code& ec) {
    text_.clear();
    return take(ec) && sink_.scalar(v);
  }
  bool on_double(double rough, bj::string_view last, error_code& ec) {
    // The parser's own value may be a unit in the last place off: the number
    // is read again, correctly rounded (and whatever the locale).
    const std::string digits = whole(last);
    double v = rough;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (err != std::errc() || end != digits.data() + digits.size()) v = rough;
    if (!std::isfinite(v)) return stop(ec, "number out of range");
    return take(ec) && sink_.scalar(v);
  }
  bool on_bool(bool v, error_code& ec) { return take(ec) && sink_.scalar(v); }
  bool on_null(error_code& ec) { return take(ec) && sink_.scalar(nullptr); }
  bool on_comment_part(bj::string_view, error_code& ec) { return stop(ec, "comments are not JSON"); }
  bool on_comment(bj::string_view, error_code& ec) { return stop(ec, "comments are not JSON"); }

 private:
  bool take(error_code& ec) {
    if (++values_ <= bounds_.values) return true;
    return stop(ec, fmt::format("more than {} values", bounds_.values));
  }
  bool stop(error_code& ec, std::string why) {
    refusal = std::move(why);
    ec = bj::error::exception;
    return false;
  }
  bool end() {
    sink_.end();
    return true;
  }
  bool gather(bj::string_view part) {
    text_.append(part.data(), part.size());
    return true;
  }
  // A string (or number) given in one piece is copied once, to its size;
  // one given in parts was gathered in `text_`.
  std::string whole(bj::string_view last) {
    if (text_.empty()) return std::string(last.data(), last.size());
    text_.append(last.data(), last.size());
    return std::exchange(text_, {});
  }

  Sink& sink_;
  Bounds bounds_;
  std::size_t values_ = 0;
  std::string text_;
};

bool json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// "… at line L column C" of the byte at `at` (both 1-based).
std::string at_place(std::string_view what, std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("{} at line {} column {}", what, line, column);
}

template <class Sink>
Status read_into(std::string_view text, Sink& sink, Bounds bounds) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail(at_place("expected value", text, 0));
  bj::parse_options options;
  options.max_depth = bounds.depth;
  bj::basic_parser<Events<Sink>> parser(options, sink, bounds);
  error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!parser.handler().refusal.empty()) return fail(std::move(parser.handler().refusal));
    if (ec == bj::error::too_deep) return fail("recursion limit exceeded");
    return fail(at_place(ec.message(), text, used));
  }
  for (std::size_t i = used; i < text.size(); ++i)
    if (!json_space(text[i])) return fail(at_place("trailing characters", text, i));
  return {};
}

}  // namespace

Result<Node> read_node(std::string_view text, Bounds bounds) {
  detail::NodeSink sink;
  KOVRA_TRY(read_into(text, sink, bounds));
  return std::move(sink.root);
}

Result<Json> read(std::string_view text, Bounds bounds) {
  detail::TreeSink<Json> sink;
  KOVRA_TRY(read_into(text, sink, bounds));
  return std::move(sink.root);
}

Result<nlohmann::json> read_document(std::string_view text, Bounds bounds) {
  detail::TreeSink<nlohmann::json> sink;
  KOVRA_TRY(read_into(text, sink, bounds));
  return std::move(sink.root);
}

Result<std::optional<std::string>> top_level_string(std::string_view text, std::string_view key, Bounds bounds) {
  detail::TopLevelSink sink(key);
  KOVRA_TRY(read_into(text, sink, bounds));
  return std::move(sink.found);
}

}  // namespace kovra::json
