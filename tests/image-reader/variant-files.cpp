/*
 * Builds test image files in format variants: tiff_bytes packs each row by kind (grey or palette
 * bits, RGB, CMYK inks, raw floats), lays the rows out in tiles or 8-row strips, and has libtiff
 * write them to a temporary file that it reads back. sun_raster_bytes assembles a Sun raster byte
 * by byte: a big-endian header, an optional planar colour map, and row data, run-length coded by
 * sun_run_length for type 2. colours_of fixes the palette order and index_of looks pixels up in
 * it, so palette indices and colour-map entries agree in both writers.
 */
#include "variant-files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <tiffio.h>

namespace image_files {

namespace {

// The picture's colours in order of first appearance.
std::vector<std::array<uint8_t, 3>> colours_of(const Picture& p) {
    // Linear search per pixel, so the cost grows with pixels times distinct colours; each colour
    // is kept once, at its first position.
    std::vector<std::array<uint8_t, 3>> colours;
    for (size_t i = 0; i < p.rgb.size(); i += 3) {
        const std::array<uint8_t, 3> c = {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
        if (std::find(colours.begin(), colours.end(), c) == colours.end()) {
            colours.push_back(c);
        }
    }
    return colours;
}

// Position of the pixel's colour in `colours`; for a colour not in the list this is
// colours.size().
size_t index_of(const std::vector<std::array<uint8_t, 3>>& colours, const uint8_t* px) {
    return size_t(std::find(colours.begin(), colours.end(), std::array<uint8_t, 3>{px[0], px[1], px[2]}) -
                  colours.begin());
}

// One sample row of the picture as the TIFF kind stores it, packed to `bits`.
std::vector<uint8_t> tiff_row(const Picture& p, int y, const TiffOptions& o,
                              const std::vector<std::array<uint8_t, 3>>& colours) {
    std::vector<uint8_t> row;
    if (o.kind == TiffKind::grey || o.kind == TiffKind::palette) {
        // Bytes per packed row, rounded up: width 5 at 2 bits is (10 + 7) / 8 = 2 bytes,
        // zero-filled so that bits can be ORed in.
        row.assign(size_t(p.width * o.bits + 7) / 8, 0);
        for (int x = 0; x < p.width; x++) {
            const uint8_t* px = p.at(x, y);
            // Grey keeps the red channel's top `bits`: red 200 at 2 bits is 200 >> 6 = 3.
            const unsigned v = o.kind == TiffKind::grey ? unsigned(px[0] >> (8 - o.bits)) : unsigned(index_of(colours, px));
            const size_t bit = size_t(x) * o.bits;
            // Packs most significant bits first: at 2 bits, x = 1 starts at bit 2 and shifts by 8
            // - 2 - 2 = 4, landing in bits 5..4 of byte 0.
            row[bit / 8] |= uint8_t(v << (8 - o.bits - bit % 8));
        }
        return row;
    }
    for (int x = 0; x < p.width; x++) {
        const uint8_t* px = p.at(x, y);
        if (o.kind == TiffKind::rgb) {
            row.insert(row.end(), px, px + 3);
        } else if (o.kind == TiffKind::cmyk) {
            // Inks are the inverse of RGB with no black, so red 255 gives cyan 0.
            row.insert(row.end(), {uint8_t(255 - px[0]), uint8_t(255 - px[1]), uint8_t(255 - px[2]), 0});
        } else {
            for (int c = 0; c < 3; c++) {
                const float f = px[c] / 255.0f;
                // Each float goes in as the bytes it occupies in memory.
                const auto* b = reinterpret_cast<const uint8_t*>(&f);
                row.insert(row.end(), b, b + 4);
            }
        }
    }
    return row;
}

// Deleter so that TIFFClose runs when the handle leaves scope, including when a write throws.
struct TiffClose {
    void operator()(TIFF* t) const { TIFFClose(t); }
};

}  // namespace

std::string tiff_bytes(const Picture& p, const TiffOptions& o) {
    char path[] = "/tmp/variant-tiff-XXXXXX";
    // mkstemp fills in the X's of `path` and creates the file; the descriptor is closed at once
    // because TIFFOpen reopens the file by name.
    const int fd = mkstemp(path);
    if (fd < 0) {
        throw std::runtime_error("cannot make a temporary TIFF");
    }
    close(fd);
    const auto colours = colours_of(p);
    {
        std::unique_ptr<TIFF, TiffClose> t(TIFFOpen(path, "w"));
        if (!t) {
            throw std::runtime_error("libtiff cannot write a TIFF");
        }
        TIFF* tif = t.get();
        const bool one_sample = o.kind == TiffKind::grey || o.kind == TiffKind::palette;
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
        // Floats use 32 bits, grey and palette `o.bits`, and RGB and CMYK 8.
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(o.kind == TiffKind::floats ? 32 : one_sample ? o.bits : 8));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(one_sample ? 1 : o.kind == TiffKind::cmyk ? 4 : 3));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(o.compression));
        if (o.compression == COMPRESSION_JPEG) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 100);
        }
        switch (o.kind) {
            case TiffKind::rgb:
            case TiffKind::floats: TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB); break;
            case TiffKind::grey: TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK); break;
            case TiffKind::cmyk:
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
                TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK);
                break;
            case TiffKind::palette: {
                TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
                std::vector<uint16_t> map[3];
                // The colour map holds 1 << bits entries per channel, zero beyond the picture's
                // colours; *257 stretches 8-bit values to 16 bits (255 * 257 = 65535).
                for (auto& m : map) m.assign(size_t(1) << o.bits, 0);
                // Colours beyond the map's size get no entry.
                for (size_t k = 0; k < colours.size() && k < map[0].size(); k++) {
                    for (int c = 0; c < 3; c++) map[c][k] = uint16_t(colours[k][c] * 257);
                }
                TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
                break;
            }
        }
        if (o.kind == TiffKind::floats) {
            TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        }
        std::vector<std::vector<uint8_t>> rows;
        for (int y = 0; y < p.height; y++) {
            rows.push_back(tiff_row(p, y, o, colours));
        }
        // Every packed row has the same length, read from row 0, so the picture needs at least one
        // row.
        const size_t row_bytes = rows[0].size();
        if (o.tile > 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(o.tile));
            TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(o.tile));
            // Bytes in one tile row: RGB width 48 gives row_bytes 144, and a tile of 16 gives 144
            // * 16 / 48 = 48 bytes, that is 16 pixels of 3.
            const size_t tile_row = row_bytes * size_t(o.tile) / size_t(p.width);  // whole bytes: tile % 16 == 0
            for (int ty = 0; ty < p.height; ty += o.tile) {
                for (int tx = 0; tx < p.width; tx += o.tile) {
                    // A fresh zeroed tile per position, so parts past the picture's right or
                    // bottom edge stay zero.
                    std::vector<uint8_t> tile(tile_row * size_t(o.tile), 0);
                    for (int y = ty; y < std::min(p.height, ty + o.tile); y++) {
                        // Byte offset of column tx; n clips at the right edge: RGB width 40, tile
                        // 16, tx 32 gives from 96, tile_row 48, n = min(48, 120 - 96) = 24.
                        const size_t from = row_bytes * size_t(tx) / size_t(p.width);
                        const size_t n = std::min(tile_row, row_bytes - from);
                        std::copy_n(rows[size_t(y)].begin() + long(from), n, tile.begin() + long(size_t(y - ty) * tile_row));
                    }
                    if (TIFFWriteTile(tif, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0) < 0) {
                        throw std::runtime_error("libtiff cannot write a tile");
                    }
                }
            }
        } else {
            // Strips of 8 rows; scanlines go in from top to bottom.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(8));
            for (int y = 0; y < p.height; y++) {
                if (TIFFWriteScanline(tif, rows[size_t(y)].data(), uint32_t(y), 0) < 0) {
                    throw std::runtime_error("libtiff cannot write a row");
                }
            }
        }
    }
    // The file is read before it is removed.
    std::string bytes = read_file(path);
    unlink(path);
    return bytes;
}

// With bits 2, red 200 becomes 3 and then 3 * 255 / 3 = 255, and red 100 becomes 1 and then 85;
// all three channels take the grey.
Picture grey_at_depth(const Picture& p, int bits) {
    Picture g = p;
    const unsigned top = (1u << bits) - 1;
    for (size_t i = 0; i < g.rgb.size(); i += 3) {
        const unsigned v = unsigned(p.rgb[i] >> (8 - bits));
        g.rgb[i] = g.rgb[i + 1] = g.rgb[i + 2] = uint8_t(v * 255 / top);
    }
    return g;
}

std::string sun_raster_bytes(const Picture& p, int depth, int type, bool mapped) {
    const auto colours = colours_of(p);
    std::string map;
    if (mapped) {
        for (int c = 0; c < 3; c++) {
            // The map is planar: every colour's red, then every green, then every blue.
            for (const auto& colour : colours) map += char(colour[size_t(c)]);
        }
    }
    // Rows padded to 16 bits: width 5 at depth 24 is 120 bits, (120 + 15) / 16 * 2 = 16 bytes.
    const size_t stride = (size_t(p.width) * depth + 15) / 16 * 2;
    std::string raw;
    for (int y = 0; y < p.height; y++) {
        std::string row(stride, '\0');
        for (int x = 0; x < p.width; x++) {
            const uint8_t* px = p.at(x, y);
            if (depth == 1) {
                // Depth 1 sets a pixel's bit, most significant first, only where its red is 0.
                if (px[0] == 0) row[size_t(x) / 8] = char(row[size_t(x) / 8] | (0x80 >> (x % 8)));
            } else if (depth == 8) {
                row[size_t(x)] = char(mapped ? index_of(colours, px) : px[0]);
            } else {
                // Depth 32 puts one pad byte before each pixel's three colour bytes; type 3 stores
                // RGB, the other types BGR.
                const size_t at = size_t(x) * depth / 8 + (depth == 32 ? 1 : 0);
                row[at] = char(type == 3 ? px[0] : px[2]);
                row[at + 1] = char(px[1]);
                row[at + 2] = char(type == 3 ? px[2] : px[0]);
            }
        }
        raw += row;
    }
    // The header's length field is the size of the data after any run-length coding.
    const std::string data = type == 2 ? sun_run_length(raw) : raw;
    std::string b;
    // Eight big-endian words: magic, width, height, depth, data length, type, map type (1 with a
    // map) and map length.
    for (uint32_t v : {0x59A66A95u, uint32_t(p.width), uint32_t(p.height), uint32_t(depth), uint32_t(data.size()),
                       uint32_t(type), uint32_t(mapped ? 1 : 0), uint32_t(map.size())}) {
        put32be(b, v);
    }
    return b + map + data;
}

std::string sun_run_length(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        size_t n = 1;
        while (i + n < raw.size() && raw[i + n] == raw[i] && n < 256) n++;
        // Ten copies of 7 become 0x80 9 7. A run shorter than 3 emits only its first byte, with n
        // reset to 1, so the rest is examined again on the next pass; a lone 0x80 is escaped as
        // 0x80 0.
        if (n >= 3) {
            out += {char(0x80), char(n - 1), raw[i]};
        } else {
            n = 1;
            out += raw[i] == char(0x80) ? std::string("\x80\0", 2) : std::string(1, raw[i]);
        }
        i += n;
    }
    return out;
}

}  // namespace image_files
