// Image files in every format the image reader takes, written from a picture of flat blocks
// with the formats' own encoders (OpenCV's, libjpeg's) or built byte by byte where none
// writes them here (GIF, PSD, PIC, run-length BMP, oriented TIFF). Shared by the reader's
// tests and the plug-in's host tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace image_files {

// 8-bit RGB, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
    bool operator==(const Picture& o) const { return width == o.width && height == o.height && rgb == o.rgb; }
};

// Flat square blocks of `block` pixels, each of one colour from a fixed table (black and
// white among them), so that every decoder, lossy ones included, gives each block's colour
// back. `grey`: grey levels only (lossy encoders that subsample colour keep those exact).
Picture blocks(int width, int height, int block = 16, bool grey = false);
// Black and white blocks (for the bitmap formats).
Picture black_and_white(int width, int height, int block = 8);

// The picture as shown for an EXIF orientation (1-8) of a file that stores `stored`:
// every stored pixel carried to its place, written out per orientation.
Picture turned(const Picture& stored, int orientation);

// Largest difference of any channel; -1 when the sizes differ.
int max_difference(const Picture& a, const Picture& b);

// Encoders. `ext` and `params` as cv::imencode takes them; the picture goes in as RGB.
std::string opencv_bytes(const Picture& p, const std::string& ext, const std::vector<int>& params = {});
// 16-bit samples (each 8-bit value times 257), `channels` 1 or 3.
std::string opencv_16bit_bytes(const Picture& p, const std::string& ext, int channels);
// Float samples of the 8-bit values over 255: 0..1, the range float files usually hold.
std::string opencv_float_bytes(const Picture& p, const std::string& ext, const std::vector<int>& params = {});
// One channel (the red one) as 8-bit grey.
std::string opencv_grey_bytes(const Picture& p, const std::string& ext, const std::vector<int>& params = {});

struct JpegOptions {
    int quality = 100;
    bool progressive = false;
    bool arithmetic = false;
    bool grey = false;
    bool optimize = false;  // Huffman tables fitted to the data
};
// libjpeg, colour sampled 4:4:4.
std::string jpeg_bytes(const Picture& p, const JpegOptions& options = {});
// An APP1 EXIF segment with the orientation tag put right after the start marker.
std::string with_exif_orientation(const std::string& jpeg, int orientation);
// A PNG (OpenCV's) with an eXIf chunk before its image data.
std::string png_with_exif_orientation(const Picture& p, int orientation);
// Uncompressed RGB TIFF with the orientation tag: its directory first, then strips of
// `rows_per_strip` rows (0: one strip), each strip's count stored in the directory's arrays.
std::string tiff_with_orientation(const Picture& p, int orientation, int rows_per_strip = 0);

std::string gif_bytes(const Picture& p);      // 256-colour palette, one frame
std::string psd_bytes(const Picture& p);      // RGB, 8 bits, raw planes
std::string pic_bytes(const Picture& p);      // Softimage, uncompressed packets
std::string bmp_rle8_bytes(const Picture& p); // 8-bit palette, run-length rows
// The codestream box's contents of a JP2 file: a bare JPEG 2000 codestream.
std::string jpeg2000_codestream(const std::string& jp2);
// A JP2 file or bare codestream whose size segment says width x height.
std::string jpeg2000_declaring(std::string jpeg2000, uint32_t width, uint32_t height);
// A lossless WebP of one colour: each of its prefix codes holds a single symbol, so its pixels
// take no bits and any size fits in a few dozen bytes.
std::string webp_one_colour(uint32_t width, uint32_t height, const uint8_t rgb[3]);

// One file of the table: a name, the bytes, the format the reader reports, what it must
// decode to and within how much (lossy formats), and the usual file name extension.
struct FormatFile {
    std::string name;
    std::string bytes;
    std::string format;
    Picture expected;
    int tolerance = 0;
    std::string extension = "";
};
// Every format the reader takes, on a picture of width x height (multiples of 16).
std::vector<FormatFile> format_files(int width, int height);

// PackBits: a run of 2 to 128 equal bytes as 257 - n and the byte, else n - 1 and n bytes.
std::string packbits(const uint8_t* bytes, size_t n);

// Run-length and other variants whose data the reader walks before decoding.
std::string psd_rle_bytes(const Picture& p);  // RGB, 8 bits, each row's planes run-length coded
// Two frames, the second with a colour table of its own, after looping, graphic control and
// comment extensions; decoders show the first.
std::string gif_animated_bytes(const Picture& first, const Picture& second);
// A mixed-run RGB packet (runs with one- and two-byte counts, raw values) chained to a
// pure-run alpha packet.
std::string pic_rle_bytes(const Picture& p);
std::string sun_raster_rle_bytes(const Picture& p);   // 8-bit palette, run-length coded
std::string tga_rle_palette_bytes(const Picture& p);  // indexed, an image id, packets across rows
// Those, and an HDR file of flat (not run-length) rows, on a picture of width x height
// (multiples of 16); the HDR's expected picture is stb's tone mapping as in format_files.
std::vector<FormatFile> run_length_files(int width, int height);

// Appends a 16- or 32-bit value, little- or big-endian, to a file being built byte by byte.
void put16le(std::string& s, uint32_t v);
void put32le(std::string& s, uint32_t v);
void put16be(std::string& s, uint32_t v);
void put32be(std::string& s, uint32_t v);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

}  // namespace image_files
