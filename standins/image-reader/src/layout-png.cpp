// PNG: chunks walked by their lengths to the end chunk.
#include <cstring>
#include <string>

#include <zlib.h>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

// Deflate codes at most 258 bytes with one two-bit match.
constexpr uint64_t kDeflateMaxRatio = 1032;

uint64_t samples_per_pixel(unsigned colour_type) {
    switch (colour_type) {
        case 0: return 1;  // grey
        case 2: return 3;  // RGB
        case 3: return 1;  // palette index
        case 4: return 2;  // grey, alpha
        case 6: return 4;  // RGBA
        default: return 0;
    }
}

// The bit depths the format allows for a colour type.
bool depth_allowed(unsigned colour_type, unsigned depth) {
    switch (colour_type) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

}  // namespace

Layout png_layout(const Bytes& b) {
    Layout l;
    l.format = "PNG";
    const size_t n = b.size();
    if (n < 8 + 12 + 13) {
        return l;
    }
    if (be32(b, 8) != 13 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
        throw HeaderFault("PNG without a header chunk");
    }
    // The header's checksum covers its type and data.
    if (crc32(crc32(0, nullptr, 0), b.data() + 12, 4 + 13) != be32(b, 29)) {
        throw HeaderFault("PNG header chunk with a wrong checksum");
    }
    if (!depth_allowed(b[25], b[24])) {
        throw HeaderFault("PNG of colour type " + std::to_string(b[25]) + " with bit depth " + std::to_string(b[24]) +
                          " is not read");
    }
    l.width = be32(b, 16);
    l.height = be32(b, 20);
    const uint64_t bits = samples_per_pixel(b[25]) * b[24];
    bool image_data_seen = false;
    size_t i = 8;
    while (n - i >= 12) {
        const size_t length = be32(b, i);
        if (length > n - i - 12) {
            return l;
        }
        const unsigned char* type = b.data() + i + 4;
        if (std::memcmp(type, "IEND", 4) == 0) {
            l.complete = true;
            break;
        }
        if (std::memcmp(type, "IDAT", 4) == 0) {
            image_data_seen = true;
            l.data_bytes += length;
        }
        // The EXIF chunk counts where the format puts it, before the image data.
        if (std::memcmp(type, "eXIf", 4) == 0 && !image_data_seen) {
            l.orientation = exif_orientation(type + 4, length);
        }
        i += 12 + length;
    }
    // The image data is one zlib stream of the filtered rows, which hold at least every pixel's bits.
    l.least_data_bytes = mul_sat(mul_sat(l.width, l.height), bits) / 8 / kDeflateMaxRatio;
    l.size_bounded = true;
    return l;
}

}  // namespace kavri_image::layout
