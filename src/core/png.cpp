/*
 * Encodes a pixel buffer to a PNG file through libpng, row by row. libpng reports errors by
 * calling on_error, which stores the text in the Encoder and jumps back to the setjmp point in
 * write_png_rgba, where the structures and the file are released and the text becomes the failure.
 */
#include "core/png.hpp"

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <png.h>

#include "core/sys_error.hpp"

namespace kovra::core {

namespace {

struct Encoder {
  std::string error;
};

// Must not return, as libpng requires of an error handler. The message is copied before the jump
// because libpng's buffer need not outlive it.
void on_error(png_structp png, png_const_charp message) {
  auto* enc = static_cast<Encoder*>(png_get_error_ptr(png));
  enc->error = message ? message : "PNG encoding failed";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

}  // namespace

Status write_png_rgba(const std::filesystem::path& path, uint32_t width, uint32_t height,
                      std::span<const uint8_t> pixels) {
  if (width == 0 || height == 0) return fail("Invalid image width or height");
  // Four bytes per pixel with no row padding: a 2 by 3 image needs exactly 24 bytes. Both checks
  // come before the open, so a refused call leaves an existing file untouched.
  if (pixels.size() != static_cast<size_t>(width) * height * 4) return fail("Invalid pixel data length");

  FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return fail(kovra::last_system_error());
  std::setvbuf(file, nullptr, _IOFBF, 8192);

  Encoder enc;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &enc, on_error, on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(file);
    return fail("PNG encoder could not be created");
  }
  // Errors raised by the libpng calls below resume here with a nonzero result.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return fail(enc.error);
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(width) * 4;
  for (uint32_t row = 0; row < height; ++row)
    png_write_row(png, const_cast<png_bytep>(pixels.data() + row * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);  // a failure of the final flush is not reported
  return {};
}

}  // namespace kovra::core
