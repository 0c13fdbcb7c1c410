// Checking the references of one Markdown document of a project: local
// Markdown links with an optional heading or line anchor, and code spans
// naming a Markdown file or a source file with a symbol.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace kovra::vault {

struct Verdict {
  std::string status;  // "ok", "stale" or "unconfirmed"
  std::string detail;
};

struct MarkdownCheck {
  uint64_t line = 0;
  std::string anchor;
  std::string status;
  std::string detail;

  static constexpr std::string_view json_name = "struct MarkdownCheck";
  static constexpr auto json_fields() {
    using M = MarkdownCheck;
    return std::tuple{json::field("line", &M::line), json::field("anchor", &M::anchor),
                      json::field("status", &M::status), json::field("detail", &M::detail)};
  }
};

// The 1-based start lines of the definitions named `symbol` in `source`
// (extension `ext`), or none when the source cannot be parsed.
using SymbolDefinitions = std::function<std::optional<std::vector<uint64_t>>(
    std::string_view source, std::string_view ext, std::string_view symbol)>;

// At most 2 MiB of UTF-8 text.
Result<std::string> read_text_limited(const std::filesystem::path& path);
bool is_markdown_path(const std::filesystem::path& path);
// The slugs of the ATX headings outside fences, made unique with -1, -2, ...
std::vector<std::string> heading_slugs(std::string_view content);
Verdict check_markdown(const std::filesystem::path& target, std::string_view anchor);

// The tool: {path, checks, truncated}. Without `definitions` a source span
// is "索引器无法解析此源码".
Result<json::Json> check_markdown_document(const std::filesystem::path& project_root, std::string_view path,
                                           const SymbolDefinitions& definitions = nullptr);

}  // namespace kovra::vault
