// Files at the edges of the walked formats' rules, built byte by byte: TGA of 15-bit pixels and
// run-length packets that go on into the next row, Sun rasters with a full or a two-colour map,
// Radiance rows at the run-length widths' edges and runs of the largest counts, and PIC
// packets of channels of different sizes. Each builder takes the values as stored, so that a
// test can say what a decoder must make of them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image-files.h"

namespace edge_files {

// ---- TGA ----------------------------------------------------------------------------------

// A 15-bit colour, five bits a channel (0-31), as two little-endian bytes.
std::string tga_rgb555(unsigned r, unsigned g, unsigned b);
// What stb and every other reader make of a five-bit value: v * 255 / 31.
uint8_t from_five_bits(unsigned v);

// A TGA header (no image id, no colour map) of `type` 2 (true colour) or 10 (its run-length
// form), `bits` a pixel, rows top to bottom, then `data` as it is.
std::string tga_bytes(int type, int width, int height, int bits, const std::string& data);
// Run-length packets over `pixels` (each the bytes of one pixel) in file order, never ending
// at a row: equal neighbours in runs of up to 128, the others in raw packets of up to 128.
std::string tga_packets(const std::vector<std::string>& pixels);

// ---- Sun raster ---------------------------------------------------------------------------

// A Sun raster of `depth` 1 or 8, `type` 1 (raw) or 2 (run-length), with a colour map of
// `colours` (red, green, blue each) and the indices of every pixel (rows top to bottom);
// rows padded to 16 bits.
std::string sun_mapped_bytes(int width, int height, int depth, int type, const std::vector<uint8_t>& colours,
                             const std::vector<uint8_t>& indices);

// ---- Radiance HDR -------------------------------------------------------------------------

// A Radiance header (with its format line) and the resolution line of width x height, then
// `rows` as they are.
std::string hdr_bytes(int width, int height, const std::string& rows);
// One run-length row: its mark (2, 2, the width in two bytes), then each channel's codes and
// values as given (red, green, blue, exponent).
std::string hdr_row(int width, const std::string (&channels)[4]);
// Codes of a channel: a run of `count` (1-127) copies of `value`; `values` as they are
// (1-128 of them).
std::string hdr_run(int count, uint8_t value);
std::string hdr_literal(const std::vector<uint8_t>& values);
// What stb shows for a channel value v under exponent e: v * 2^(e - 136), then its tone
// mapping (gamma 2.2, scale 1).
uint8_t hdr_shown(uint8_t value, uint8_t exponent);

// ---- PIC ----------------------------------------------------------------------------------

struct PicPacket {
    int type;          // 0 raw, 1 pure runs, 2 mixed runs
    uint8_t channels;  // 0x80 red, 0x40 green, 0x20 blue, 0x10 alpha
};
// The header of a width x height PIC, its packet list (chained in order), then `data`.
std::string pic_bytes(int width, int height, const std::vector<PicPacket>& packets, const std::string& data);
// One row of a packet: the values of its channels of `row` (RGBA pixels) raw, in pure runs
// (a count, a value) or in mixed runs (a count of raw values, or a repeat of up to 128 with
// a one-byte code or longer with a two-byte count).
std::string pic_row(const PicPacket& packet, const std::vector<std::array<uint8_t, 4>>& row);

}  // namespace edge_files
