/*
 * Decodes picture bytes into a PixelImage, resizes it and writes it as PNG or JPEG, all in memory.
 * decode_image chooses a reader by the leading bytes; each reader passes the dimensions through
 * within_limits before it allocates samples. Samples lie in `wide` when depth is 16 and in
 * `narrow` otherwise, so later steps branch on depth; only the PNG reader yields 16 bits. libpng
 * errors come back through longjmp, so the PNG functions create their owning objects before
 * setjmp. encode_jpeg flattens to 8-bit RGB first, while encode_png keeps the layout.
 */
#include "imagen/preview_image.hpp"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>

#include "imagen/preview_sniff.hpp"

namespace kovra::imagen {
namespace {

// Widens before multiplying, so the product is formed in size_t and not in 32 bits.
std::size_t sample_count(std::uint32_t width, std::uint32_t height, unsigned channels) {
  return static_cast<std::size_t>(width) * height * channels;
}

// ---- PNG ----

struct PngReader {
  std::string_view bytes;
  // The next unread byte. It never passes bytes.size(), which keeps the subtraction in
  // png_read_from from wrapping.
  std::size_t at = 0;
};

// libpng expects exactly n bytes or a failure, so short input ends in png_error, which does not
// return.
void png_read_from(png_structp png, png_bytep out, png_size_t n) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (reader->bytes.size() - reader->at < n) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->bytes.data() + reader->at, n);
  reader->at += n;
}

struct PngMessage {
  std::string text;
};

// libpng requires an error handler that does not return. This one stores the text and jumps to the
// setjmp of the function that created the struct; encode_png reports the text, decode_png drops
// it.
void png_on_error(png_structp png, png_const_charp message) {
  auto* m = static_cast<PngMessage*>(png_get_error_ptr(png));
  m->text = message ? message : "PNG error";
  png_longjmp(png, 1);
}

// Drops warnings; with a null handler libpng would print them to stderr.
void png_on_warning(png_structp, png_const_charp) {}

// Holds the row pointers outside the setjmp frame.
struct PngRows {
  std::vector<png_bytep> rows;
};

// Asks libpng for plain 8- or 16-bit samples and lets it write straight into the image's own
// buffer. A libpng error gives up the whole picture, even one raised in the chunks after the
// pixels.
std::optional<PixelImage> decode_png(std::string_view bytes) {
  PngMessage message;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, png_on_error, png_on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Also reached when `png` itself is null; the destroy call accepts that.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  PngReader reader{bytes};
  // Both objects are made before setjmp and live on the heap: longjmp runs no destructors, and
  // locals changed after setjmp have no reliable value after the jump. These pointers do not
  // change, so the error path frees both normally.
  auto image = std::make_unique<PixelImage>();
  auto rows = std::make_unique<PngRows>();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &reader, png_read_from);
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!within_limits(width, height)) png_error(png, "picture too large");
  const int color = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  // Palette indices become RGB, grey below 8 bits becomes 8-bit, and a tRNS chunk becomes an alpha
  // channel. A palette picture with tRNS thus leaves with 4 channels, a grey one with 2.
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  // PNG stores 16-bit samples high byte first; swapped, they can be read as uint16_t on a
  // little-endian machine.
  if (depth == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  // From here on the info describes the converted rows, so channels, depth and row size are read
  // after this call. The conversions and the interlace handling have to be requested before it.
  png_read_update_info(png, info);

  image->width = width;
  image->height = height;
  image->channels = png_get_channels(png, info);
  image->depth = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  if (image->channels < 1 || image->channels > 4) png_error(png, "unsupported layout");
  const std::size_t count = sample_count(width, height, image->channels);
  const std::size_t stride = static_cast<std::size_t>(width) * image->channels * (image->depth / 8);
  // The row pointers step by `stride`; a larger row from libpng would run into the next one and,
  // at the end, past the buffer.
  if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row size");
  rows->rows.resize(height);
  png_bytep base;
  if (image->depth == 16) {
    image->wide.resize(count);
    base = reinterpret_cast<png_bytep>(image->wide.data());
  } else {
    image->narrow.resize(count);
    base = image->narrow.data();
  }
  // `base` is a byte pointer and `stride` counts bytes, for 16-bit samples too.
  for (png_uint_32 y = 0; y < height; ++y) rows->rows[y] = base + y * stride;
  png_read_image(png, rows->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return std::move(*image);
}

// ---- JPEG ----

using TjHandle = std::unique_ptr<void, int (*)(tjhandle)>;

std::optional<PixelImage> decode_jpeg(std::string_view bytes) {
  TjHandle tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, bytes.size(), &width, &height, &subsamp, &colorspace) != 0) {
    return std::nullopt;
  }
  if (!within_limits(width, height)) return std::nullopt;
  PixelImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  // Grey stays one channel; for other colour spaces RGB is requested.
  image.channels = colorspace == TJCS_GRAY ? 1 : 3;
  image.narrow.resize(sample_count(image.width, image.height, image.channels));
  const int format = image.channels == 1 ? TJPF_GRAY : TJPF_RGB;
  // turbojpeg also returns non-zero for mere warnings, after which the picture is still kept. The
  // pitch of 0 means rows without padding, matching the buffer size above.
  if (tjDecompress2(tj.get(), data, bytes.size(), image.narrow.data(), width, 0, height, format, 0) != 0 &&
      tjGetErrorCode(tj.get()) != TJERR_WARNING) {
    return std::nullopt;
  }
  return image;
}

// ---- WebP ----

std::optional<PixelImage> decode_webp(std::string_view bytes) {
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (!within_limits(features.width, features.height)) return std::nullopt;
  PixelImage image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.channels = features.has_alpha ? 4 : 3;
  image.narrow.resize(sample_count(image.width, image.height, image.channels));
  // In bytes, without padding; at the side limit with alpha it is 16384 * 4 = 65536.
  const int stride = features.width * image.channels;
  const uint8_t* done = features.has_alpha
                            ? WebPDecodeRGBAInto(data, bytes.size(), image.narrow.data(), image.narrow.size(), stride)
                            : WebPDecodeRGBInto(data, bytes.size(), image.narrow.data(), image.narrow.size(), stride);
  if (done == nullptr) return std::nullopt;
  return image;
}

// ---- BMP ----

std::uint32_t le32(std::string_view b, std::size_t at) {
  // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the higher
  // bits. Indexes are not checked here, so the caller tests the size first. Bytes 36 00 00 00
  // (hex) give 54.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

// One colour channel described by a bit mask, scaled to 8 bits.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;

  // Splits a mask into shift and largest value: 0x7C00 gives shift 10 and max 31. A zero mask is
  // valid and stands for an absent channel.
  static std::optional<MaskChannel> of(std::uint32_t mask) {
    MaskChannel c;
    c.mask = mask;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    const std::uint32_t bits = mask >> c.shift;
    // Adding 1 to a single run of ones carries past it: 0b111 & 0b1000 is 0, while 0b101 & 0b110
    // is 0b100 and is refused.
    if ((bits & (bits + 1)) != 0) return std::nullopt;  // not one run of bits
    c.max = bits;
    return c;
  }
  std::uint8_t read(std::uint32_t px) const {
    // An absent channel reads as 0, and the division below never sees a zero max.
    if (max == 0) return 0;
    // Adding half of max rounds to nearest: with max 31, a value of 16 gives (4080 + 15) / 31 =
    // 132.
    return static_cast<std::uint8_t>((((px & mask) >> shift) * 255 + max / 2) / max);
  }
};

}  // namespace

// Tests headers, masks, palette and pixel range against the size first, then writes the rows top
// down as RGB or RGBA. Offsets count from the start of the file, its 14-byte file header included.
std::optional<PixelImage> decode_bmp(std::string_view b) {
  // 26 bytes are the file header plus the smallest info header of 12, enough for the fields read
  // up to byte 25.
  if (b.size() < 26 || !b.starts_with("BM")) return std::nullopt;
  const std::uint32_t pixel_offset = le32(b, 10);
  const std::uint32_t header = le32(b, 14);
  std::int64_t width = 0, height = 0;
  unsigned planes = 0, bpp = 0;
  std::uint32_t compression = 0, colours_used = 0;
  if (header == 12) {
    width = le16(b, 18);
    height = le16(b, 20);
    planes = le16(b, 22);
    bpp = le16(b, 24);
  } else if (header >= 40 && header <= 124) {
    if (b.size() < 14 + std::size_t{header}) return std::nullopt;
    // Read as signed and held in 64 bits, so negating even the lowest 32-bit height cannot
    // overflow.
    width = static_cast<std::int32_t>(le32(b, 18));
    height = static_cast<std::int32_t>(le32(b, 22));
    planes = le16(b, 26);
    bpp = le16(b, 28);
    compression = le32(b, 30);
    colours_used = le32(b, 46);
  } else {
    return std::nullopt;
  }
  // A negative height stores the rows top down; its size is checked like any other.
  const bool top_down = height < 0;
  height = top_down ? -height : height;
  if (planes != 1 || !within_limits(width, height)) return std::nullopt;

  std::optional<MaskChannel> red = MaskChannel{}, green = MaskChannel{}, blue = MaskChannel{}, alpha = MaskChannel{};
  // The masks follow a 40-byte header directly, or lie at the same offset inside a longer one.
  const std::size_t masks_at = 14 + 40;
  if (compression == 3 || compression == 6) {
    if (bpp != 16 && bpp != 32) return std::nullopt;
    const std::size_t n_masks = compression == 6 || header >= 56 ? 4 : 3;
    if (b.size() < masks_at + 4 * n_masks) return std::nullopt;
    red = MaskChannel::of(le32(b, masks_at));
    green = MaskChannel::of(le32(b, masks_at + 4));
    blue = MaskChannel::of(le32(b, masks_at + 8));
    if (n_masks == 4) alpha = MaskChannel::of(le32(b, masks_at + 12));
  } else if (compression == 0) {
    if (bpp == 16) {
      red = MaskChannel::of(0x7C00), green = MaskChannel::of(0x03E0), blue = MaskChannel::of(0x001F);
    } else if (bpp == 32) {
      red = MaskChannel::of(0xFF0000), green = MaskChannel::of(0xFF00), blue = MaskChannel::of(0xFF);
    } else if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;  // run-length and embedded JPEG/PNG are not read
  }
  // Empty means a mask with gaps. An absent channel is not empty; it holds a zero mask.
  if (!red || !green || !blue || !alpha) return std::nullopt;

  // The palette of 1, 4 and 8 bits a pixel, as RGB triples.
  std::vector<std::uint8_t> palette;
  if (bpp <= 8) {
    const std::uint64_t max_colours = std::uint64_t{1} << bpp;
    // A count of 0 means the full palette, and a larger count is capped: at 4 bits a pixel both 0
    // and 300 give 16.
    const std::uint64_t colours = colours_used == 0 ? max_colours : std::min<std::uint64_t>(colours_used, max_colours);
    const std::size_t entry = header == 12 ? 3 : 4;
    const std::uint64_t at = 14 + std::uint64_t{header};
    if (at + colours * entry > b.size()) return std::nullopt;
    for (std::uint64_t i = 0; i < colours; ++i) {
      // Entries are stored blue, green, red; the fourth byte of the longer form is skipped.
      const std::size_t p = at + i * entry;
      palette.insert(palette.end(), {static_cast<std::uint8_t>(b[p + 2]), static_cast<std::uint8_t>(b[p + 1]),
                                     static_cast<std::uint8_t>(b[p])});
    }
  }

  // Stored rows are padded to 4 bytes: width 5 at 24 bits is 120 bits, and (120 + 31) / 32 * 4 =
  // 16 bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bpp + 31) / 32 * 4;
  // The offset is tested first so that the subtraction cannot wrap. The row reads below rely on
  // this check and make none of their own.
  if (pixel_offset > b.size() || stride * static_cast<std::uint64_t>(height) > b.size() - pixel_offset) {
    return std::nullopt;
  }
  PixelImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.channels = alpha->mask != 0 ? 4 : 3;
  image.narrow.resize(sample_count(image.width, image.height, image.channels));
  std::uint8_t* out = image.narrow.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Bottom-up files hold the last row first: with height 3, y = 0 takes stored row 2.
    const std::uint32_t stored_row = top_down ? y : image.height - 1 - y;
    const std::string_view row = b.substr(pixel_offset + stored_row * stride, stride);
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (bpp <= 8) {
        const std::size_t bit = std::size_t{x} * bpp;
        const unsigned byte = static_cast<unsigned char>(row[bit / 8]);
        // The leftmost pixel sits in the highest bits. At 4 bits a pixel, x = 1 starts at bit 4,
        // so the shift is 8 - 4 - 4 = 0 and the low half is taken.
        const unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette shorter than the bit depth allows leaves indexes without a colour; one of them
        // refuses the picture.
        if (std::size_t{index} * 3 >= palette.size()) return std::nullopt;
        out = std::copy_n(palette.data() + std::size_t{index} * 3, 3, out);
      } else if (bpp == 24) {
        const std::size_t p = std::size_t{x} * 3;
        *out++ = static_cast<std::uint8_t>(row[p + 2]);
        *out++ = static_cast<std::uint8_t>(row[p + 1]);
        *out++ = static_cast<std::uint8_t>(row[p]);
      } else {
        const std::uint32_t px = bpp == 16 ? le16(row, std::size_t{x} * 2) : le32(row, std::size_t{x} * 4);
        *out++ = red->read(px);
        *out++ = green->read(px);
        *out++ = blue->read(px);
        if (image.channels == 4) *out++ = alpha->read(px);
      }
    }
  }
  return image;
}

// The product is formed only after both sides have passed, so it cannot overflow. 8192 × 8192
// equals kMaxPixels and passes; 16384 × 16384 has valid sides but too many pixels.
bool within_limits(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
         static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kMaxPixels;
}

std::optional<PixelImage> decode_image(std::string_view bytes) {
  switch (picture_format(bytes)) {
    case PictureFormat::kPng:
      return decode_png(bytes);
    case PictureFormat::kJpeg:
      return decode_jpeg(bytes);
    case PictureFormat::kWebp:
      return decode_webp(bytes);
    case PictureFormat::kBmp:
      return decode_bmp(bytes);
    case PictureFormat::kGif:
    case PictureFormat::kOther:
      break;
  }
  return std::nullopt;
}

// 4000 × 3000 with bound 1024 takes the ratio 0.256 and gives 1024 × 768. The minimum matters for
// thin pictures: 10000 × 2 with bound 1000 would round the height 0.2 to 0, but gets 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, double bound) {
  const double ratio = std::min(bound / width, bound / height);
  const auto side = [ratio](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * ratio)));
  };
  return {side(width), side(height)};
}

namespace {

// For one axis: per target index, the first source index and the weights of
// the source pixels its span covers.
struct Span {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

// Cuts `from` source pixels into `to` equal stretches; `to` must not be 0. From 5 to 2 the scale
// is 2.5: target 0 starts at pixel 0 with weights 0.4, 0.4, 0.2, and target 1 at pixel 2 with 0.2,
// 0.4, 0.4, so pixel 2 is shared half and half.
std::vector<Span> spans(std::uint32_t from, std::uint32_t to) {
  const double scale = static_cast<double>(from) / to;
  std::vector<Span> out(to);
  for (std::uint32_t i = 0; i < to; ++i) {
    const double start = i * scale;
    // Rounding may put the last end slightly beyond the axis; the minimum holds it at the edge.
    const double end = std::min<double>(from, (i + 1) * scale);
    auto s = static_cast<std::uint32_t>(start);
    out[i].first = s;
    for (; s < from && s < end; ++s) {
      const double w = std::min<double>(end, s + 1.0) - std::max<double>(start, s);
      // Dividing the covered length by the scale makes the weights of a span add up to about 1,
      // which keeps the brightness.
      out[i].weights.push_back(static_cast<float>(w / scale));
    }
  }
  return out;
}

// Resizes in two passes: each source row is first resampled across to the target width, then the
// rows of a vertical span are summed by weight into `acc`. Sums stay in float, so rounding happens
// once, at the end.
template <typename T>
void resize_samples(const std::vector<T>& src, std::uint32_t sw, std::uint32_t sh, unsigned ch, std::vector<T>& dst,
                    std::uint32_t dw, std::uint32_t dh) {
  const std::vector<Span> xs = spans(sw, dw);
  const std::vector<Span> ys = spans(sh, dh);
  const std::size_t row_len = std::size_t{dw} * ch;
  // Source rows resampled across, two at a time: neighbouring target rows
  // share at most the row between them.
  std::vector<float> cache[2] = {std::vector<float>(row_len), std::vector<float>(row_len)};
  // -1 equals no source row, so both slots start empty.
  std::int64_t cached[2] = {-1, -1};
  const auto across = [&](std::uint32_t sy) -> const std::vector<float>& {
    // Source rows are asked for in ascending order, so two consecutive rows fall into different
    // slots and the one shared by two target rows is not computed twice. The returned reference
    // holds until another row of the same parity is built.
    const unsigned slot = sy % 2;
    if (cached[slot] == sy) return cache[slot];
    std::vector<float>& row = cache[slot];
    const T* in = src.data() + std::size_t{sy} * sw * ch;
    for (std::uint32_t x = 0; x < dw; ++x) {
      for (unsigned c = 0; c < ch; ++c) {
        float acc = 0;
        const Span& span = xs[x];
        for (std::size_t k = 0; k < span.weights.size(); ++k) acc += span.weights[k] * in[(span.first + k) * ch + c];
        row[std::size_t{x} * ch + c] = acc;
      }
    }
    cached[slot] = sy;
    return row;
  };
  constexpr float kMax = std::numeric_limits<T>::max();
  dst.assign(row_len * dh, 0);
  std::vector<float> acc(row_len);
  for (std::uint32_t y = 0; y < dh; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const Span& span = ys[y];
    for (std::size_t k = 0; k < span.weights.size(); ++k) {
      const std::vector<float>& row = across(span.first + static_cast<std::uint32_t>(k));
      for (std::size_t i = 0; i < row_len; ++i) acc[i] += span.weights[k] * row[i];
    }
    T* out = dst.data() + std::size_t{y} * row_len;
    // Rounded first, because the cast cuts off fractions, and clamped, because casting a float
    // outside the range of T is undefined.
    for (std::size_t i = 0; i < row_len; ++i) out[i] = static_cast<T>(std::clamp(std::round(acc[i]), 0.0f, kMax));
  }
}

// Grey is repeated into all three channels and alpha is dropped without blending; encode_preview
// sends pictures with alpha to encode_png instead.
std::vector<std::uint8_t> to_rgb8(const PixelImage& image) {
  const std::size_t pixels = std::size_t{image.width} * image.height;
  std::vector<std::uint8_t> out(pixels * 3);
  const auto sample = [&](std::size_t i) -> std::uint8_t {
    // 257 is 65535 / 255, and adding 128 rounds to nearest: 128 gives 0, 129 gives 1 and 65535
    // gives 255.
    if (image.depth == 16) return static_cast<std::uint8_t>((image.wide[i] + 128u) / 257u);
    return image.narrow[i];
  };
  for (std::size_t p = 0; p < pixels; ++p) {
    const std::size_t at = p * image.channels;
    if (image.channels <= 2) {
      out[p * 3] = out[p * 3 + 1] = out[p * 3 + 2] = sample(at);
    } else {
      for (int c = 0; c < 3; ++c) out[p * 3 + c] = sample(at + c);
    }
  }
  return out;
}

void png_write_to(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// Must be passed even though it does nothing: given null, libpng would use its own flush, which
// treats the output string as a FILE.
void png_flush_none(png_structp) {}

}  // namespace

PixelImage resize_area(const PixelImage& image, std::uint32_t width, std::uint32_t height) {
  PixelImage out;
  out.width = width;
  out.height = height;
  out.channels = image.channels;
  out.depth = image.depth;
  if (image.depth == 16) {
    resize_samples(image.wide, image.width, image.height, image.channels, out.wide, width, height);
  } else {
    resize_samples(image.narrow, image.width, image.height, image.channels, out.narrow, width, height);
  }
  return out;
}

Result<std::string> encode_jpeg(const PixelImage& image, int quality) {
  TjHandle tj(tjInitCompress(), tjDestroy);
  if (!tj) return fail(tjGetErrorStr2(nullptr));
  const std::vector<std::uint8_t> rgb = to_rgb8(image);
  // Starting from null lets turbojpeg allocate the buffer, which then has to go back through
  // tjFree on both paths, after the bytes have been copied out.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), rgb.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height), TJPF_RGB,
                  &jpeg, &size, TJSAMP_420, quality, 0) != 0) {
    std::string error = tjGetErrorStr2(tj.get());
    tjFree(jpeg);
    return fail(std::move(error));
  }
  std::string out(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  return out;
}

Result<std::string> encode_png(const PixelImage& image, bool fast) {
  // Indexed by channel count. Entry 0 only fills the place, since the check below refuses 0
  // channels.
  static constexpr int kColour[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                    PNG_COLOR_TYPE_RGBA};
  if (image.width == 0 || image.height == 0 || image.channels < 1 || image.channels > 4) {
    return fail("Invalid image width or height");
  }
  PngMessage message;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &message, png_on_error, png_on_warning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return fail("PNG encoder could not be created");
  }
  // Made before setjmp for the same reason as in decode_png: the error path can still free it.
  auto out = std::make_unique<std::string>();
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail(message.text);
  }
  png_set_write_fn(png, out.get(), png_write_to, png_flush_none);
  png_set_IHDR(png, info, image.width, image.height, image.depth, kColour[image.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (fast) {
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  }
  png_write_info(png, info);
  // Set between the header and the first row; it puts the high byte first as rows are written and
  // leaves `image` unchanged.
  if (image.depth == 16) png_set_swap(png);
  // Counts samples, not bytes, because it is added to typed pointers.
  const std::size_t stride = std::size_t{image.width} * image.channels;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const void* row = image.depth == 16 ? static_cast<const void*>(image.wide.data() + y * stride)
                                        : static_cast<const void*>(image.narrow.data() + y * stride);
    png_write_row(png, static_cast<png_const_bytep>(row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::move(*out);
}

}  // namespace kovra::imagen
