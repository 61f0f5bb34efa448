// OpenEXR: the header's attributes, then the offset table, whose every chunk (a block of
// scan lines, or a tile of any level) must lie whole inside the file.
#include <algorithm>
#include <cstring>
#include <string>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

constexpr uint32_t kTiledFlag = 0x200, kDeepFlag = 0x800, kMultiPartFlag = 0x1000;

struct Header {
    bool has_window = false;
    int64_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
    int compression = -1;
    bool has_tiles = false;
    uint64_t tile_width = 0, tile_height = 0;
    int level_mode = 0;  // one level, mipmap, ripmap
    bool round_up = false;
};

// Scan lines per chunk of each compression.
int lines_per_chunk(int compression) {
    static const int lines[] = {1, 1, 1, 16, 32, 16, 32, 32, 32, 256};
    return compression >= 0 && compression < 10 ? lines[compression] : 0;
}

// Reads the attributes; false when the file ends first. `at` ends after the header.
bool read_header(const Bytes& b, size_t& at, Header& h) {
    const size_t n = b.size();
    for (;;) {
        std::string name, type;
        for (std::string* text : {&name, &type}) {
            const size_t end = size_t(std::find(b.begin() + at, b.end(), '\0') - b.begin());
            if (end >= n) {
                return false;
            }
            text->assign(b.begin() + at, b.begin() + end);
            at = end + 1;
            if (name.empty()) {
                return true;  // the empty name ends the header
            }
        }
        if (n - at < 4) {
            return false;
        }
        const uint64_t size = le32(b, at);
        at += 4;
        if (size > n - at) {
            return false;
        }
        const size_t value = at;
        at += size;
        auto i32 = [&](size_t k) { return int64_t(int32_t(le32(b, value + 4 * k))); };
        if (name == "dataWindow" && type == "box2i" && size == 16) {
            h.has_window = true;
            h.x_min = i32(0), h.y_min = i32(1), h.x_max = i32(2), h.y_max = i32(3);
        } else if (name == "compression" && type == "compression" && size == 1) {
            h.compression = b[value];
        } else if (name == "tiles" && type == "tiledesc" && size == 9) {
            h.has_tiles = true;
            h.tile_width = le32(b, value);
            h.tile_height = le32(b, value + 4);
            h.level_mode = b[value + 8] & 15;
            h.round_up = (b[value + 8] >> 4) == 1;
        }
    }
}

// floor or ceil of log2(v), v >= 1.
uint64_t level_log2(uint64_t v, bool round_up) {
    uint64_t k = 0;
    while ((uint64_t(1) << (k + 1)) <= v) {
        k++;
    }
    return round_up && (uint64_t(1) << k) < v ? k + 1 : k;
}

uint64_t level_size(uint64_t size, uint64_t level, bool round_up) {
    const uint64_t shrunk = round_up ? ceil_div(size, uint64_t(1) << level) : size >> level;
    return std::max<uint64_t>(shrunk, 1);
}

// Chunks in the offset table: tiles of every level, or blocks of scan lines.
uint64_t chunk_count(const Header& h, uint64_t width, uint64_t height) {
    if (!h.has_tiles) {
        return ceil_div(height, uint64_t(lines_per_chunk(h.compression)));
    }
    const uint64_t x_levels = level_log2(width, h.round_up) + 1;
    const uint64_t y_levels = level_log2(height, h.round_up) + 1;
    auto tiles = [&](uint64_t lx, uint64_t ly) {
        return std::min(mul_sat(ceil_div(level_size(width, lx, h.round_up), h.tile_width),
                                ceil_div(level_size(height, ly, h.round_up), h.tile_height)),
                        uint64_t(1) << 62);
    };
    uint64_t count = 0;
    if (h.level_mode == 0) {
        count = tiles(0, 0);
    } else if (h.level_mode == 1) {
        for (uint64_t level = 0; level < std::max(x_levels, y_levels); level++) {
            count = std::min(count + tiles(level, level), uint64_t(1) << 62);
        }
    } else {
        for (uint64_t ly = 0; ly < y_levels; ly++) {
            for (uint64_t lx = 0; lx < x_levels; lx++) {
                count = std::min(count + tiles(lx, ly), uint64_t(1) << 62);
            }
        }
    }
    return count;
}

}  // namespace

Layout exr_layout(const Bytes& b) {
    Layout l;
    l.format = "OpenEXR";
    l.decoder = Decoder::opencv_file;
    l.float_samples = true;
    if (b.size() < 8) {
        return l;
    }
    const uint32_t version = le32(b, 4);
    if ((version & 0xFF) != 2) {
        throw HeaderFault("OpenEXR version " + std::to_string(version & 0xFF) + " images are not read");
    }
    if (version & (kDeepFlag | kMultiPartFlag)) {
        throw HeaderFault(std::string(version & kDeepFlag ? "deep" : "multi-part") + " OpenEXR images are not read");
    }
    size_t at = 8;
    Header h;
    if (!read_header(b, at, h)) {
        return l;
    }
    const bool tiled = (version & kTiledFlag) != 0;
    if (!h.has_window || h.x_max < h.x_min || h.y_max < h.y_min || lines_per_chunk(h.compression) == 0 ||
        tiled != h.has_tiles || (tiled && (h.tile_width == 0 || h.tile_height == 0 || h.level_mode > 2))) {
        throw HeaderFault("bad OpenEXR header");
    }
    l.width = uint64_t(h.x_max - h.x_min + 1);
    l.height = uint64_t(h.y_max - h.y_min + 1);
    // Each chunk takes an eight-byte table entry and a header of its own: more chunks than the
    // file has bytes for cannot be there.
    const uint64_t chunks = chunk_count(h, l.width, l.height);
    if (chunks > (b.size() - at) / 8) {
        return l;
    }
    const uint64_t chunk_header = tiled ? 20 : 8;  // tile coordinates and level, or first line; then size
    const uint64_t table_end = at + chunks * 8;
    for (uint64_t k = 0; k < chunks; k++) {
        const uint64_t offset = le64(b, size_t(at + 8 * k));
        if (offset < table_end || offset > b.size() || b.size() - offset < chunk_header) {
            return l;
        }
        const uint64_t size = le32(b, size_t(offset + chunk_header - 4));
        if (size > b.size() - offset - chunk_header) {
            return l;
        }
    }
    l.complete = true;
    return l;
}

}  // namespace kavri_image::layout
