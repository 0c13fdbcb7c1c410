/*
 * Tells a picture's format from its leading bytes alone, looking no further than the first 12.
 * sniff_image_mime maps that format to a MIME type.
 */
#include "imagen/preview_sniff.hpp"

namespace kovra::imagen {

PictureFormat picture_format(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return PictureFormat::kPng;
  if (bytes.starts_with("\xFF\xD8\xFF")) return PictureFormat::kJpeg;
  // Bytes 4 to 7 hold the RIFF length and are skipped. The size test comes first because substr
  // throws when it starts past the end.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return PictureFormat::kWebp;
  if (bytes.starts_with("GIF8")) return PictureFormat::kGif;
  if (bytes.starts_with("BM")) return PictureFormat::kBmp;
  return PictureFormat::kOther;
}

std::string_view sniff_image_mime(std::string_view bytes) {
  switch (picture_format(bytes)) {
    case PictureFormat::kJpeg:
      return "image/jpeg";
    case PictureFormat::kWebp:
      return "image/webp";
    case PictureFormat::kGif:
      return "image/gif";
    case PictureFormat::kPng:
    case PictureFormat::kBmp:
    case PictureFormat::kOther:
      break;
  }
  return "image/png";
}

}  // namespace kovra::imagen
