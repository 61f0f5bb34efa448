// Image files in the variants the formats allow beyond what the common encoders write: TIFFs
// of every photometric and bit depth libtiff writes, tiled or in strips, and Sun rasters of
// every depth and type. Written with libtiff or byte by byte.
#pragma once

#include <string>

#include "image-files.h"

namespace image_files {

enum class TiffKind {
    rgb,      // 8-bit RGB
    grey,     // the red channel, `bits` deep (1, 2, 4, 8), black at 0
    palette,  // indices `bits` deep into the picture's own colours (at most 1 << bits)
    cmyk,     // 8-bit inks, C = 255 - R, M = 255 - G, Y = 255 - B, K = 0
    floats,   // 32-bit float RGB, the 8-bit values over 255
};

struct TiffOptions {
    TiffKind kind = TiffKind::rgb;
    int bits = 8;
    int compression = 1;  // libtiff's COMPRESSION_* value
    int tile = 0;         // tile side (a multiple of 16); 0: strips of 8 rows
};
std::string tiff_bytes(const Picture& p, const TiffOptions& options);

// The picture as a grey TIFF of `bits` shows it: the red channel's top bits, stretched back
// to 0..255 as libtiff's reader does (v * 255 / (2^bits - 1)).
Picture grey_at_depth(const Picture& p, int bits);

// Sun raster: depth 1 (black where the picture is black), 8 (grey of the red channel, or
// indices into a colour map of the picture's colours with `mapped`), 24 or 32; type 1
// (standard, BGR), 2 (run-length, BGR) or 3 (RGB). Rows padded to 16 bits.
std::string sun_raster_bytes(const Picture& p, int depth, int type, bool mapped = false);
// Sun's run-length code of raw rows: 0x80 n v is n + 1 copies of v, 0x80 0 is one 0x80.
std::string sun_run_length(const std::string& raw);

}  // namespace image_files
