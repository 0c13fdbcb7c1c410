/*
 * Turns a picture file into Base64 text with a MIME type. encode_preview reads the whole file,
 * then decodes, shrinks and re-encodes it in memory; the alpha test on the decoded picture picks
 * the encoder. Bytes that do not decode are returned as they were read, with the type told from
 * their first bytes.
 */
#include "imagen/preview_encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/base64.hpp"
#include "core/sys_error.hpp"
#include "imagen/preview_image.hpp"
#include "imagen/preview_sniff.hpp"
#include "platform/file_ops.hpp"

namespace kovra::imagen {

Result<std::string> read_picture_file(const std::filesystem::path& path) {
  auto read = KOVRA_TRY(platform::read_regular_file(path, kMaxPictureFile));
  // A read cut off at the limit becomes an error, so no caller gets part of a file.
  if (read.truncated) return fail(system_error_text(EFBIG));
  return std::move(read.bytes);
}

Result<EncodedPicture> encode_preview(const std::filesystem::path& path, std::uint32_t bound, std::uint8_t quality) {
  auto bytes = read_picture_file(path);
  if (!bytes) return fail(fmt::format("读取图片失败: {}", bytes.error()));
  std::optional<PixelImage> image = decode_image(*bytes);
  if (!image) return EncodedPicture{base64::encode(*bytes), std::string(sniff_image_mime(*bytes))};
  // fit_size would also enlarge, so a picture already within the bound must not reach it.
  if (std::max(image->width, image->height) > bound) {
    const auto [w, h] = fit_size(image->width, image->height, bound);
    image = resize_area(*image, w, h);
  }
  if (image->has_alpha()) {
    auto png = encode_png(*image, false);
    if (!png) return fail(fmt::format("PNG 编码失败: {}", png.error()));
    return EncodedPicture{base64::encode(*png), "image/png"};
  }
  auto jpeg = encode_jpeg(*image, quality);
  if (!jpeg) return fail(fmt::format("JPEG 编码失败: {}", jpeg.error()));
  return EncodedPicture{base64::encode(*jpeg), "image/jpeg"};
}

}  // namespace kovra::imagen
