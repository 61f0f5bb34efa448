// BMP, Sun raster, Radiance HDR and TGA: rows of pixels after a header, raw or run-length
// coded. Run-length data is walked to where it fills the declared size, the way its decoder
// reads it, since the decoders fill what a cut file lacks (stb's HDR reader loops forever).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

// BMP run-length data as OpenCV's decoder walks it, from `at` to its end-of-bitmap code, past
// the last row, or to the end of the file.
struct BmpRuns {
    bool end_code = false;  // the end-of-bitmap code was reached
    bool past_last_row = false;  // a move past the last row, which ends the decoder's walk
    bool filled = false;  // every pixel was reached
    uint64_t coded = 0;  // pixels of runs and literals; the decoder fills those it skips
    uint64_t bytes = 0;
};

BmpRuns bmp_runs(const Bytes& b, size_t at, uint64_t width, uint64_t height, bool four_bit) {
    BmpRuns r;
    const size_t n = b.size();
    uint64_t x = 0, y = 0;
    bool wrapped = false;  // an 8-bit run that ends its line moves to the next; an end of line after it does not
    size_t i = at;
    while (y < height && i <= n && n - i >= 2) {
        const unsigned count = b[i], code = b[i + 1];
        size_t next = i + 2;
        if (count > 0) {  // a run
            x += count;
            r.coded += count;
            wrapped = !four_bit && x >= width;
            if (wrapped) {
                x = 0, y++;
            }
        } else if (code == 0) {  // the end of a line
            if (!wrapped) {
                x = 0, y++;
            }
            wrapped = false;
        } else if (code == 1) {
            r.end_code = true;
            i = next;
            break;
        } else if (code == 2) {  // a move by (dx, dy), across line ends
            if (n - next < 2) {
                break;
            }
            const uint64_t to = y * width + x + b[next] + uint64_t(b[next + 1]) * width;
            y = to / width, x = to % width;
            next += 2;
            wrapped = false;
        } else {  // literal pixels, padded to 16 bits
            const size_t bytes = four_bit ? (code + 1) / 2 : code;
            next += bytes + (bytes & 1);
            if (next > n) {
                break;
            }
            x += code;
            r.coded += code;
            wrapped = false;
        }
        i = next;
    }
    r.past_last_row = y >= height;
    r.filled = r.past_last_row || (y == height - 1 && x >= width);
    r.coded = std::min(r.coded, width * height);
    r.bytes = std::min(i, n) - at;
    return r;
}

// Bit-field BMPs OpenCV reads wrongly or not at all: it looks for the masks after the header,
// where only a 40-byte header has them, takes only 5-5-5 and 5-6-5 16-bit masks, and reads
// 32-bit pixels as blue, green, red and alpha whatever the masks say. Those whose red, green
// and blue masks (at byte 54) lie before the pixels, each one run of bits, are decoded here.
bool bmp_own_bit_fields(const Bytes& b, uint32_t header, uint64_t offset, uint64_t bits) {
    if ((bits != 16 && bits != 32) || (header != 40 && header < 52) || offset < 66 || b.size() < 66) {
        return false;
    }
    const uint32_t red = le32(b, 54), green = le32(b, 58), blue = le32(b, 62);
    for (uint64_t mask : {red, green, blue}) {
        const uint64_t field = mask == 0 ? 0 : mask >> __builtin_ctzll(mask);
        if (mask == 0 || (field & (field + 1)) != 0 || mask >> bits != 0) {
            return false;
        }
    }
    const bool opencv_reads =
        bits == 32 ? red == 0xFF0000 && green == 0xFF00 && blue == 0xFF
                   : header == 40 && blue == 0x1F && ((red == 0x7C00 && green == 0x3E0) || (red == 0xF800 && green == 0x7E0));
    return !opencv_reads;
}

// Whether Radiance rows from `at` fill the picture as stb reads them. Rows 8 to 32767 pixels
// wide may each be run-length coded (2, 2, the width in two bytes, then per channel counts:
// above 128 a run of one value, else that many values); a row without that mark makes stb
// read flat pixels, four bytes each, for the whole picture from there. stb refuses a run past
// the row's end and loops forever on a count of 0.
bool hdr_rows_complete(const Bytes& b, uint64_t at, uint64_t width, uint64_t height) {
    const uint64_t flat = mul_sat(mul_sat(width, height), 4);
    if (width < 8 || width >= 32768) {
        return flat <= b.size() - at;
    }
    for (uint64_t row = 0; row < height; row++) {
        if (b.size() - at < 4) {
            return false;
        }
        if (b[at] != 2 || b[at + 1] != 2 || (b[at + 2] & 0x80) != 0) {
            return flat <= b.size() - at;
        }
        if (be16(b, at + 2) != width) {
            throw HeaderFault("HDR row " + std::to_string(row + 1) + " is marked " + std::to_string(be16(b, at + 2)) +
                              " pixels wide, not " + std::to_string(width));
        }
        at += 4;
        for (int channel = 0; channel < 4; channel++) {
            for (uint64_t left = width; left > 0;) {
                if (at >= b.size()) {
                    return false;
                }
                const unsigned code = b[at++];
                const uint64_t count = code > 128 ? code - 128 : code;
                if (count == 0 || count > left) {
                    throw HeaderFault("HDR row " + std::to_string(row + 1) + " holds a run " +
                                      (count == 0 ? "of no pixels" : "past its end"));
                }
                at += code > 128 ? 1 : count;
                left -= count;
            }
            if (at > b.size()) {
                return false;
            }
        }
    }
    return true;
}

// Whether run-length TGA packets from `at` cover every pixel: a count byte, then one pixel
// repeated or that many pixels as they are (stb stops within the last packet).
bool tga_packets_complete(const Bytes& b, uint64_t at, uint64_t pixels, uint64_t pixel_bytes) {
    for (uint64_t left = pixels; left > 0;) {
        if (at >= b.size()) {
            return false;
        }
        const unsigned code = b[at++];
        const uint64_t count = std::min<uint64_t>(1 + (code & 127), left);
        at += code & 128 ? pixel_bytes : count * pixel_bytes;
        left -= count;
    }
    return at <= b.size();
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
        if (l.width == 0 || l.height == 0) {
            l.complete = true;  // no pixels to walk to
            return l;
        }
        const BmpRuns runs = bmp_runs(b, offset, l.width, l.height, compression == 2);
        l.complete = runs.end_code || runs.filled;
        l.data_bytes = runs.bytes;
        l.uncoded_pixels = l.width * l.height - runs.coded;
        l.size_bounded = true;  // a run codes at most 255 pixels, and uncoded ones are bounded by coded ones
        l.needs_end_code = !runs.end_code && !runs.past_last_row;
    } else if (compression == 0 || compression == 3 || compression == 6) {
        // Rows are padded to 32 bits; the last may end with its pixels.
        const uint64_t row_bits = mul_sat(l.width, bits);
        const uint64_t stride = ceil_div(row_bits, 32) * 4;
        const uint64_t needed = l.height == 0 ? 0 : mul_sat(stride, l.height - 1) + ceil_div(row_bits, 8);
        l.complete = needed <= b.size() - offset;
        if (compression == 3 && bmp_own_bit_fields(b, header, offset, bits)) {
            l.decoder = Decoder::bmp_bit_fields;
        }
        l.size_bounded = bits > 0;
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
    // Rows are padded to 16 bits; run-length data codes the padding too.
    const uint64_t raw = mul_sat(ceil_div(mul_sat(l.width, depth), 16) * 2, l.height);
    if (type == 0 || type == 1 || type == 3) {
        l.complete = raw <= b.size() - data;
    } else if (type == 2) {
        l.complete = sun_runs(b, data, raw, [](unsigned char, uint64_t) {});
    } else {
        l.complete = true;  // types the decoder refuses
    }
    l.size_bounded = type <= 3 && depth > 0;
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
    l.complete = hdr_rows_complete(b, i, l.width, l.height);
    l.size_bounded = true;
    return l;
}

Layout tga_layout(const Bytes& b) {
    Layout l = stb_layout(b, "TGA");
    const uint64_t pixels = mul_sat(l.width, l.height);
    const uint64_t pixel_bytes = (b[16] + 7u) / 8;  // 15-bit pixels take two bytes
    const uint8_t type = b[2];
    // After the header and the image id, stb skips the first colour map entry's index in
    // bytes and reads the map, of indexed images only.
    uint64_t at = 18 + b[0];
    if (b[1] == 1) {
        at += le16(b, 3) + le16(b, 5) * ((b[7] + 7u) / 8);
    }
    if (at > b.size()) {
        l.complete = false;
    } else if (type == 1 || type == 2 || type == 3) {
        l.complete = mul_sat(pixels, pixel_bytes) <= b.size() - at;
        l.size_bounded = pixel_bytes > 0;
    } else if (type == 9 || type == 10 || type == 11) {
        l.complete = tga_packets_complete(b, at, pixels, pixel_bytes);
        l.size_bounded = pixel_bytes > 0;
    }
    return l;
}

}  // namespace kavri_image::layout
