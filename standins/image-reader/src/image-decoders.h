// The decoders written here, for what the codecs read wrongly or not at all. Each fills
// `rgb` (width x height x 3, rows top to bottom, as stored: no orientation applied) from
// bytes whose layout has been checked, or throws std::runtime_error naming the fault.
#pragma once

#include <cstdint>

#include "image-layout.h"

namespace kavri_image::layout {

// libtiff's RGBA interface, a band of strips or tiles at a time.
void decode_tiff(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb);

// 16- and 32-bit BMPs with bit fields: the red, green and blue masks at byte 54, each field
// scaled to 0-255; alpha dropped.
void decode_bmp_bit_fields(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb);

// 1-, 8-, 24- and 32-bit Sun rasters: grey, palette, BGR or RGB, raw or run-length.
void decode_sun_raster(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb);

// PBM, PGM, PPM (text and binary) and PAM of every tuple type read: samples scaled by their
// maximum, alpha dropped.
void decode_pnm(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb);

// PSD's composite image in grey, indexed, RGB (its alpha's white matte undone) or CMYK, 8 or 16
// bits a sample, raw or run-length; the size is the header's.
void decode_psd(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb);

}  // namespace kavri_image::layout
