// PNG: chunks walked by their lengths to the end chunk.
#include <cstring>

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

}  // namespace

Layout png_layout(const Bytes& b) {
    Layout l;
    l.format = "PNG";
    const size_t n = b.size();
    if (n < 8 + 8 + 13) {
        return l;
    }
    if (be32(b, 8) != 13 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
        throw HeaderFault("PNG without a header chunk");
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
    return l;
}

}  // namespace kavri_image::layout
