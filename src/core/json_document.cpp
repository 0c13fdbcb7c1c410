/*
 * Turns JSON text into values and back, and reads, writes and locks the files that hold it. Text
 * passes through the core parser's nodes, which node_value copies recursively into a Value, while
 * convert carries values between the sorted and the order-keeping form. A caller that changes a
 * file takes its path_mutex first, then reads, edits and writes, since neither read_text nor write
 * locks anything itself.
 */
#include "core/json_document.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <system_error>

#include "core/sys_error.hpp"
#include "core/text.hpp"

namespace kovra::json_document {

namespace fs = std::filesystem;

namespace {

// Recursion depth follows the nesting of the node. Given {"b":1,"a":2,"b":3}, the second "b"
// overwrites the first and the result is {"a":2,"b":3}.
Value node_value(const json::Node& node) {
  using Kind = json::Node::Kind;
  switch (node.kind) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return node.boolean;
    case Kind::Int: return node.int_value;
    case Kind::Uint: return node.uint_value;
    case Kind::Float: return node.float_value;
    case Kind::String: return node.text;
    case Kind::Array: {
      Value arr = Value::array();
      for (const auto& item : node.items) arr.push_back(node_value(item));
      return arr;
    }
    case Kind::Object: {
      Value obj = Value::object();
      // Members in document order: a repeated key keeps the last value.
      for (const auto& [key, member] : node.members) obj[key] = node_value(member);
      return obj;
    }
  }
  return nullptr;
}

// One template serves both directions because both forms share the value_t enum. Integers keep
// their signed or unsigned kind, so none passes through a double. Kinds without a case of their
// own become null.
template <class To, class From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To obj = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) obj[it.key()] = convert<To>(it.value());
      return obj;
    }
    case nlohmann::json::value_t::array: {
      To arr = To::array();
      for (const auto& item : v) arr.push_back(convert<To>(item));
      return arr;
    }
    case nlohmann::json::value_t::string: return v.template get<std::string>();
    case nlohmann::json::value_t::boolean: return v.template get<bool>();
    case nlohmann::json::value_t::number_integer: return v.template get<int64_t>();
    case nlohmann::json::value_t::number_unsigned: return v.template get<uint64_t>();
    case nlohmann::json::value_t::number_float: return v.template get<double>();
    default: return nullptr;
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  auto node = KOVRA_TRY(json::parse(text));
  return node_value(node);
}

Value from_node(const json::Node& node) { return node_value(node); }

// The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
// throw instead.
std::string dump(const Value& value) { return value.dump(2, ' ', false, Value::error_handler_t::replace); }

json::Json to_ordered(const Value& value) { return convert<json::Json>(value); }

Value from_ordered(const json::Json& value) { return convert<Value>(value); }

Result<std::optional<std::string>> read_text(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  // Only a missing file passes this check; another status error, such as a directory that may not
  // be searched, is a failure and not an absent file.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(system_error_text(ec.value()));
  if (!fs::exists(st)) return std::optional<std::string>{};
  if (fs::is_directory(st)) return fail(system_error_text(EISDIR));
  // A FIFO or device (a link to /dev/zero in a cloned repository) would block
  // or never end.
  if (!fs::is_regular_file(st)) return fail("不是普通文件");

  // Cleared so that a nonzero value after the open belongs to the open and not to an earlier call.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int code = errno;
    // The file may vanish between the status check and the open, which counts as absent too.
    if (code == ENOENT) return std::optional<std::string>{};
    return fail(code ? system_error_text(code) : std::string("cannot open file"));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    int code = errno;
    return fail(code ? system_error_text(code) : std::string("cannot read file"));
  }
  return std::optional<std::string>(KOVRA_TRY(text_of_bytes(std::move(text))));
}

Result<std::string> text_of_bytes(std::string bytes) {
  if (!core::is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write(const fs::path& file, const Value& value, AtomicWriter atomic_write) {
  return atomic_write(file, dump(value));
}

std::mutex& path_mutex(const fs::path& file) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;

  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
  // When links cannot be resolved the key is built from the path's spelling alone, so two names of
  // one file may then get different mutexes.
  if (ec) key = fs::absolute(file, ec).lexically_normal();
  if (ec) key = file.lexically_normal();

  // Guards the lookup only; the returned mutex is not locked here. Entries are never erased, so
  // the reference stays valid after this lock is released.
  std::lock_guard lock(registry_mu);
  auto& slot = registry[key.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace kovra::json_document
