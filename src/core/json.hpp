// Strict JSON records.
//
// Text is parsed into a `Node` that keeps object members in document order,
// duplicates included, and tells integers from fractions. Records read from a
// Node through field tables: exact keys in any order, unknown keys skipped, a
// key given twice refused, `null` never standing for an absent key, integers
// range-checked. Records are written with their fields in declared order.
//
// A record declares itself:
//
//   struct Category {
//     std::string id, name;
//     int32_t order = 0;
//     static constexpr std::string_view json_name = "struct Category";
//     static constexpr auto json_fields() {
//       return std::tuple{json::required("id", &Category::id),
//                         json::required("name", &Category::name),
//                         json::required("order", &Category::order)};
//     }
//   };
//
// Absent optional keys keep the value the default-constructed record has.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace kovra::json {

// Written form of a value: nlohmann's order-keeping document.
using Json = nlohmann::ordered_json;

struct Node {
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };
  using Member = std::pair<std::string, Node>;

  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t int_value = 0;    // Kind::Int: a negative integer
  uint64_t uint_value = 0;  // Kind::Uint: a non-negative integer
  double float_value = 0;   // Kind::Float: a number with fraction or exponent
  std::string text;         // Kind::String
  std::vector<Node> items;  // Kind::Array
  std::vector<Member> members;  // Kind::Object, in document order

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  // The last member with this key, or null when there is none.
  const Node* find(std::string_view key) const;
};

// Parses exactly one JSON value; only JSON white space may follow it.
// A byte-order mark is not JSON. For the program's own files and records:
// its failure texts are the ones their readers quote.
Result<Node> parse(std::string_view text);

// What a bounded reader takes in of a text before it stops at once: values
// (each scalar, each container and each member's key count one) and levels
// of nesting. Past them it fails with "more than N values" or "recursion
// limit exceeded". What a peer sends is read through these.
struct Bounds {
  std::size_t values = std::numeric_limits<std::size_t>::max();
  std::size_t depth = 512;
};

// What `parse` accepts, read within `bounds` at memory speed; a failure names
// its place ("… at line L column C"). `read` builds one order-keeping tree
// straight away, with no Node between: a key given twice keeps its last value
// in its first place, as `to_json` gives it. `read_document` builds the map
// form (keys in byte order).
Result<Node> read_node(std::string_view text, Bounds bounds);
Result<Json> read(std::string_view text, Bounds bounds);
Result<nlohmann::json> read_document(std::string_view text, Bounds bounds);

// Checks `text` as `read` does, building nothing: the string value of its
// last top-level member `key` (the one a tree would keep), none when the text
// is no object or that value is no string.
Result<std::optional<std::string>> top_level_string(std::string_view text, std::string_view key, Bounds bounds);

// nlohmann form of a node (for a key given twice the last value wins).
Json to_json(const Node& node);

// File form: two-space indent, no final line break. UI form: compact.
std::string dump_file(const Json& value);
std::string dump_compact(const Json& value);

// Error texts of the readers.
std::string describe(const Node& node);
std::string invalid_type(const Node& node, std::string_view expected);
std::string invalid_value(const Node& node, std::string_view expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);

// Secrets are held protected in files and plain everywhere else.
class SecretBox {
 public:
  virtual ~SecretBox() = default;
  virtual bool is_protected(std::string_view stored) const = 0;
  virtual Result<std::string> protect(std::string_view plain) const = 0;
  virtual Result<std::string> unprotect(std::string_view stored) const = 0;
};

enum class Form : uint8_t {
  Ui,    // command arguments and results: secrets in plain text
  File,  // the application's own files: secrets protected
};

struct Context {
  Form form = Form::Ui;
  const SecretBox* secrets = nullptr;  // needed for Form::File with secrets
};

// Thrown only inside writers and caught by `write`; never crosses a module.
struct WriteError {
  std::string message;
};

// --- codecs --------------------------------------------------------------

template <class T, class = void>
struct Codec;

template <class T>
concept Readable = requires(const Node& n, const Context& c) {
  { Codec<T>::read(n, c) } -> std::same_as<Result<T>>;
};

template <>
struct Codec<bool> {
  static Result<bool> read(const Node& n, const Context&) {
    if (n.kind != Node::Kind::Bool) return fail(invalid_type(n, "a boolean"));
    return n.boolean;
  }
  static Json write(bool v, const Context&) { return v; }
};

template <>
struct Codec<std::string> {
  static Result<std::string> read(const Node& n, const Context&) {
    if (n.kind != Node::Kind::String) return fail(invalid_type(n, "a string"));
    return n.text;
  }
  static Json write(const std::string& v, const Context&) { return v; }
};

template <>
struct Codec<double> {
  static Result<double> read(const Node& n, const Context&) {
    switch (n.kind) {
      case Node::Kind::Int: return static_cast<double>(n.int_value);
      case Node::Kind::Uint: return static_cast<double>(n.uint_value);
      case Node::Kind::Float: return n.float_value;
      default: return fail(invalid_type(n, "f64"));
    }
  }
  static Json write(double v, const Context&) { return v; }
};

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static Result<T> read(const Node& n, const Context&) {
    constexpr auto name = integer_name<T>();
    if (n.kind == Node::Kind::Uint) {
      if (n.uint_value > static_cast<uint64_t>(std::numeric_limits<T>::max()))
        return fail(invalid_value(n, name));
      return static_cast<T>(n.uint_value);
    }
    if (n.kind == Node::Kind::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return fail(invalid_value(n, name));
      } else {
        if (n.int_value < static_cast<int64_t>(std::numeric_limits<T>::min()))
          return fail(invalid_value(n, name));
        return static_cast<T>(n.int_value);
      }
    }
    return fail(invalid_type(n, name));
  }
  static Json write(T v, const Context&) { return v; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& n, const Context& c) {
    if (n.is_null()) return std::optional<T>{};
    auto v = Codec<T>::read(n, c);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(*v));
  }
  static Json write(const std::optional<T>& v, const Context& c) {
    return v ? Codec<T>::write(*v, c) : Json(nullptr);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& n, const Context& c) {
    if (!n.is_array()) return fail(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      auto v = Codec<T>::read(item, c);
      if (!v) return fail(std::move(v).error());
      out.push_back(std::move(*v));
    }
    return out;
  }
  static Json write(const std::vector<T>& v, const Context& c) {
    Json arr = Json::array();
    for (const T& item : v) arr.push_back(Codec<T>::write(item, c));
    return arr;
  }
};

// A map keyed by text; for a key given twice the last value wins.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Node& n, const Context& c) {
    if (!n.is_object()) return fail(invalid_type(n, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, value] : n.members) {
      auto v = Codec<T>::read(value, c);
      if (!v) return fail(std::move(v).error());
      out.insert_or_assign(key, std::move(*v));
    }
    return out;
  }
  static Json write(const std::map<std::string, T>& v, const Context& c) {
    Json obj = Json::object();
    for (const auto& [key, value] : v) obj[key] = Codec<T>::write(value, c);
    return obj;
  }
};

// Any JSON value carried as it is.
template <>
struct Codec<Json> {
  static Result<Json> read(const Node& n, const Context&) { return to_json(n); }
  static Json write(const Json& v, const Context&) { return v; }
};

// --- enumerations written as texts ----------------------------------------

// An enumeration declares `json_values(E)` in its namespace:
//   constexpr std::array<std::pair<E, std::string_view>, N> json_values(E) {...}
template <class E>
concept TextEnum = std::is_enum_v<E> && requires(E e) { json_values(e); };

std::string unknown_variant(std::string_view value, const std::vector<std::string_view>& expected);

template <TextEnum E>
struct Codec<E> {
  static Result<E> read(const Node& n, const Context&) {
    constexpr auto values = json_values(E{});
    if (!n.is_string()) return fail(invalid_type(n, "a string"));
    for (const auto& [e, name] : values)
      if (name == n.text) return e;
    std::vector<std::string_view> names;
    for (const auto& [e, name] : values) names.push_back(name);
    return fail(unknown_variant(n.text, names));
  }
  static Json write(E v, const Context&) { return std::string(text_of(v)); }
  static std::string_view text_of(E v) {
    for (const auto& [e, name] : json_values(E{}))
      if (e == v) return name;
    return {};
  }
};

template <TextEnum E>
std::string_view enum_text(E v) {
  return Codec<E>::text_of(v);
}

// --- records ---------------------------------------------------------------

enum class Write : uint8_t {
  Always,
  UnlessEmpty,  // an empty text, list or map, an unset optional, false
};

template <class R, class T>
struct Field {
  std::string_view key;
  T R::*member;
  bool is_required = false;
  Write when = Write::Always;
  bool is_secret = false;
  bool in_files_only = false;
  // Reads the value in place of Codec<T> (a value with more accepted forms).
  Result<T> (*reader)(const Node&, const Context&) = nullptr;

  constexpr Field unless_empty() const {
    Field f = *this;
    f.when = Write::UnlessEmpty;
    return f;
  }
  // Kept only in the application's files: neither written to nor read from
  // command arguments and results.
  constexpr Field file_only() const {
    Field f = *this;
    f.in_files_only = true;
    return f;
  }
  constexpr Field read_with(Result<T> (*read)(const Node&, const Context&)) const {
    Field f = *this;
    f.reader = read;
    return f;
  }
  // A text stored protected in files (only for std::string fields).
  constexpr Field secret() const {
    static_assert(std::is_same_v<T, std::string>, "only texts can be secrets");
    Field f = *this;
    f.is_secret = true;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member) {
  return Field<R, T>{key, member};
}

template <class R, class T>
constexpr Field<R, T> required(std::string_view key, T R::*member) {
  return Field<R, T>{key, member, true};
}

template <class R>
concept Record = requires {
  { R::json_name } -> std::convertible_to<std::string_view>;
  R::json_fields();
};

namespace detail {

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

Result<std::string> read_secret(const Node& n, const Context& c);
std::string write_secret(const std::string& plain, const Context& c);

template <class R, class T>
Result<void> read_field(R& record, const Field<R, T>& f, const Node& value, const Context& c) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.is_secret) {
      auto v = read_secret(value, c);
      if (!v) return fail(std::move(v).error());
      record.*(f.member) = std::move(*v);
      return {};
    }
  }
  auto v = f.reader ? f.reader(value, c) : Codec<T>::read(value, c);
  if (!v) return fail(std::move(v).error());
  record.*(f.member) = std::move(*v);
  return {};
}

template <class R, class T>
void write_field(Json& obj, const R& record, const Field<R, T>& f, const Context& c) {
  const T& v = record.*(f.member);
  if (f.in_files_only && c.form != Form::File) return;
  if (f.when == Write::UnlessEmpty && is_empty_value(v)) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (f.is_secret) {
      obj[std::string(f.key)] = write_secret(v, c);
      return;
    }
  }
  obj[std::string(f.key)] = Codec<T>::write(v, c);
}

}  // namespace detail

// Reads a record through its field table (what Codec<R> does; a Codec of
// its own that accepts more forms calls it for the object form).
template <Record R>
Result<R> read_record(const Node& n, const Context& c) {
    if (!n.is_object()) return fail(invalid_type(n, R::json_name));
    static constexpr auto fields = R::json_fields();
    constexpr size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    R record{};
    std::array<bool, count> seen{};
    for (const auto& [key, value] : n.members) {
      Result<void> outcome;
      bool matched = false;
      auto take = [&](const auto& f, size_t i) {
        if (matched || f.key != key || (f.in_files_only && c.form != Form::File)) return;
        matched = true;
        if (seen[i]) {
          outcome = fail(duplicate_field(key));
        } else {
          seen[i] = true;
          outcome = detail::read_field(record, f, value, c);
        }
      };
      [&]<size_t... I>(std::index_sequence<I...>) {
        (take(std::get<I>(fields), I), ...);
      }(std::make_index_sequence<count>{});
      if (!outcome) return fail(std::move(outcome).error());
    }
    // Required keys are checked in declared order.
    std::string_view missing;
    auto check = [&](const auto& f, size_t i) {
      if (missing.empty() && f.is_required && !seen[i]) missing = f.key;
    };
    [&]<size_t... I>(std::index_sequence<I...>) {
      (check(std::get<I>(fields), I), ...);
    }(std::make_index_sequence<count>{});
    if (!missing.empty()) return fail(missing_field(missing));
    return record;
}

template <Record R>
struct Codec<R> {
  static Result<R> read(const Node& n, const Context& c) { return read_record<R>(n, c); }

  static Json write(const R& record, const Context& c) {
    static constexpr auto fields = R::json_fields();
    Json obj = Json::object();
    std::apply([&](const auto&... f) { (detail::write_field(obj, record, f, c), ...); }, fields);
    return obj;
  }
};

// --- entry points ----------------------------------------------------------

template <class T>
Result<T> read(const Node& node, const Context& c = {}) {
  return Codec<T>::read(node, c);
}

template <class T>
Result<T> read_text(std::string_view text, const Context& c = {}) {
  auto node = parse(text);
  if (!node) return fail(std::move(node).error());
  return Codec<T>::read(*node, c);
}

template <class T>
Result<Json> write(const T& value, const Context& c = {}) {
  try {
    return Codec<T>::write(value, c);
  } catch (const WriteError& e) {
    return fail(e.message);
  }
}

}  // namespace kovra::json
