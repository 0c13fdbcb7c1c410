// Generic JSON documents of the coding tools (mcp_config.json, settings.json):
// held as values that keep every member, rewritten whole.
//
// A document is a nlohmann::json: objects are maps, so keys come out in
// ascending byte order at every level whatever order the file had; integers
// that fit a signed or unsigned 64-bit integer stay exact; other numbers are
// doubles written in their shortest form; a key given twice keeps its last
// value.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::json_document {

using Value = nlohmann::json;

// Parses exactly one JSON value (only white space may follow; a byte-order
// mark is refused). The failure text names the line and column.
Result<Value> parse(std::string_view text);

// File form: two spaces per level, keys in byte order, "{}" and "[]" for
// empty containers, non-ASCII unescaped, no final line break.
std::string dump(const Value& value);

// Conversions to and from the order-keeping form used in command replies
// (converting to it keeps the byte order of the keys).
json::Json to_ordered(const Value& value);
Value from_ordered(const json::Json& value);
// A parsed node as a document (a key given twice keeps its last value).
Value from_node(const json::Node& node);

// The whole file as UTF-8 text; nullopt when it does not exist. Failures:
// the system error text when it cannot be read, "不是普通文件" for a FIFO,
// device or socket (links are followed), "stream did not contain valid
// UTF-8" when it is not UTF-8.
Result<std::optional<std::string>> read_text(const std::filesystem::path& file);

// Bytes of a file read another way, checked as read_text checks them.
Result<std::string> text_of_bytes(std::string bytes);

// Writes dump(value) through `atomic_write` (pass app::atomic_write).
using AtomicWriter = Status (*)(const std::filesystem::path&, std::string_view);
Status write(const std::filesystem::path& file, const Value& value, AtomicWriter atomic_write);

// The process-wide mutex of a file, keyed by its canonical path (the file
// need not exist). Read-modify-write cycles of one file hold it.
std::mutex& path_mutex(const std::filesystem::path& file);

// Holds path_mutex(file) for its lifetime. Not recursive.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& file) : lock_(path_mutex(file)) {}

 private:
  std::lock_guard<std::mutex> lock_;
};

}  // namespace kovra::json_document
