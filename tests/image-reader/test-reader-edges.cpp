// The walked formats at the edges of their rules, with files the other tests never read: TGA
// of 15-bit pixels and packets that go on into the next row, Sun rasters with a full and a
// two-colour map, TIFFs larger than a quarter megabyte and with a broken strip, PNG of every
// allowed depth and colour type, Radiance rows at the run-length widths' edges and runs of
// the largest counts, and PIC packets whose values differ in size.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tiffio.h>

#include "edge-files.h"
#include "image-files.h"
#include "image-reader.h"
#include "independent-decoder.h"
#include "reader-checks.h"
#include "test-paths.h"
#include "variant-files.h"

namespace {

using image_files::Picture;
using namespace reader_checks;

constexpr const char* kConvert = "/usr/bin/convert";

// The reader's picture of `path`, held against `expected`; "" when equal, else what differs.
std::string picture_fault(const std::string& path, const Picture& expected) {
    const std::string refused = read_error(path);
    if (!refused.empty()) {
        return refused;
    }
    const Picture decoded = read_picture(path);
    if (decoded == expected) {
        return "";
    }
    return "decoded " + std::to_string(decoded.width) + "x" + std::to_string(decoded.height) + ", expected " +
           std::to_string(expected.width) + "x" + std::to_string(expected.height) + ", largest difference " +
           std::to_string(image_files::max_difference(decoded, expected));
}

// Every cut of `bytes` from `from` (past its header) to its last byte is refused as cut short;
// the first cut that is not fails the test.
void expect_every_cut_truncated(const std::string& dir, const std::string& name, const std::string& bytes,
                                size_t from) {
    for (size_t size = from; size < bytes.size(); size++) {
        const std::string path = dir + "/cut-" + std::to_string(size) + "-" + name;
        image_files::write_file(path, bytes.substr(0, size));
        const std::string refused = read_error(path);
        if (refused != "Image file " + path + " is truncated") {
            ADD_FAILURE() << "cut to " << size << " of " << bytes.size() << " bytes: "
                          << (refused.empty() ? "a picture" : refused);
            return;
        }
    }
}

// ImageMagick writes `path` from its own arguments.
void magick_write(const std::string& arguments, const std::string& path) {
    const std::string command = std::string(kConvert) + " " + arguments + " " + kavri_test::shell_quote(path);
    ASSERT_EQ(kavri_test::run_command(command + " 2>&1"), 0) << command;
}

Picture picture_of(int width, int height, const std::vector<std::array<uint8_t, 3>>& pixels) {
    Picture p{width, height, {}};
    for (const auto& px : pixels) p.rgb.insert(p.rgb.end(), px.begin(), px.end());
    return p;
}

// ---- TGA ----------------------------------------------------------------------------------

// 15-bit pixels take two bytes each, raw or in packets; packets, raw ones and runs, go on
// from one row into the next, as stb reads them. Every cut of the pixels is refused (a
// picture stb would fill out with black), and the whole file shows what ImageMagick shows.
TEST(ReaderEdges, TgaFifteenBitPixelsAndPacketsAcrossRows) {
    const std::string dir = kavri_test::temp_dir("reader-edges-tga");
    // Five-bit values whose v * 255 / 31 is no rounding question (every reader agrees).
    const unsigned five[][3] = {{0, 0, 0},   {31, 31, 31}, {31, 5, 0},  {9, 27, 14}, {18, 23, 31},
                                {5, 9, 18},  {27, 0, 23},  {14, 31, 9}, {23, 18, 5}, {0, 14, 27}};
    // Width 5: raw packet 3-5, runs 6-11 and 16-19 and raw packet 12-15 cross a row's end.
    const int order[20] = {0, 0, 0, 1, 2, 3, 4, 4, 4, 4, 4, 4, 5, 6, 7, 8, 9, 9, 9, 9};
    std::vector<std::string> fifteen, twenty_four;
    std::vector<std::array<uint8_t, 3>> shown;
    for (int k : order) {
        const unsigned* v = five[k];
        fifteen.push_back(edge_files::tga_rgb555(v[0], v[1], v[2]));
        const std::array<uint8_t, 3> rgb = {edge_files::from_five_bits(v[0]), edge_files::from_five_bits(v[1]),
                                            edge_files::from_five_bits(v[2])};
        twenty_four.push_back({char(rgb[2]), char(rgb[1]), char(rgb[0])});
        shown.push_back(rgb);
    }
    auto joined = [](const std::vector<std::string>& pixels) {
        std::string s;
        for (const std::string& p : pixels) s += p;
        return s;
    };
    const Picture expected = picture_of(5, 4, shown);
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"raw-15.tga", edge_files::tga_bytes(2, 5, 4, 15, joined(fifteen))},
        {"packets-15.tga", edge_files::tga_bytes(10, 5, 4, 15, edge_files::tga_packets(fifteen))},
        {"packets-24.tga", edge_files::tga_bytes(10, 5, 4, 24, edge_files::tga_packets(twenty_four))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(picture_fault(path, expected), "");
        EXPECT_EQ(picture_fault(path, independent::magick_picture(path)), "");
        expect_every_cut_truncated(dir, c.name, c.bytes, 18);
    }
}

// ---- Sun raster ---------------------------------------------------------------------------

// A map of 256 colours, the most an 8-bit index names, shows what ImageMagick shows; a 1-bit
// raster with a map of two colours shows the second where a bit is set (ImageMagick takes a
// set bit for the first colour of any 1-bit raster, and refuses run-length ones of odd
// widths: those pictures are worked out here). Raw and run-length. A pixel naming the
// colour just past its map is refused, never read from past it.
TEST(ReaderEdges, SunRasterMaps) {
    const std::string dir = kavri_test::temp_dir("reader-edges-sun");
    std::vector<uint8_t> full_map(3 * 256), every_index(256);
    for (int k = 0; k < 256; k++) {
        full_map[size_t(k)] = uint8_t(k);
        full_map[256 + size_t(k)] = uint8_t(255 - k);
        full_map[512 + size_t(k)] = uint8_t(k * 7);
        every_index[size_t(k)] = uint8_t((k * 37) % 256);  // every colour once, the last among them
    }
    const std::vector<uint8_t> two_colours = {200, 20, 40, 30, 90, 220};  // red, green, blue planes
    std::vector<uint8_t> bits(13 * 6);
    std::vector<std::array<uint8_t, 3>> two_shown;
    for (size_t k = 0; k < bits.size(); k++) {
        bits[k] = uint8_t((k % 13 + k / 13) % 3 == 0);
        two_shown.push_back({two_colours[bits[k]], two_colours[2 + bits[k]], two_colours[4 + bits[k]]});
    }
    const Picture two = picture_of(13, 6, two_shown);
    const struct {
        std::string name, bytes;
        const Picture* expected;  // null: ImageMagick's picture
    } cases[] = {
        {"map-256.ras", edge_files::sun_mapped_bytes(16, 16, 8, 1, full_map, every_index), nullptr},
        {"map-256-runs.ras", edge_files::sun_mapped_bytes(16, 16, 8, 2, full_map, every_index), nullptr},
        {"two-colours.ras", edge_files::sun_mapped_bytes(13, 6, 1, 1, two_colours, bits), &two},
        {"two-colours-runs.ras", edge_files::sun_mapped_bytes(13, 6, 1, 2, two_colours, bits), &two},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(picture_fault(path, c.expected ? *c.expected : independent::magick_picture(path)), "");
    }
    std::vector<uint8_t> four_indices(16 * 4);
    for (size_t k = 0; k < four_indices.size(); k++) four_indices[k] = uint8_t(k % 4);
    four_indices[21] = 4;
    const std::vector<uint8_t> four_colours = {0, 255, 10, 20, 0, 255, 30, 40, 0, 255, 50, 60};
    const std::vector<uint8_t> one_colour = {10, 20, 30};
    const struct {
        std::string name, bytes, message;
    } refused[] = {
        {"index-4-of-4.ras", edge_files::sun_mapped_bytes(16, 4, 8, 1, four_colours, four_indices),
         "Sun raster: a pixel names colour 4 of a map of 4"},
        {"bit-1-of-1.ras", edge_files::sun_mapped_bytes(13, 6, 1, 1, one_colour, bits),
         "Sun raster: a pixel names colour 1 of a map of 1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, c.bytes);
        EXPECT_EQ(read_error(path), "Cannot decode image " + path + ": " + c.message);
    }
}

// ---- TIFF ---------------------------------------------------------------------------------

size_t le32_at(const std::string& b, size_t at) {
    return size_t(uint8_t(b[at])) | size_t(uint8_t(b[at + 1])) << 8 | size_t(uint8_t(b[at + 2])) << 16 |
           size_t(uint8_t(b[at + 3])) << 24;
}

// The place of a tag's entry in a little-endian TIFF's first directory.
size_t tiff_entry(const std::string& t, uint16_t tag) {
    const size_t directory = le32_at(t, 4);
    const size_t entries = size_t(uint8_t(t[directory])) | size_t(uint8_t(t[directory + 1])) << 8;
    for (size_t k = 0; k < entries; k++) {
        const size_t at = directory + 2 + 12 * k;
        if ((uint8_t(t[at]) | uint8_t(t[at + 1]) << 8) == tag) {
            return at;
        }
    }
    throw std::runtime_error("no TIFF tag " + std::to_string(tag));
}

// libtiff is allowed a quarter gigabyte at a time: a deflate strip that decodes to 300 KB
// (written by ImageMagick) and strip arrays of 280 KB each (one row a strip) still read.
TEST(ReaderEdges, TiffOfLargeStripsAndManyStripsReads) {
    const std::string dir = kavri_test::temp_dir("reader-edges-tiff-large");
    const std::string one_strip = dir + "/one-strip.tif";
    ASSERT_NO_FATAL_FAILURE(magick_write(
        "-size 640x160 gradient:red-blue -depth 8 -compress zip -define tiff:rows-per-strip=160", one_strip));
    const std::string written = image_files::read_file(one_strip);
    ASSERT_EQ(le32_at(written, tiff_entry(written, 273) + 4), 1u);  // one strip offset
    EXPECT_EQ(picture_fault(one_strip, independent::magick_picture(one_strip)), "");
    // Taller than ImageMagick takes: the picture written is the one expected.
    const Picture tall = image_files::blocks(4, 70000, 2);
    const std::string many_strips = dir + "/many-strips.tif";
    image_files::write_file(many_strips, image_files::tiff_with_orientation(tall, 1, 1));
    EXPECT_EQ(picture_fault(many_strips, tall), "");
}

// A strip that does not decode fails the whole file, wherever it lies: never a picture in
// part. A Group 4 strip cut short is one libtiff only warns about.
TEST(ReaderEdges, TiffWithABrokenStripIsRefused) {
    const std::string dir = kavri_test::temp_dir("reader-edges-tiff-broken");
    const Picture bw = image_files::black_and_white(48, 32, 4);
    const std::string bytes = image_files::tiff_bytes(bw, {image_files::TiffKind::grey, 1, COMPRESSION_CCITTFAX4});
    const std::string whole = dir + "/whole.tif";
    image_files::write_file(whole, bytes);
    EXPECT_EQ(picture_fault(whole, bw), "");
    ASSERT_EQ(bytes.compare(0, 2, "II"), 0);
    const size_t counts = tiff_entry(bytes, 279);
    ASSERT_EQ(uint8_t(bytes[counts + 4]), 4);  // four strips, their counts elsewhere
    const bool shorts = uint8_t(bytes[counts + 2]) == 3;
    const size_t array = le32_at(bytes, counts + 8);
    for (int strip = 0; strip < 4; strip++) {
        SCOPED_TRACE("strip " + std::to_string(strip));
        std::string broken = bytes;
        // Two bytes of the strip are left: its decoder runs out of codes within its first rows.
        if (shorts) {
            put_le16(broken, array + 2 * size_t(strip), 2);
        } else {
            put_le32(broken, array + 4 * size_t(strip), 2);
        }
        const std::string path = dir + "/broken-" + std::to_string(strip) + ".tif";
        image_files::write_file(path, broken);
        const std::string refusal = "Cannot decode image " + path + ": TIFF: ";
        EXPECT_EQ(read_error(path).substr(0, refusal.size()), refusal);
    }
}

// ---- PNG ----------------------------------------------------------------------------------

// Every bit depth the format allows for each colour type reads, as ImageMagick shows it (with
// 8-bit values in the 16-bit files, whose high bytes and rounding then agree).
TEST(ReaderEdges, PngOfEveryAllowedDepthAndColourType) {
    const std::string dir = kavri_test::temp_dir("reader-edges-png");
    const std::string grey = "-size 32x8 gradient:black-white -depth 8";
    const std::string colour = "-size 32x8 gradient:red-blue -depth 8";
    const std::string alpha = " -alpha set -channel A -evaluate set 60% +channel";
    const struct {
        int colour_type, depth;
        std::string source;
    } cases[] = {
        {0, 1, grey},
        {0, 2, grey},
        {0, 4, grey},
        {0, 8, grey},
        {0, 16, grey},
        {2, 8, colour},
        {2, 16, colour},
        {3, 1, colour + " -colors 2"},
        {3, 2, colour + " -colors 4"},
        {3, 4, colour + " -colors 16"},
        {3, 8, colour + " -colors 200"},
        {4, 8, grey + alpha},
        {4, 16, grey + alpha},
        {6, 8, colour + alpha},
        {6, 16, colour + alpha},
    };
    for (const auto& c : cases) {
        const std::string name = "type-" + std::to_string(c.colour_type) + "-depth-" + std::to_string(c.depth) + ".png";
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        ASSERT_NO_FATAL_FAILURE(magick_write(c.source + " -define png:color-type=" + std::to_string(c.colour_type) +
                                                 " -define png:bit-depth=" + std::to_string(c.depth),
                                             "png:" + path));
        const std::string written = image_files::read_file(path);
        ASSERT_GT(written.size(), 26u);
        ASSERT_EQ(int(uint8_t(written[25])), c.colour_type);
        ASSERT_EQ(int(uint8_t(written[24])), c.depth);
        EXPECT_EQ(picture_fault(path, independent::magick_picture(path)), "");
    }
}

// ---- Radiance HDR -------------------------------------------------------------------------

// A piece of one channel of a run-length row: `run` copies of `value`, or `literal` values.
struct HdrPiece {
    int run = 0;
    uint8_t value = 0;
    std::vector<uint8_t> literal = {};
};

// Radiance rows as bytes and as the red, green, blue and exponent values they hold.
struct HdrRows {
    std::string bytes;
    std::vector<std::array<uint8_t, 4>> rgbe;

    void add_runs(int width, const std::vector<HdrPiece> (&channels)[4]) {
        std::string codes[4];
        const size_t first = rgbe.size();
        rgbe.resize(first + size_t(width));
        for (size_t c = 0; c < 4; c++) {
            size_t x = first;
            for (const HdrPiece& piece : channels[c]) {
                if (piece.run > 0) {
                    codes[c] += edge_files::hdr_run(piece.run, piece.value);
                    for (int k = 0; k < piece.run; k++) rgbe.at(x++)[c] = piece.value;
                } else {
                    codes[c] += edge_files::hdr_literal(piece.literal);
                    for (uint8_t v : piece.literal) rgbe.at(x++)[c] = v;
                }
            }
            EXPECT_EQ(x, rgbe.size()) << "channel " << c << " does not fill its row";
        }
        bytes += edge_files::hdr_row(width, codes);
    }
    void add_flat(const std::array<uint8_t, 4>& pixel, size_t count) {
        for (size_t k = 0; k < count; k++) {
            bytes.append(pixel.begin(), pixel.end());
            rgbe.push_back(pixel);
        }
    }
    Picture shown(int width, int height) const {
        Picture p{width, height, {}};
        for (const auto& v : rgbe) {
            for (int c = 0; c < 3; c++) p.rgb.push_back(edge_files::hdr_shown(v[size_t(c)], v[3]));
        }
        return p;
    }
};

std::vector<uint8_t> counting(size_t n, int from, int step) {
    std::vector<uint8_t> values(n);
    for (size_t k = 0; k < n; k++) values[k] = uint8_t(from + step * int(k));
    return values;
}

// Run-length rows from 8 pixels wide, the narrowest, to 32767, the widest; flat rows at 7 (one
// that begins like a row's mark) and 32768 on either side. A count of 128 is a literal of 128
// values, the longest; 129 a run of one. Pictures are stb's tone mapping of the values stored
// (exponents 129 and 130, whose mapping is clear of rounding).
TEST(ReaderEdges, HdrRowWidthsAndRunCountsAtTheirEdges) {
    const std::string dir = kavri_test::temp_dir("reader-edges-hdr");
    HdrRows eight, seven, literal, widest, flat_widest;
    eight.add_runs(8, {{{8, 128}}, {{0, 0, counting(8, 0, 30)}}, {{3, 200}, {5, 50}}, {{8, 129}}});
    eight.add_runs(8, {{{0, 0, counting(8, 255, -20)}}, {{8, 64}}, {{1, 7}, {7, 99}}, {{4, 129}, {4, 130}}});
    seven.add_flat({2, 2, 0, 7}, 1);  // a pixel like the run-length mark of a row 7 wide
    seven.add_flat({128, 64, 32, 129}, 6);
    seven.add_flat({10, 200, 90, 130}, 7);
    for (int row = 0; row < 2; row++) {
        std::vector<uint8_t> exponents = counting(128, 129, 0);
        for (size_t k = 0; k < exponents.size(); k += 3) exponents[k] = 130;
        literal.add_runs(130, {{{0, 0, counting(128, row, 2)}, {2, 200}},
                               {{1, 10}, {0, 0, counting(128, 255, -1)}, {1, 30}},
                               {{127, 64}, {3, 128}},
                               {{0, 0, exponents}, {2, 129}}});
    }
    // 32767 = 258 runs of 127 and one of 1.
    std::vector<HdrPiece> red(258, {127, 100}), green(258, {127, 50}), blue(258, {127, 25});
    std::vector<HdrPiece> exponent(258, {127, 129});
    red.push_back({1, 101}), green.push_back({1, 51}), blue.push_back({1, 26}), exponent.push_back({1, 130});
    widest.add_runs(32767, {red, green, blue, exponent});
    flat_widest.add_flat({100, 50, 25, 129}, 32768);
    const struct {
        std::string name;
        int width, height;
        const HdrRows& rows;
    } cases[] = {
        {"runs-8.hdr", 8, 2, eight},
        {"flat-7.hdr", 7, 2, seven},
        {"literal-128.hdr", 130, 2, literal},
        {"runs-32767.hdr", 32767, 1, widest},
        {"flat-32768.hdr", 32768, 1, flat_widest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, edge_files::hdr_bytes(c.width, c.height, c.rows.bytes));
        EXPECT_EQ(picture_fault(path, c.rows.shown(c.width, c.height)), "");
    }
}

// ---- PIC ----------------------------------------------------------------------------------

// Packets of channels whose values differ in size (three bytes of red, green and blue, one of
// alpha; one of red, two of green and blue), raw, in pure runs and in mixed runs (a repeat
// longer than 128 among them): each reads as the colours stored, alpha dropped, and every cut
// past the packet list is refused.
TEST(ReaderEdges, PicPacketsOfDifferentValueSizes) {
    const std::string dir = kavri_test::temp_dir("reader-edges-pic");
    const int width = 150, height = 3;
    std::vector<std::vector<std::array<uint8_t, 4>>> rows(height);
    Picture stored{width, height, {}};
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            // Three colours of their own, a stretch of 140 of one colour, then pairs.
            const int k = x < 3 ? x : x < 143 ? 3 : 4 + (x - 143) / 2;
            const uint8_t red = uint8_t(40 * k + 10 * y), green = uint8_t(250 - 30 * k), blue = uint8_t(17 * k * k);
            const uint8_t alpha = uint8_t(x < 75 + y ? 255 : 100 + x % 3);  // other runs than the colours'
            rows[size_t(y)].push_back({red, green, blue, alpha});
            stored.rgb.insert(stored.rgb.end(), {red, green, blue});
        }
    }
    using Layout = std::vector<edge_files::PicPacket>;
    const struct {
        std::string name;
        Layout packets;
    } cases[] = {
        {"raw.pic", {{0, 0xE0}, {0, 0x10}}},
        {"pure-runs.pic", {{1, 0xE0}, {1, 0x10}}},
        {"mixed-runs.pic", {{2, 0xE0}, {2, 0x10}}},
        {"three-packets.pic", {{2, 0x80}, {1, 0x60}, {0, 0x10}}},
        {"alpha-first.pic", {{1, 0x10}, {2, 0x60}, {0, 0x80}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data;
        for (const auto& row : rows) {
            for (const auto& packet : c.packets) data += edge_files::pic_row(packet, row);
        }
        const std::string bytes = edge_files::pic_bytes(width, height, c.packets, data);
        const std::string path = dir + "/" + c.name;
        image_files::write_file(path, bytes);
        EXPECT_EQ(picture_fault(path, stored), "");
        expect_every_cut_truncated(dir, c.name, bytes, 104 + 4 * c.packets.size());
    }
}

}  // namespace
