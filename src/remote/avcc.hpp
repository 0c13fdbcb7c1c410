// H.264 byte formats: the encoder speaks Annex-B (start codes), the phone
// takes an AVCDecoderConfigurationRecord and access units whose NAL units
// carry 4-byte big-endian lengths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kovra::remote {

// The NAL units between the start codes of an Annex-B stream.
std::vector<std::string_view> split_annexb(std::string_view bytes);

// The record from the encoder's parameter sets: an Annex-B blob, or NAL
// units each after a 4-byte big-endian length (a length running past the
// end leaves the rest as one unit).
Result<std::string> avcc_from_parameter_sets(std::string_view blob);

// One Annex-B access unit with each start code turned into the unit's length.
Result<std::string> annexb_to_avcc(std::string_view packet);

}  // namespace kovra::remote
