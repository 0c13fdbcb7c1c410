// File previews: how a file can be shown (text, Markdown, image, or not at
// all) and its content, for the desktop viewer, the artifacts view and the
// phone's file viewer alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "fsx/paths.hpp"

namespace kovra::fsx {

inline constexpr uint64_t kTextPreviewLimit = 2'097'152;    // text, Markdown, binary test
inline constexpr uint64_t kImagePreviewLimit = 20'971'520;  // images
inline constexpr std::size_t kBinaryProbe = 8192;

struct FileContentPreview {
  std::string kind;  // "text", "markdown", "image", "binary", "toolarge"
  std::string content;
  std::string mime;
  uint64_t mtimeMs = 0;
  uint64_t size = 0;

  static constexpr std::string_view json_name = "struct FileContentPreview";
  static constexpr auto json_fields() {
    using P = FileContentPreview;
    return std::tuple{json::field("kind", &P::kind), json::field("content", &P::content),
                      json::field("mime", &P::mime), json::field("mtimeMs", &P::mtimeMs),
                      json::field("size", &P::size)};
  }
  bool operator==(const FileContentPreview&) const = default;
};

// The MIME type of an image extension (lower case), "" for any other.
std::string_view image_mime(std::string_view extension);

// Reads a preview of the file at `path`. Only regular files are read, and
// never more than one byte past the limit of their kind: a FIFO or device is
// refused at once. Failures give the system error text.
Result<FileContentPreview> read_file_preview(const Root& root, std::string_view path);

}  // namespace kovra::fsx
