#include "core/json.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/json_sinks.hpp"

namespace kovra::json {

namespace {

using detail::NodeSink;

// nlohmann's SAX events of one reading, nested no deeper than 512 levels,
// handed to a sink that builds what it needs of them.
template <class Sink>
class SaxEvents {
 public:
  explicit SaxEvents(Sink& sink) : sink_(sink) {}
  std::string error;

  bool null() { return sink_.scalar(nullptr); }
  bool boolean(bool v) { return sink_.scalar(v); }
  bool number_integer(std::int64_t v) {
    if (v >= 0) return sink_.scalar(static_cast<std::uint64_t>(v));
    return sink_.scalar(v);
  }
  bool number_unsigned(std::uint64_t v) { return sink_.scalar(v); }
  bool number_float(double v, const std::string&) {
    if (!std::isfinite(v)) {
      error = "number out of range";
      return false;
    }
    return sink_.scalar(v);
  }
  bool string(std::string& v) { return sink_.string(std::move(v)); }
  bool binary(nlohmann::json::binary_t&) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) { return open() && sink_.start_object(); }
  bool key(std::string& k) { return sink_.key(std::move(k)); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open() && sink_.start_array(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) {
      std::string what = ex.what();
      // Drop nlohmann's "[json.exception.parse_error.101] " tag.
      if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
      error = std::move(what);
    }
    return false;
  }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    sink_.end();
    return true;
  }

  static constexpr std::size_t kMaxDepth = 512;
  Sink& sink_;
  std::size_t depth_ = 0;
};

template <class Sink>
Status read_into(std::string_view text, Sink& sink) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  SaxEvents<Sink> reader(sink);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(reader.error.empty() ? std::string("invalid JSON") : reader.error);
  return {};
}

std::string json_quoted(std::string_view s) { return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

const Node* Node::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

Result<Node> parse(std::string_view text) {
  NodeSink sink;
  KOVRA_TRY(read_into(text, sink));
  return std::move(sink.root);
}

Json to_json(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return nullptr;
    case Node::Kind::Bool: return node.boolean;
    case Node::Kind::Int: return node.int_value;
    case Node::Kind::Uint: return node.uint_value;
    case Node::Kind::Float: return node.float_value;
    case Node::Kind::String: return node.text;
    case Node::Kind::Array: {
      Json arr = Json::array();
      for (const Node& item : node.items) arr.push_back(to_json(item));
      return arr;
    }
    case Node::Kind::Object: {
      Json obj = Json::object();
      for (const auto& [key, value] : node.members) obj[key] = to_json(value);
      return obj;
    }
  }
  return nullptr;
}

std::string dump_file(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string dump_compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.int_value);
    case Node::Kind::Uint: return fmt::format("integer `{}`", n.uint_value);
    case Node::Kind::Float: return fmt::format("floating point `{}`", Json(n.float_value).dump());
    case Node::Kind::String: return fmt::format("string {}", json_quoted(n.text));
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

std::string invalid_value(const Node& node, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(node), expected);
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& expected) {
  std::string list;
  for (size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
  if (expected.size() == 2) list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  else if (expected.size() > 2) list = "one of " + list;
  return fmt::format("unknown variant `{}`, expected {}", value, list);
}

namespace detail {

Result<std::string> read_secret(const Node& n, const Context& c) {
  auto text = Codec<std::string>::read(n, c);
  if (!text) return text;
  if (c.form != Form::File || c.secrets == nullptr || !c.secrets->is_protected(*text)) return text;
  // A value that cannot be unprotected (another key, a damaged file) reads as unset.
  auto plain = c.secrets->unprotect(*text);
  return plain ? std::move(*plain) : std::string();
}

std::string write_secret(const std::string& plain, const Context& c) {
  if (c.form != Form::File || plain.empty()) return plain;
  if (c.secrets == nullptr) throw WriteError{"缺少密钥保护, 无法写入机密值"};
  auto stored = c.secrets->protect(plain);
  if (!stored) throw WriteError{std::move(stored).error()};
  return std::move(*stored);
}

}  // namespace detail

}  // namespace kovra::json
