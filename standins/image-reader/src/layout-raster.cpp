// BMP, Sun raster and Radiance HDR: rows of pixels after a header, raw or run-length coded.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

// Whether BMP run-length data, walked from `at`, reaches its end-of-bitmap code.
bool bmp_runs_complete(const Bytes& b, size_t at, bool four_bit) {
    const size_t n = b.size();
    for (size_t i = at;;) {
        if (i > n || n - i < 2) {
            return false;
        }
        const unsigned count = b[i], code = b[i + 1];
        i += 2;
        if (count > 0 || code == 0) {
            continue;  // a run, or the end of a line
        }
        if (code == 1) {
            return true;  // the end of the bitmap
        }
        if (code == 2) {
            i += 2;  // a move by (dx, dy)
            continue;
        }
        const size_t bytes = four_bit ? (code + 1) / 2 : code;  // literal pixels, padded to 16 bits
        i += bytes + (bytes & 1);
    }
}

}  // namespace

Layout bmp_layout(const Bytes& b) {
    Layout l;
    l.format = "BMP";
    if (b.size() < 26) {
        return l;
    }
    const uint64_t offset = le32(b, 10);
    const uint32_t header = le32(b, 14);
    int64_t width = 0, height = 0;
    uint64_t bits = 0, compression = 0;
    if (header == 12) {  // the OS/2 core header
        width = le16(b, 18);
        height = le16(b, 20);
        bits = le16(b, 24);
    } else if (header >= 36) {
        if (b.size() < 34) {
            return l;
        }
        width = int32_t(le32(b, 18));
        height = int32_t(le32(b, 22));  // negative: rows top to bottom
        bits = le16(b, 28);
        compression = le32(b, 30);
    } else {
        throw HeaderFault("BMP with an unknown header");
    }
    if (width < 0 || height == INT32_MIN) {
        throw HeaderFault("BMP with a negative width");
    }
    l.width = uint64_t(width);
    l.height = uint64_t(std::abs(height));
    if (offset > b.size()) {
        return l;
    }
    if (compression == 1 || compression == 2) {  // 8- and 4-bit run-length data
        l.complete = bmp_runs_complete(b, offset, compression == 2);
    } else if (compression == 0 || compression == 3 || compression == 6) {
        // Rows are padded to 32 bits; the last may end with its pixels.
        const uint64_t row_bits = mul_sat(l.width, bits);
        const uint64_t stride = ceil_div(row_bits, 32) * 4;
        const uint64_t needed = l.height == 0 ? 0 : mul_sat(stride, l.height - 1) + ceil_div(row_bits, 8);
        l.complete = needed <= b.size() - offset;
    } else {
        l.complete = true;  // compressions the decoder refuses
    }
    return l;
}

Layout sun_raster_layout(const Bytes& b) {
    Layout l;
    l.format = "Sun raster";
    l.decoder = Decoder::sun_raster;
    if (b.size() < 32) {
        return l;
    }
    l.width = be32(b, 4);
    l.height = be32(b, 8);
    const uint64_t depth = be32(b, 12), type = be32(b, 20);
    const uint64_t data = 32 + uint64_t(be32(b, 28));  // after the colour map
    if (data > b.size()) {
        return l;
    }
    // Rows are padded to 16 bits.
    const uint64_t raw = mul_sat(ceil_div(mul_sat(l.width, depth), 16) * 2, l.height);
    if (type == 0 || type == 1 || type == 3) {
        l.complete = raw <= b.size() - data;
    } else if (type == 2) {
        // Run-length: three bytes repeat one byte at most 256 times.
        l.complete = raw / 256 * 3 <= b.size() - data;
    } else {
        l.complete = true;  // types the decoder refuses
    }
    return l;
}

Layout hdr_layout(const Bytes& b) {
    Layout l;
    l.format = "HDR";
    l.decoder = Decoder::stb;
    // Header lines up to an empty one, then the resolution line.
    size_t i = 0;
    std::string line;
    for (bool resolution = false; !resolution;) {
        const size_t end = size_t(std::find(b.begin() + i, b.end(), '\n') - b.begin());
        if (end >= b.size()) {
            return l;
        }
        resolution = end == i;
        i = end + 1;
    }
    const size_t end = size_t(std::find(b.begin() + i, b.end(), '\n') - b.begin());
    if (end >= b.size()) {
        return l;
    }
    line.assign(b.begin() + i, b.begin() + end);
    i = end + 1;
    // The one layout stb reads: "-Y height +X width".
    char* rest = nullptr;
    if (line.compare(0, 3, "-Y ") != 0) {
        throw HeaderFault("HDR image with an unsupported layout");
    }
    const long height = std::strtol(line.c_str() + 3, &rest, 10);
    while (*rest == ' ') {
        rest++;
    }
    if (std::strncmp(rest, "+X ", 3) != 0) {
        throw HeaderFault("HDR image with an unsupported layout");
    }
    const long width = std::strtol(rest + 3, nullptr, 10);
    if (width < 0 || height < 0) {
        throw HeaderFault("HDR image with an unsupported layout");
    }
    l.width = uint64_t(width);
    l.height = uint64_t(height);
    // Four bytes a pixel, or per row a four-byte mark and, per channel, at least one two-byte
    // run for every 127 pixels; stb codes runs only in rows 8 to 32767 pixels long.
    const uint64_t flat = mul_sat(l.width, 4);
    const uint64_t row = l.width >= 8 && l.width < 32768 ? std::min(flat, 4 + 8 * ceil_div(l.width, 127)) : flat;
    l.complete = mul_sat(row, l.height) <= b.size() - i;
    return l;
}

}  // namespace kavri_image::layout
