/*
 * Finds a picture's width and height from header bytes alone, without decoding pixels.
 * read_image_size tells the format by its signature and passes the whole buffer to a reader for
 * JPEG, WebP or BMP, while PNG is read in place. The byte helpers do no bounds check, so the
 * buffer's length has to be tested before any fixed offset is read. The sides then go through
 * checked, which turns zero or oversized ones into no result.
 */
#include "imagen/image_info.hpp"

#include <cstdlib>

namespace kovra::imagen {
namespace {

constexpr uint32_t kMaxSide = 16384;

// The cast to uint8_t comes first because char may be signed: a byte 0xFF would widen to -1 and
// set all the upper bits.
uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t le24(std::string_view b, size_t at) { return le16(b, at) | (static_cast<uint8_t>(b[at + 2]) << 16); }
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }

std::optional<ImageSize> checked(uint32_t w, uint32_t h) {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  return ImageSize{w, h};
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::optional<ImageSize> jpeg_size(std::string_view b) {
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<uint8_t>(b[at]) != 0xFF) return std::nullopt;
    const uint8_t marker = static_cast<uint8_t>(b[at + 1]);
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone, with no length field to skip by.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const uint32_t length = be16(b, at + 2);
    if (length < 2) return std::nullopt;
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      if (at + 9 > b.size()) return std::nullopt;
      // The frame header stores height before width.
      return checked(be16(b, at + 7), be16(b, at + 5));
    }
    // The length counts its own two bytes but not the marker's: length 16 moves on by 18.
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<ImageSize> webp_size(std::string_view b) {
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  // Sides are stored minus one, so a stored 799 means 800.
  if (chunk == "VP8X") return checked(le24(b, 24) + 1, le24(b, 27) + 1);
  if (chunk == "VP8L") {
    if (static_cast<uint8_t>(b[20]) != 0x2F) return std::nullopt;
    const uint32_t bits = le32(b, 21);
    return checked((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
  }
  if (chunk == "VP8 ") {
    if (static_cast<uint8_t>(b[23]) != 0x9D || static_cast<uint8_t>(b[24]) != 0x01 ||
        static_cast<uint8_t>(b[25]) != 0x2A)
      return std::nullopt;
    // The low 14 bits are the side; the top two hold a scaling hint.
    return checked(le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  return std::nullopt;
}

std::optional<ImageSize> bmp_size(std::string_view b) {
  if (b.size() < 26) return std::nullopt;
  const uint32_t header = le32(b, 14);
  if (header == 12) return checked(le16(b, 18), le16(b, 20));
  const int32_t w = static_cast<int32_t>(le32(b, 18));
  const int32_t h = static_cast<int32_t>(le32(b, 22));
  // A negative height is a top-down picture; a negative width is damage.
  if (w <= 0 || h == INT32_MIN) return std::nullopt;
  return checked(static_cast<uint32_t>(w), static_cast<uint32_t>(std::abs(h)));
}

}  // namespace

std::optional<ImageSize> read_image_size(std::string_view b) {
  if (b.size() >= 24 && b.starts_with(kPngSignature) && b.substr(12, 4) == "IHDR") return checked(be32(b, 16), be32(b, 20));
  if (b.starts_with("\xFF\xD8\xFF")) return jpeg_size(b);
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return webp_size(b);
  if (b.starts_with("BM")) return bmp_size(b);
  return std::nullopt;
}

}  // namespace kovra::imagen
