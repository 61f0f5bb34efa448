/*
 * Builds PSD fixtures byte by byte from PsdFile descriptions. psd_bytes writes the big-endian
 * header, the colour mode data, empty resource and layer sections and the compression code, then
 * the planes, either raw or packed row by row. psd_file and plane_of turn a Picture's channels
 * into such descriptions, and psd_kinds assembles six of them, each paired with the picture a
 * correct decoder shows. header_of reads the header back, and magick_convert writes other fixtures
 * through ImageMagick.
 */
#include "psd-files.h"

#include <stdexcept>
#include <utility>

#include "test-paths.h"

namespace psd_files {

using image_files::FormatFile;
using image_files::Picture;

namespace {

// Writes the low 16 bits of v, big-endian; the char conversions cut off any higher bits.
void put16(std::string& s, uint32_t v) {
    s += char(v >> 8);
    s += char(v);
}

void put32(std::string& s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xFFFF);
}

uint32_t be16_at(const std::string& s, size_t at) { return (uint32_t(uint8_t(s[at])) << 8) | uint8_t(s[at + 1]); }

// One row of a plane as stored: big-endian samples of depth / 8 bytes.
std::string row_bytes(const PsdFile& file, const std::vector<uint16_t>& plane, int y) {
    std::string row;
    for (int x = 0; x < file.width; x++) {
        const uint16_t v = plane[size_t(y) * file.width + x];
        // 16-bit samples take two bytes each, so a 48-wide row is 96 bytes. 8-bit planes keep only
        // each sample's low byte.
        if (file.depth == 16) {
            put16(row, v);
        } else {
            row += char(v);
        }
    }
    return row;
}

// A picture of the blocks whose right half has a red ramp, so that packed rows hold literal
// bytes as well as runs.
Picture varied(int width, int height) {
    Picture p = image_files::blocks(width, height);
    for (int y = 0; y < height; y++) {
        for (int x = width / 2; x < width; x++) {
            // The ramp wraps through uint8_t: at x = 47, y = 31 it is 329 + 93 = 422, stored as
            // 166.
            p.rgb[(size_t(y) * width + x) * 3] = uint8_t(x * 7 + y * 3);
        }
    }
    return p;
}

}  // namespace

Picture grey_of(const Picture& p) {
    Picture g = p;
    for (size_t i = 0; i < g.rgb.size(); i += 3) {
        g.rgb[i + 1] = g.rgb[i + 2] = g.rgb[i];
    }
    return g;
}

std::string psd_bytes(const PsdFile& file) {
    std::string s = "8BPS";
    put16(s, 1);
    // Version 1 sits at bytes 4-5 and six reserved zero bytes follow. That puts channels at 12,
    // height at 14, width at 18, depth at 22 and mode at 24, the offsets header_of reads.
    s += std::string(6, '\0');
    put16(s, uint32_t(file.planes.size()));
    put32(s, uint32_t(file.height));
    put32(s, uint32_t(file.width));
    put16(s, file.depth);
    put16(s, file.mode);
    put32(s, uint32_t(file.colour_data.size()));
    s += file.colour_data;
    put32(s, 0);  // resources
    put32(s, 0);  // layers
    put16(s, file.compression);
    if (file.compression == 0) {
        for (const auto& plane : file.planes) {
            for (int y = 0; y < file.height; y++) s += row_bytes(file, plane, y);
        }
        return s;
    }
    // Rows are packed before any is written because every row's byte count, one per plane per
    // line, must come before the first packed row.
    std::vector<std::string> rows;
    for (const auto& plane : file.planes) {
        for (int y = 0; y < file.height; y++) {
            const std::string raw = row_bytes(file, plane, y);
            // The no-op byte is part of the row, so the row's count includes it.
            rows.push_back((file.no_op_codes ? "\x80" : "") +
                           image_files::packbits(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
        }
    }
    for (const std::string& row : rows) put16(s, uint32_t(row.size()));
    for (const std::string& row : rows) s += row;
    return s;
}

PsdFile psd_file(int width, int height, unsigned mode, unsigned depth, unsigned compression,
          std::vector<std::vector<uint16_t>> planes) {
    PsdFile s;
    s.width = width, s.height = height;
    s.mode = mode, s.depth = depth, s.compression = compression;
    s.planes = std::move(planes);
    return s;
}

std::vector<uint16_t> plane_of(const Picture& p, int channel, unsigned depth) {
    std::vector<uint16_t> plane;
    for (int y = 0; y < p.height; y++) {
        for (int x = 0; x < p.width; x++) {
            const uint16_t v = p.at(x, y)[channel];
            // For example, 200 at x = 1, y = 1 becomes 0xC800 | 48 = 0xC830, and an 8-bit reading
            // keeps 200.
            plane.push_back(depth == 16 ? uint16_t(v << 8 | ((x * 37 + y * 11) & 0xFF)) : v);
        }
    }
    return plane;
}

Header header_of(const std::string& psd) {
    Header h;
    h.channels = be16_at(psd, 12);
    h.depth = be16_at(psd, 22);
    h.mode = be16_at(psd, 24);
    size_t at = 26;
    // Skips the colour mode, resource and layer sections, each a four-byte length followed by its
    // bytes. With all three empty, the compression code is at 38 and data_at is 40. An indexed
    // file's 768-byte table moves them to 806 and 808.
    for (int section = 0; section < 3; section++) {
        at += 4 + ((be16_at(psd, at) << 16) | be16_at(psd, at + 2));
    }
    h.compression = be16_at(psd, at);
    h.data_at = at + 2;
    return h;
}

std::vector<FormatFile> psd_kinds(int width, int height) {
    const Picture p = varied(width, height);
    const std::vector<uint16_t> red = plane_of(p, 0, 8), opaque(red.size(), 0xFFFF);
    std::vector<FormatFile> files;

    // Grey mode 1 at 16 bits shows the red plane, so the expected picture is grey_of(p).
    const PsdFile grey16 = psd_file(width, height, 1, 16, 1, {plane_of(p, 0, 16)});
    files.push_back({"psd-grey16-rle", psd_bytes(grey16), "PSD", grey_of(p)});

    // Indexed: the red values name colours of a table unlike any plane.
    PsdFile indexed = psd_file(width, height, 2, 8, 1, {red});
    // The table holds 256 red entries, then 256 green, then 256 blue; a red value of 10 shows as
    // (5, 245, 50).
    indexed.colour_data.resize(768);
    for (int i = 0; i < 256; i++) {
        indexed.colour_data[i] = char(i / 2);
        indexed.colour_data[256 + i] = char(255 - i);
        indexed.colour_data[512 + i] = char(i * 5);
    }
    Picture shown = p;
    for (size_t i = 0; i < shown.rgb.size(); i += 3) {
        const uint8_t index = p.rgb[i];
        for (int c = 0; c < 3; c++) shown.rgb[i + c] = uint8_t(indexed.colour_data[256 * c + index]);
    }
    files.push_back({"psd-indexed-rle", psd_bytes(indexed), "PSD", shown});

    // CMYK: samples count the paper left; the black plane is none but in the second block (of a
    // colour other than black), all black there.
    PsdFile cmyk = psd_file(width, height, 4, 8, 1, {red, plane_of(p, 1, 8), plane_of(p, 2, 8),
                                              std::vector<uint16_t>(red.size(), 255)});
    Picture inked = p;
    // Zeroes the fourth plane over x 16 to 31 and y 0 to 15, and paints those pixels black in the
    // expected picture. This needs a width of at least 32 and a height of at least 16.
    for (int y = 0; y < 16; y++) {
        for (int x = 16; x < 32; x++) {
            cmyk.planes[3][size_t(y) * width + x] = 0;
            std::fill_n(inked.rgb.begin() + (size_t(y) * width + x) * 3, 3, 0);
        }
    }
    files.push_back({"psd-cmyk-rle", psd_bytes(cmyk), "PSD", inked});

    const PsdFile rgb16 = psd_file(width, height, 3, 16, 1, {plane_of(p, 0, 16), plane_of(p, 1, 16), plane_of(p, 2, 16)});
    // The varying low bytes vanish when 16-bit samples are read at 8 bits, so p itself is
    // expected.
    files.push_back({"psd-rgb16-rle", psd_bytes(rgb16), "PSD", p});
    const PsdFile rgba16 =
        psd_file(width, height, 3, 16, 0, {plane_of(p, 0, 16), plane_of(p, 1, 16), plane_of(p, 2, 16), opaque});
    files.push_back({"psd-rgba16-raw", psd_bytes(rgba16), "PSD", p});
    PsdFile no_ops = psd_file(width, height, 3, 8, 1, {red, plane_of(p, 1, 8), plane_of(p, 2, 8)});
    no_ops.no_op_codes = true;
    files.push_back({"psd-no-op-codes", psd_bytes(no_ops), "PSD", p});
    for (FormatFile& f : files) {
        f.extension = ".psd";
    }
    return files;
}

void magick_convert(const std::string& source, const std::string& options, const std::string& path) {
    std::string out;
    // Only the paths are quoted; options go in as they stand so they may hold several arguments,
    // and 2>&1 brings the message into out.
    const std::string command = "/usr/bin/convert " + kavri_test::shell_quote(source) + " " + options + " " +
                                kavri_test::shell_quote(path) + " 2>&1";
    if (kavri_test::run_command(command, &out) != 0) {
        throw std::runtime_error("ImageMagick could not write " + path + ": " + out);
    }
}

}  // namespace psd_files
