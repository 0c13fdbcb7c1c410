// Pictures as Base64 text for display: decoded, shrunk to a bound and written
// again as JPEG or PNG; what cannot be decoded passes through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace kovra::imagen {

struct EncodedPicture {
  std::string base64;
  std::string mime;
};

// The largest picture file read.
inline constexpr std::size_t kMaxPictureFile = std::size_t{512} << 20;

// The whole regular file, at most kMaxPictureFile bytes. Failure: the system's text.
Result<std::string> read_picture_file(const std::filesystem::path& path);

// The file at `path` shrunk so that neither side exceeds `bound` (never
// enlarged): without alpha as baseline JPEG at `quality`, with alpha as PNG.
// Failures: "读取图片失败: {}", "JPEG 编码失败: {}", "PNG 编码失败: {}".
Result<EncodedPicture> encode_preview(const std::filesystem::path& path, std::uint32_t bound, std::uint8_t quality);

}  // namespace kovra::imagen
