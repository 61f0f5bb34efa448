// GIF and BMP files that end or skip otherwise than their encoders usually write them: GIFs
// without a trailer, with odd control blocks or a screen larger than their image, run-length
// BMPs without end codes or of skipped pixels, and bit-field BMPs of every header size.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image-files.h"

namespace gif_bmp_files {

// The place after a GIF's first image data (its empty sub-block).
size_t gif_first_image_end(const std::string& gif);
// A GIF of image_files::gif_bytes with a graphic control block of `length` bytes put before
// its image, followed by the empty sub-block that would end it or by nothing.
std::string gif_with_control(const std::string& gif, int length, bool terminated);
// The same GIF declaring a logical screen of width x height (its image unchanged).
std::string gif_on_screen(std::string gif, uint32_t width, uint32_t height);
// The same GIF declaring its screen and its image width x height: its data codes far fewer.
std::string gif_declaring(std::string gif, uint32_t width, uint32_t height);

// A picture of palette indices, rows top to bottom, and its palette.
struct Indexed {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> index;
    std::vector<std::array<uint8_t, 3>> palette;  // RGB

    image_files::Picture picture() const;
};
// `width` x `height` in diagonal bands of four colours.
Indexed bands(int width, int height);

// Run-length BMP (8-bit, or 4-bit) of every row bottom first: a run of two pixels, the rest
// as literal pixels (at most 254 at a time; rows at least 5 wide), an end of line; then the
// end of the bitmap.
std::string bmp_rle_bytes(const Indexed& p, bool four_bit);
// An 8-bit run-length BMP header declaring width x height, two colours, then `data`.
std::string bmp_rle_declaring(uint32_t width, uint32_t height, const std::string& data);

// ImageMagick's GIF of a PNG (LZW codes of many pixels), with background colour 0.
std::string magick_gif(const std::string& png_path);
// ImageMagick's BMP (a 124-byte header) of a PNG, by `-define bmp:subtype=SUBTYPE`; subtypes
// with alpha (ARGB...) get an opaque alpha channel first.
std::string magick_bmp(const std::string& png_path, const std::string& subtype);
// A BMP of a 124-byte header cut to 108 bytes, or to 40 with its three masks after it.
std::string bmp_v4_of(const std::string& v5);
std::string bmp_v3_of(const std::string& v5);
// A 32-bit BMP of blue, green, red, alpha bytes whose masks say red, green, blue, alpha
// instead, each pixel's bytes swapped to match: the same picture.
std::string bmp_rgba_masks_of(const std::string& bgra);

}  // namespace gif_bmp_files
