// PNG encoding of 8-bit RGBA images.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.hpp"

namespace kovra::core {

// Writes an 8-bit RGBA image (colour type 6, no interlace) to `path`,
// replacing a file of that name, through an 8 KiB write buffer. Creating the
// file fails with the system error text; the encoder's refusals (a size of 0,
// a pixel count that does not match) and write failures with its message.
Status write_png_rgba(const std::filesystem::path& path, uint32_t width, uint32_t height,
                      std::span<const uint8_t> pixels);

}  // namespace kovra::core
