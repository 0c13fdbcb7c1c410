/*
 * Turns a file into something a viewer can show, choosing the kind from its extension, size and
 * first bytes. The extension decides first, so an image never reaches the test for binary content.
 * Size is tested twice, before reading and again through the reader's limit, because the file can
 * grow in between.
 */
#include "fsx/preview.hpp"

#include <array>
#include <utility>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "core/text.hpp"
#include "platform/file_ops.hpp"

namespace kovra::fsx {

namespace {

// The extension of the last component: after its last ".", unless that dot
// is the first character; valid UTF-8, non-empty, ASCII lower-cased.
std::string extension_of(std::string_view path) {
  // "A.PNG" gives "png" and "a.tar.gz" gives "gz", while ".png" gives nothing.
  Components c = components_of(path);
  if (c.names.empty() || c.names.back() == "..") return {};
  const std::string& name = c.names.back();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (ext.empty() || !core::is_valid_utf8(ext)) return {};
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

// Content and MIME type stay empty; the time and size still let a viewer describe the file.
FileContentPreview too_large(uint64_t mtime, uint64_t size) { return {"toolarge", "", "", mtime, size}; }

}  // namespace

// The match is exact, so callers must pass lower case. The result points into static text and
// stays valid after the call.
std::string_view image_mime(std::string_view extension) {
  // The array's size is fixed, so another type needs the count raised too.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImages{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
  }};
  for (const auto& [ext, mime] : kImages)
    if (ext == extension) return mime;
  return {};
}

Result<FileContentPreview> read_file_preview(const Root& root, std::string_view path) {
  KOVRA_TRY(root.check(path, Root::Follow::kTarget));
  const std::filesystem::path file(path);
  auto st = platform::stat_entry(file, true);
  if (!st) return fail(system_error_text(st.error()));
  const uint64_t size = st->size;
  // Taken before the read: if the file changes meanwhile, the preview carries the older time, and
  // write_text_checked given that time reports a conflict.
  const uint64_t mtime = st->mtime_ms;
  const std::string ext = extension_of(path);

  if (std::string_view mime = image_mime(ext); !mime.empty()) {
    // A file of exactly the limit is still shown. Base64 makes the content a third larger:
    // 20,971,520 bytes become 27,962,028 characters.
    if (size > kImagePreviewLimit) return too_large(mtime, size);
    auto read = KOVRA_TRY(platform::read_regular_file(file, kImagePreviewLimit));
    if (read.truncated) return too_large(mtime, size);  // grew past the limit since
    return FileContentPreview{"image", base64::encode(read.bytes), std::string(mime), mtime, size};
  }
  if (size > kTextPreviewLimit) return too_large(mtime, size);
  auto read = KOVRA_TRY(platform::read_regular_file(file, kTextPreviewLimit));
  if (read.truncated) return too_large(mtime, size);
  const std::string_view probe = std::string_view(read.bytes).substr(0, kBinaryProbe);
  // Only the first 8192 bytes are searched, so a file whose first NUL comes later is shown as
  // text.
  if (probe.find('\0') != std::string_view::npos) return FileContentPreview{"binary", "", "", mtime, size};
  const bool markdown = ext == "md" || ext == "markdown";
  // Invalid UTF-8 is replaced for display, so the content may differ from the file's bytes.
  return FileContentPreview{markdown ? "markdown" : "text", core::utf8_lossy(read.bytes), "", mtime, size};
}

}  // namespace kovra::fsx
