// The MIME type of picture bytes, told by their first bytes.
#pragma once

#include <string_view>

namespace kovra::imagen {

// "image/png" for the PNG signature, "image/jpeg" for FF D8 FF, "image/webp"
// for RIFF....WEBP, "image/gif" for "GIF8"; anything else "image/png".
std::string_view sniff_image_mime(std::string_view bytes);

}  // namespace kovra::imagen
