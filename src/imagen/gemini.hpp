// The generateContent request of the Gemini API and of Vertex AI.
#pragma once

#include <string>
#include <string_view>

#include "imagen/channel.hpp"

namespace kovra::imagen {

ChannelResult call_gemini(const ImagenChannel& channel);

// The accepted aspect-ratio label nearest to `ratio` (width / height).
std::string snap_aspect_ratio(double ratio);

// The aspect-ratio label of a size text and its resolved pixels; empty for none.
std::string gemini_aspect_ratio(std::string_view size, std::string_view resolved);

Value build_gemini_body(const ImagenChannel& channel, Value parts);

// `text` escaped as one path segment (everything but A-Z a-z 0-9 - . _ ~).
std::string encode_path_segment(std::string_view text);

}  // namespace kovra::imagen
