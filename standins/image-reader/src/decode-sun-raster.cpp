/*
 * Decodes 1-, 8-, 24- and 32-bit Sun rasters into RGB. The header words at bytes 12 to 28 give
 * depth, type, map type and map size, and each is checked first. row_bytes then yields the padded
 * rows, raw in place or run-length expanded into a local buffer. Each pixel is read as a BGR or
 * RGB triple, a map index or a grey value.
 */
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "image-decoders.h"

namespace kavri_image::layout {

namespace {

// The bytes of every row (each padded to 16 bits): raw data where it lies, run-length data
// expanded into `expanded`.
const unsigned char* row_bytes(const Bytes& b, size_t at, uint64_t type, uint64_t size, Bytes& expanded) {
    // Types 0, 1 and 3 are read as raw rows; only type 2 is run-length.
    if (type != 2) {
        // Testing at > size first keeps the subtraction from wrapping.
        if (at > b.size() || b.size() - at < size) {
            throw std::runtime_error("Sun raster: the data ends before the last row");
        }
        return b.data() + at;
    }
    expanded.reserve(size);
    const bool whole = sun_runs(b, at, size, [&](unsigned char value, uint64_t count) {
        // A run reaching past `size` is cut, so expanded never holds more than `size` bytes.
        expanded.insert(expanded.end(), std::min<uint64_t>(count, size - expanded.size()), value);
    });
    if (!whole) {
        throw std::runtime_error("Sun raster: the run-length data ends before the last row");
    }
    return expanded.data();
}

}  // namespace

void decode_sun_raster(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb) {
    const uint64_t depth = be32(b, 12), type = be32(b, 20), map_type = be32(b, 24), map_bytes = be32(b, 28);
    if (type > 3) {
        throw std::runtime_error("Sun raster of type " + std::to_string(type) + " is not read");
    }
    if (depth != 1 && depth != 8 && depth != 24 && depth != 32) {
        throw std::runtime_error("Sun raster of depth " + std::to_string(depth) + " is not read");
    }
    if (map_type > 1 || (map_type == 0 && map_bytes != 0)) {
        throw std::runtime_error("Sun raster with a colour map of type " + std::to_string(map_type) + " is not read");
    }
    // A map of equal red, green and blue planes, for 1- and 8-bit rasters.
    const uint64_t colours = map_bytes / 3;
    // A 24- or 32-bit raster ignores any map it carries.
    const bool mapped = colours > 0 && depth <= 8;
    if (map_bytes % 3 != 0 || colours > 256) {
        throw std::runtime_error("Sun raster with a colour map of " + std::to_string(map_bytes) + " bytes");
    }
    // A 5-pixel 1-bit row gives (5 + 15) / 16 * 2 = 2 bytes.
    const uint64_t stride = (width * depth + 15) / 16 * 2;
    Bytes expanded;
    const unsigned char* rows = row_bytes(b, 32 + map_bytes, type, stride * height, expanded);
    const bool rgb_order = type == 3;
    for (uint64_t y = 0; y < height; y++) {
        const unsigned char* row = rows + y * stride;
        for (uint64_t x = 0; x < width; x++, rgb += 3) {
            if (depth >= 24) {
                // At 32 bits, the first byte of each pixel is skipped.
                const unsigned char* p = row + x * (depth / 8) + (depth == 32 ? 1 : 0);
                rgb[0] = rgb_order ? p[0] : p[2];
                rgb[1] = p[1];
                rgb[2] = rgb_order ? p[2] : p[0];
                continue;
            }
            // 1-bit rasters without a map are black where a bit is set.
            const unsigned index = depth == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
            if (!mapped) {
                const uint8_t grey = depth == 8 ? uint8_t(index) : uint8_t(index ? 0 : 255);
                rgb[0] = rgb[1] = rgb[2] = grey;
                continue;
            }
            if (index >= colours) {
                throw std::runtime_error("Sun raster: a pixel names colour " + std::to_string(index) + " of a map of " +
                                         std::to_string(colours));
            }
            for (int c = 0; c < 3; c++) {
                // The map lies at byte 32 as three planes of `colours` bytes each: red, then
                // green, then blue.
                rgb[c] = b[32 + c * colours + index];
            }
        }
    }
}

}  // namespace kavri_image::layout
