#include "image-files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include <jpeglib.h>
#include <stb_image_write.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pnm-files.h"

namespace image_files {

namespace {

const uint8_t kColours[][3] = {
    {0, 0, 0},      {255, 255, 255}, {200, 30, 40},  {30, 180, 60},  {40, 60, 210},  {250, 200, 20},
    {20, 200, 220}, {180, 40, 190},  {128, 128, 128}, {90, 60, 30},  {240, 140, 160}, {60, 100, 90},
};
constexpr int kColourCount = sizeof(kColours) / sizeof(kColours[0]);

uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

std::string as_string(const std::vector<uchar>& v) { return std::string(v.begin(), v.end()); }

cv::Mat bgr_of(const Picture& p, int depth, double scale) {
    cv::Mat m(p.height, p.width, CV_MAKETYPE(depth, 3));
    for (int y = 0; y < p.height; y++) {
        for (int x = 0; x < p.width; x++) {
            const uint8_t* px = p.at(x, y);
            for (int c = 0; c < 3; c++) {
                const double v = px[2 - c] * scale;
                if (depth == CV_8U) m.ptr<uint8_t>(y)[x * 3 + c] = uint8_t(v);
                if (depth == CV_16U) m.ptr<uint16_t>(y)[x * 3 + c] = uint16_t(v);
                if (depth == CV_32F) m.ptr<float>(y)[x * 3 + c] = float(v);
            }
        }
    }
    return m;
}

std::string encode(const std::string& ext, const cv::Mat& m, const std::vector<int>& params) {
    std::vector<uchar> out;
    if (!cv::imencode(ext, m, out, params)) {
        throw std::runtime_error("cannot encode " + ext);
    }
    return as_string(out);
}

// Palette indexes of a picture of at most 256 colours.
std::vector<uint8_t> indexed(const Picture& p, std::vector<std::array<uint8_t, 3>>& palette) {
    std::map<std::array<uint8_t, 3>, uint8_t> index;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < p.rgb.size(); i += 3) {
        const std::array<uint8_t, 3> c = {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
        auto it = index.find(c);
        if (it == index.end()) {
            if (palette.size() == 256) throw std::runtime_error("more than 256 colours");
            it = index.emplace(c, uint8_t(palette.size())).first;
            palette.push_back(c);
        }
        out.push_back(it->second);
    }
    return out;
}

Picture grey_of(const Picture& p) {
    Picture g = p;
    for (size_t i = 0; i < g.rgb.size(); i += 3) g.rgb[i + 1] = g.rgb[i + 2] = g.rgb[i];
    return g;
}

// Values of a float picture that RGBE stores exactly (powers of two), and what stb's tone
// mapping (gamma 2.2, scale 1) makes of them.
// `flat`: the pixels written by hand after OpenCV's header, four bytes each (RGBE), instead
// of in OpenCV's runs.
void hdr_file(int width, int height, std::string& bytes, Picture& expected, bool flat = false) {
    cv::Mat m(height, width, CV_32FC3);
    expected = {width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int block = (x / 16) * 3 + (y / 16);
            for (int c = 0; c < 3; c++) {
                const float v = std::ldexp(1.0f, -((block + c) % 4));  // 1, 1/2, 1/4, 1/8
                m.ptr<float>(y)[x * 3 + (2 - c)] = v;
                const float z = std::min(255.0f, std::pow(v, 1.0f / 2.2f) * 255 + 0.5f);
                expected.rgb[(size_t(y) * width + x) * 3 + c] = uint8_t(int(z));
            }
        }
    }
    bytes = encode(".hdr", m, {});
    if (flat) {
        bytes.resize(bytes.find('\n', bytes.find("-Y ")) + 1);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                const float* bgr = m.ptr<float>(y) + x * 3;
                const float most = std::max({bgr[0], bgr[1], bgr[2]});
                int exponent = 0;
                const float scale = std::frexp(most, &exponent) * 256 / most;
                for (int c = 2; c >= 0; c--) bytes += char(int(bgr[c] * scale));
                bytes += char(exponent + 128);
            }
        }
    }
}

}  // namespace

void put16le(std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void put32le(std::string& s, uint32_t v) {
    put16le(s, v & 0xFFFF);
    put16le(s, v >> 16);
}
void put16be(std::string& s, uint32_t v) {
    s += char((v >> 8) & 0xFF);
    s += char(v & 0xFF);
}
void put32be(std::string& s, uint32_t v) {
    put16be(s, v >> 16);
    put16be(s, v & 0xFFFF);
}

Picture blocks(int width, int height, int block, bool grey) {
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const int k = ((x / block) * 7 + (y / block) * 5) % kColourCount;
            uint8_t* out = p.rgb.data() + (size_t(y) * width + x) * 3;
            for (int c = 0; c < 3; c++) out[c] = grey ? uint8_t(k * 23) : kColours[k][c];
        }
    }
    return p;
}

Picture black_and_white(int width, int height, int block) {
    Picture p{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            const uint8_t v = ((x / block) * 3 + (y / block) * 2) % 5 < 2 ? 0 : 255;
            std::fill_n(p.rgb.data() + (size_t(y) * width + x) * 3, 3, v);
        }
    }
    return p;
}

Picture turned(const Picture& s, int orientation) {
    const int w = s.width, h = s.height;
    const bool swap = orientation >= 5;
    Picture t{swap ? h : w, swap ? w : h, std::vector<uint8_t>(s.rgb.size())};
    for (int sy = 0; sy < h; sy++) {
        for (int sx = 0; sx < w; sx++) {
            int dx = sx, dy = sy;
            switch (orientation) {
                case 2: dx = w - 1 - sx; break;                    // mirrored
                case 3: dx = w - 1 - sx, dy = h - 1 - sy; break;   // half a turn
                case 4: dy = h - 1 - sy; break;                    // flipped
                case 5: dx = sy, dy = sx; break;                   // first row becomes the left column
                case 6: dx = h - 1 - sy, dy = sx; break;           // first row becomes the right column
                case 7: dx = h - 1 - sy, dy = w - 1 - sx; break;   // ... read from the bottom
                case 8: dx = sy, dy = w - 1 - sx; break;           // first row becomes the left column, from the bottom
            }
            std::copy_n(s.at(sx, sy), 3, t.rgb.data() + (size_t(dy) * t.width + dx) * 3);
        }
    }
    return t;
}

int max_difference(const Picture& a, const Picture& b) {
    if (a.width != b.width || a.height != b.height || a.rgb.size() != b.rgb.size()) return -1;
    int most = 0;
    for (size_t i = 0; i < a.rgb.size(); i++) most = std::max(most, std::abs(int(a.rgb[i]) - int(b.rgb[i])));
    return most;
}

std::string opencv_bytes(const Picture& p, const std::string& ext, const std::vector<int>& params) {
    return encode(ext, bgr_of(p, CV_8U, 1), params);
}

std::string opencv_16bit_bytes(const Picture& p, const std::string& ext, int channels) {
    cv::Mat m = bgr_of(p, CV_16U, 257);
    if (channels == 1) {
        cv::extractChannel(m, m, 2);
    }
    return encode(ext, m, {});
}

std::string opencv_float_bytes(const Picture& p, const std::string& ext, const std::vector<int>& params) {
    return encode(ext, bgr_of(p, CV_32F, 1.0 / 255), params);
}

std::string opencv_grey_bytes(const Picture& p, const std::string& ext, const std::vector<int>& params) {
    cv::Mat m;
    cv::extractChannel(bgr_of(p, CV_8U, 1), m, 2);
    return encode(ext, m, params);
}

std::string jpeg_bytes(const Picture& p, const JpegOptions& o) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.input_components = o.grey ? 1 : 3;
    c.in_color_space = o.grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    for (int i = 0; i < c.num_components; i++) {
        c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    c.optimize_coding = o.optimize ? TRUE : FALSE;
    if (o.progressive) {
        jpeg_simple_progression(&c);
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(p.width) * 3);
    while (c.next_scanline < c.image_height) {
        const uint8_t* src = p.at(0, int(c.next_scanline));
        if (o.grey) {
            for (int x = 0; x < p.width; x++) row[x] = src[x * 3];
        } else {
            std::copy_n(src, row.size(), row.begin());
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), size);
    std::free(out);
    return bytes;
}

std::string with_exif_orientation(const std::string& jpeg, int orientation) {
    std::string tiff = "MM";
    put16be(tiff, 42);
    put32be(tiff, 8);
    put16be(tiff, 1);  // one entry: orientation, a SHORT
    put16be(tiff, 0x0112);
    put16be(tiff, 3);
    put32be(tiff, 1);
    put16be(tiff, uint32_t(orientation));
    put16be(tiff, 0);
    put32be(tiff, 0);  // no next directory
    std::string segment = "\xFF\xE1";
    put16be(segment, uint32_t(2 + 6 + tiff.size()));
    segment += std::string("Exif\0\0", 6) + tiff;
    return jpeg.substr(0, 2) + segment + jpeg.substr(2);
}

std::string png_with_exif_orientation(const Picture& p, int orientation) {
    const std::string png = opencv_bytes(p, ".png");
    std::string exif = "II";
    put16le(exif, 42);
    put32le(exif, 8);
    put16le(exif, 1);
    put16le(exif, 0x0112);
    put16le(exif, 3);
    put32le(exif, 1);
    put16le(exif, uint32_t(orientation));
    put16le(exif, 0);
    put32le(exif, 0);
    std::string chunk;
    put32be(chunk, uint32_t(exif.size()));
    chunk += "eXIf" + exif;
    put32be(chunk, crc32(chunk.substr(4)));
    return png.substr(0, 33) + chunk + png.substr(33);  // after the signature and IHDR
}

std::string tiff_with_orientation(const Picture& p, int orientation, int rows_per_strip) {
    const uint32_t rows = uint32_t(rows_per_strip > 0 ? rows_per_strip : p.height);
    const uint32_t strips = uint32_t((p.height + rows - 1) / rows);
    const uint32_t row_bytes = uint32_t(p.width) * 3;
    // The directory at 8, then the bits per sample, the strip offsets and counts, the strips.
    const uint32_t entries = 10, bits_at = 8 + 2 + entries * 12 + 4, offsets_at = bits_at + 6;
    const uint32_t counts_at = offsets_at + 4 * strips, data_at = counts_at + 4 * strips;
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const Entry e[entries] = {
        {256, 4, 1, uint32_t(p.width)},
        {257, 4, 1, uint32_t(p.height)},
        {258, 3, 3, bits_at},
        {259, 3, 1, 1},  // no compression
        {262, 3, 1, 2},  // RGB
        {273, 4, strips, strips == 1 ? data_at : offsets_at},
        {274, 3, 1, uint32_t(orientation)},
        {277, 3, 1, 3},
        {278, 4, 1, rows},
        {279, 4, strips, strips == 1 ? uint32_t(p.rgb.size()) : counts_at},
    };
    std::string t = "II*";
    t += '\0';
    put32le(t, 8);
    put16le(t, entries);
    for (const Entry& x : e) {
        put16le(t, x.tag);
        put16le(t, x.type);
        put32le(t, x.count);
        put32le(t, x.value);  // a single SHORT sits in the low half, little-endian
    }
    put32le(t, 0);
    for (int k = 0; k < 3; k++) put16le(t, 8);
    for (uint32_t k = 0; k < strips; k++) put32le(t, data_at + k * rows * row_bytes);
    for (uint32_t k = 0; k < strips; k++) put32le(t, std::min(rows, uint32_t(p.height) - k * rows) * row_bytes);
    return t + std::string(p.rgb.begin(), p.rgb.end());
}

std::string gif_bytes(const Picture& p) {
    std::vector<std::array<uint8_t, 3>> palette;
    const std::vector<uint8_t> index = indexed(p, palette);
    std::string g = "GIF89a";
    put16le(g, uint32_t(p.width));
    put16le(g, uint32_t(p.height));
    g += char(0xF7);  // a global table of 256 colours
    g += '\0';
    g += '\0';
    for (size_t i = 0; i < 256; i++) {
        for (int c = 0; c < 3; c++) g += char(i < palette.size() ? palette[i][c] : 0);
    }
    g += ',';
    put16le(g, 0);
    put16le(g, 0);
    put16le(g, uint32_t(p.width));
    put16le(g, uint32_t(p.height));
    g += '\0';
    g += char(8);  // minimum code size
    // Nine-bit codes, each one pixel's index: a clear code before the table grows to ten bits.
    std::string data;
    uint32_t bits = 0;
    int count = 0;
    auto code = [&](uint32_t c) {
        bits |= c << count;
        count += 9;
        while (count >= 8) {
            data += char(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    };
    for (size_t i = 0; i < index.size(); i++) {
        if (i % 250 == 0) code(256);
        code(index[i]);
    }
    code(257);
    if (count > 0) data += char(bits & 0xFF);
    for (size_t i = 0; i < data.size(); i += 255) {
        const std::string block = data.substr(i, 255);
        g += char(block.size());
        g += block;
    }
    g += '\0';
    g += ';';
    return g;
}

std::string psd_bytes(const Picture& p) {
    std::string s = "8BPS";
    put16be(s, 1);
    s += std::string(6, '\0');
    put16be(s, 3);  // channels
    put32be(s, uint32_t(p.height));
    put32be(s, uint32_t(p.width));
    put16be(s, 8);  // bits
    put16be(s, 3);  // RGB
    put32be(s, 0);  // colour mode data, resources, layers: none
    put32be(s, 0);
    put32be(s, 0);
    put16be(s, 0);  // raw
    for (int c = 0; c < 3; c++) {
        for (size_t i = c; i < p.rgb.size(); i += 3) s += char(p.rgb[i]);
    }
    return s;
}

std::string pic_bytes(const Picture& p) {
    std::string s = "S\x80\xF6\x34";
    s += std::string(84, '\0');
    s += "PICT";
    put16be(s, uint32_t(p.width));
    put16be(s, uint32_t(p.height));
    put32be(s, 0x3F800000);  // aspect ratio 1.0
    put16be(s, 3);           // both fields
    put16be(s, 0);
    s += '\0';        // not chained
    s += char(8);     // bits
    s += '\0';        // uncompressed
    s += char(0xE0);  // red, green, blue
    s += std::string(p.rgb.begin(), p.rgb.end());
    return s;
}

std::string bmp_rle8_bytes(const Picture& p) {
    std::vector<std::array<uint8_t, 3>> palette;
    const std::vector<uint8_t> index = indexed(p, palette);
    std::string data;
    for (int y = p.height - 1; y >= 0; y--) {  // bottom row first
        const uint8_t* row = index.data() + size_t(y) * p.width;
        for (int x = 0; x < p.width;) {
            int run = 1;
            while (x + run < p.width && run < 255 && row[x + run] == row[x]) run++;
            data += char(run);
            data += char(row[x]);
            x += run;
        }
        data += std::string("\0\0", 2);  // end of line
    }
    data += std::string("\0\1", 2);  // end of bitmap
    const uint32_t header = 14 + 40 + 4 * uint32_t(palette.size());
    std::string s = "BM";
    put32le(s, header + uint32_t(data.size()));
    put32le(s, 0);
    put32le(s, header);
    put32le(s, 40);
    put32le(s, uint32_t(p.width));
    put32le(s, uint32_t(p.height));
    put16le(s, 1);
    put16le(s, 8);
    put32le(s, 1);  // RLE8
    put32le(s, uint32_t(data.size()));
    put32le(s, 2835);
    put32le(s, 2835);
    put32le(s, uint32_t(palette.size()));
    put32le(s, 0);
    for (const auto& c : palette) {
        s += char(c[2]);
        s += char(c[1]);
        s += char(c[0]);
        s += '\0';
    }
    return s + data;
}

std::string jpeg2000_codestream(const std::string& jp2) {
    for (size_t i = 0; i + 8 <= jp2.size();) {
        const uint32_t length = (uint32_t(uint8_t(jp2[i])) << 24) | (uint32_t(uint8_t(jp2[i + 1])) << 16) |
                                (uint32_t(uint8_t(jp2[i + 2])) << 8) | uint8_t(jp2[i + 3]);
        if (jp2.compare(i + 4, 4, "jp2c") == 0) {
            return jp2.substr(i + 8, length == 0 ? std::string::npos : length - 8);
        }
        if (length < 8) break;
        i += length;
    }
    throw std::runtime_error("no codestream box");
}

std::string jpeg2000_declaring(std::string jpeg2000, uint32_t width, uint32_t height) {
    // SOC, SIZ, its length and capabilities, then the sides as 32 bits.
    const size_t siz = jpeg2000.find("\xFF\x4F\xFF\x51");
    if (siz == std::string::npos) {
        throw std::runtime_error("no size segment");
    }
    std::string sides;
    put32be(sides, width);
    put32be(sides, height);
    return jpeg2000.replace(siz + 8, 8, sides);
}

std::string webp_one_colour(uint32_t width, uint32_t height, const uint8_t rgb[3]) {
    std::string data;
    unsigned used = 0;
    auto put_bits = [&](uint32_t value, unsigned count) {  // least significant bit first
        for (unsigned k = 0; k < count; k++, used++) {
            if (used % 8 == 0) data += '\0';
            data.back() = char(uint8_t(data.back()) | (((value >> k) & 1) << (used % 8)));
        }
    };
    put_bits(0x2F, 8);  // signature
    put_bits(width - 1, 14);
    put_bits(height - 1, 14);
    put_bits(0, 1);  // no alpha
    put_bits(0, 3);  // version
    put_bits(0, 1);  // no transform
    put_bits(0, 1);  // no colour cache
    put_bits(0, 1);  // one set of prefix codes
    // Green, red, blue, alpha, distance: simple codes of one 8-bit symbol.
    for (uint32_t symbol : {uint32_t(rgb[1]), uint32_t(rgb[0]), uint32_t(rgb[2]), 255u, 0u}) {
        put_bits(1, 1);
        put_bits(0, 1);
        put_bits(1, 1);
        put_bits(symbol, 8);
    }
    const uint32_t size = uint32_t(data.size());
    if (data.size() % 2 != 0) data += '\0';
    std::string s = "RIFF";
    put32le(s, uint32_t(4 + 8 + data.size()));
    s += "WEBPVP8L";
    put32le(s, size);
    return s + data;
}

std::vector<FormatFile> format_files(int width, int height) {
    const Picture colour = blocks(width, height);
    const Picture grey = blocks(width, height, 16, true);
    const Picture bitmap = black_and_white(width, height);
    const std::string jp2 = opencv_bytes(colour, ".jp2", {cv::IMWRITE_JPEG2000_COMPRESSION_X1000, 1000});
    cv::Mat translucent;
    cv::cvtColor(bgr_of(colour, CV_8U, 1), translucent, cv::COLOR_BGR2BGRA);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) translucent.ptr<uint8_t>(y)[x * 4 + 3] = 128;
    }
    std::vector<FormatFile> files = {
        {"png", opencv_bytes(colour, ".png"), "PNG", colour, 0},
        {"png-16bit", opencv_16bit_bytes(colour, ".png", 3), "PNG", colour, 0},
        {"png-grey", opencv_grey_bytes(colour, ".png"), "PNG", grey_of(colour), 0},
        {"jpeg", jpeg_bytes(colour), "JPEG", colour, 3},
        {"jpeg-progressive", jpeg_bytes(colour, {100, true, false, false, false}), "JPEG", colour, 3},
        {"jpeg-arithmetic", jpeg_bytes(colour, {100, false, true, false, false}), "JPEG", colour, 3},
        {"jpeg-arithmetic-progressive", jpeg_bytes(colour, {100, true, true, false, false}), "JPEG", colour, 3},
        {"jpeg-grey", jpeg_bytes(grey, {100, false, false, true, false}), "JPEG", grey, 1},
        {"bmp", opencv_bytes(colour, ".bmp"), "BMP", colour, 0},
        {"bmp-rle8", bmp_rle8_bytes(colour), "BMP", colour, 0},
        {"tiff-lzw", opencv_bytes(colour, ".tiff", {cv::IMWRITE_TIFF_COMPRESSION, 5}), "TIFF", colour, 0},
        {"tiff-raw", opencv_bytes(colour, ".tiff", {cv::IMWRITE_TIFF_COMPRESSION, 1}), "TIFF", colour, 0},
        {"tiff-deflate", opencv_bytes(colour, ".tiff", {cv::IMWRITE_TIFF_COMPRESSION, 8}), "TIFF", colour, 0},
        {"tiff-packbits", opencv_bytes(colour, ".tiff", {cv::IMWRITE_TIFF_COMPRESSION, 32773}), "TIFF", colour, 0},
        {"tiff-16bit", opencv_16bit_bytes(colour, ".tiff", 3), "TIFF", colour, 0},
        {"tiff-directory-first", tiff_with_orientation(colour, 1), "TIFF", colour, 0},
        {"tiff-grey", opencv_grey_bytes(colour, ".tiff"), "TIFF", grey_of(colour), 0},
        {"webp-lossless", opencv_bytes(colour, ".webp", {cv::IMWRITE_WEBP_QUALITY, 101}), "WebP", colour, 0},
        {"webp-lossy", opencv_bytes(grey, ".webp", {cv::IMWRITE_WEBP_QUALITY, 90}), "WebP", grey, 2},
        {"webp-alpha", encode(".webp", translucent, {cv::IMWRITE_WEBP_QUALITY, 101}), "WebP", colour, 0},
        {"jp2", jp2, "JPEG 2000", colour, 0},
        {"j2k", jpeg2000_codestream(jp2), "JPEG 2000", colour, 0},
        {"pbm", opencv_grey_bytes(bitmap, ".pbm"), "PNM", bitmap, 0},
        {"pbm-text", opencv_grey_bytes(bitmap, ".pbm", {cv::IMWRITE_PXM_BINARY, 0}), "PNM", bitmap, 0},
        {"pgm-16bit", opencv_16bit_bytes(colour, ".pgm", 1), "PNM", grey_of(colour), 0},
        {"ppm", opencv_bytes(colour, ".ppm"), "PNM", colour, 0},
        {"ppm-text", opencv_bytes(colour, ".ppm", {cv::IMWRITE_PXM_BINARY, 0}), "PNM", colour, 0},
        {"pam", pam_bytes(colour), "PAM", colour, 0},
        {"pfm", opencv_float_bytes(colour, ".pfm"), "PFM", colour, 0},
        {"sun-raster", opencv_bytes(colour, ".sr"), "Sun raster", colour, 0},
        {"exr", opencv_float_bytes(colour, ".exr", {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_FLOAT}), "OpenEXR",
         colour, 0},
        {"gif", gif_bytes(colour), "GIF", colour, 0},
        {"psd", psd_bytes(colour), "PSD", colour, 0},
        {"pic", pic_bytes(colour), "PIC", colour, 0},
    };
    FormatFile hdr{"hdr", "", "HDR", {}, 0};
    hdr_file(width, height, hdr.bytes, hdr.expected);
    files.push_back(hdr);
    for (int rle : {0, 1}) {
        // stb's switch is a global of its own: set for this call, then put back.
        const int before = stbi_write_tga_with_rle;
        stbi_write_tga_with_rle = rle;
        std::string tga;
        stbi_write_tga_to_func(
            [](void* out, void* data, int size) {
                static_cast<std::string*>(out)->append(static_cast<const char*>(data), size_t(size));
            },
            &tga, width, height, 3, colour.rgb.data());
        stbi_write_tga_with_rle = before;
        files.push_back({rle ? "tga-rle" : "tga", tga, "TGA", colour, 0});
    }
    const std::pair<const char*, const char*> extensions[] = {
        {"png", ".png"}, {"jpeg", ".jpg"}, {"bmp", ".bmp"},  {"tiff", ".tiff"}, {"webp", ".webp"}, {"jp2", ".jp2"},
        {"j2k", ".j2k"}, {"pbm", ".pbm"},  {"pgm", ".pgm"},  {"ppm", ".ppm"},   {"pam", ".pam"},   {"pfm", ".pfm"},
        {"sun", ".ras"}, {"exr", ".exr"},  {"gif", ".gif"},  {"psd", ".psd"},   {"pic", ".pic"},   {"hdr", ".hdr"},
        {"tga", ".tga"},
    };
    for (FormatFile& f : files) {
        for (const auto& [prefix, extension] : extensions) {
            if (f.name.rfind(prefix, 0) == 0) f.extension = extension;
        }
    }
    return files;
}

std::string packbits(const uint8_t* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n;) {
        size_t run = 1;
        while (i + run < n && run < 128 && bytes[i + run] == bytes[i]) run++;
        if (run >= 2) {
            out += char(257 - run);
            out += char(bytes[i]);
            i += run;
            continue;
        }
        size_t literal = 1;
        while (i + literal < n && literal < 128 && (i + literal + 1 >= n || bytes[i + literal + 1] != bytes[i + literal])) {
            literal++;
        }
        out += char(literal - 1);
        out.append(reinterpret_cast<const char*>(bytes + i), literal);
        i += literal;
    }
    return out;
}

namespace {

// The length of the run of equal values (`stride` bytes each) at value i, at most `most`.
size_t run_at(const uint8_t* values, size_t i, size_t n, size_t stride, size_t most) {
    size_t run = 1;
    while (i + run < n && run < most &&
           std::equal(values + i * stride, values + (i + 1) * stride, values + (i + run) * stride)) {
        run++;
    }
    return run;
}

}  // namespace

std::string psd_rle_bytes(const Picture& p) {
    std::string s = psd_bytes(Picture{p.width, p.height, {}});
    s[s.size() - 1] = 1;  // run-length
    std::vector<std::string> rows;
    for (int c = 0; c < 3; c++) {
        for (int y = 0; y < p.height; y++) {
            std::vector<uint8_t> plane(size_t(p.width));
            for (int x = 0; x < p.width; x++) plane[x] = p.at(x, y)[c];
            rows.push_back(packbits(plane.data(), plane.size()));
        }
    }
    for (const std::string& row : rows) put16be(s, uint32_t(row.size()));
    for (const std::string& row : rows) s += row;
    return s;
}

std::string gif_animated_bytes(const Picture& first, const Picture& second) {
    const std::string one = gif_bytes(first), two = gif_bytes(second);
    const size_t image = 13 + 768;  // after the header and the global table
    const std::string loop("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);
    const std::string control("\x21\xF9\x04\x04\x0A\0\0\0", 8);  // kept, a tenth of a second
    const std::string comment("\x21\xFE\x05" "frame\0", 9);
    std::string descriptor = two.substr(image, 10);
    descriptor[9] = char(0x87);  // a local table of 256 colours
    return one.substr(0, image) + loop + control + one.substr(image, one.size() - 1 - image) + control + comment +
           descriptor + two.substr(13, 768) + two.substr(image + 10);
}

std::string pic_rle_bytes(const Picture& p) {
    std::string s = pic_bytes(Picture{p.width, p.height, {}});
    s.resize(s.size() - 4);
    s += std::string("\1\x08\x02\xE0", 4);  // chained, 8 bits, mixed runs, red green blue
    s += std::string("\0\x08\x01\x10", 4);  // last, 8 bits, pure runs, alpha
    const size_t width = size_t(p.width);
    for (int y = 0; y < p.height; y++) {
        const uint8_t* row = p.at(0, y);
        for (size_t x = 0; x < width;) {
            const size_t run = run_at(row, x, width, 3, 65535);
            if (run >= 16) {  // a two-byte count
                s += char(128);
                put16be(s, uint32_t(run));
            } else if (run >= 2) {
                s += char(run + 127);
            } else {
                s += '\0';  // one raw value
            }
            s.append(reinterpret_cast<const char*>(row + x * 3), 3);
            x += run;
        }
        s += char(255);  // one run of opaque alpha, longer than the row
        s += char(255);
    }
    return s;
}

std::string sun_raster_rle_bytes(const Picture& p) {
    std::vector<std::array<uint8_t, 3>> palette;
    const std::vector<uint8_t> index = indexed(p, palette);
    const size_t stride = (size_t(p.width) + 1) & ~size_t(1);  // rows padded to 16 bits
    std::vector<uint8_t> raw(stride * size_t(p.height), 0);
    for (int y = 0; y < p.height; y++) {
        std::copy_n(index.begin() + size_t(y) * p.width, p.width, raw.begin() + y * stride);
    }
    std::string data;
    for (size_t i = 0; i < raw.size();) {
        const size_t run = run_at(raw.data(), i, raw.size(), 1, 256);
        if (run >= 3 || raw[i] == 0x80) {  // 0x80, count - 1, byte (0x80 then 0 is one 0x80)
            data += char(0x80);
            data += char(run - 1);
            if (run > 1) data += char(raw[i]);
        } else {
            data.append(run, char(raw[i]));
        }
        i += run;
    }
    std::string s;
    for (uint32_t v : {0x59A66A95u, uint32_t(p.width), uint32_t(p.height), 8u, uint32_t(data.size()), 2u, 1u,
                       uint32_t(3 * palette.size())}) {
        put32be(s, v);
    }
    for (int c = 0; c < 3; c++) {
        for (const auto& colour : palette) s += char(colour[c]);
    }
    return s + data;
}

std::string tga_rle_palette_bytes(const Picture& p) {
    std::vector<std::array<uint8_t, 3>> palette;
    const std::vector<uint8_t> index = indexed(p, palette);
    std::string s;
    s += char(5);  // an image id of five bytes
    s += char(1);  // a colour map
    s += char(9);  // indexed, run-length
    put16le(s, 0);
    put16le(s, uint32_t(palette.size()));
    s += char(24);
    put16le(s, 0);
    put16le(s, 0);
    put16le(s, uint32_t(p.width));
    put16le(s, uint32_t(p.height));
    s += char(8);
    s += char(0x20);  // rows top to bottom
    s += "ident";
    for (const auto& c : palette) {
        s += char(c[2]);
        s += char(c[1]);
        s += char(c[0]);
    }
    // Packets over the whole picture, so that runs go on into the next row.
    for (size_t i = 0; i < index.size();) {
        const size_t run = run_at(index.data(), i, index.size(), 1, 128);
        if (run >= 2) {
            s += char(0x80 | (run - 1));
            s += char(index[i]);
            i += run;
            continue;
        }
        size_t literal = 1;
        while (i + literal < index.size() && literal < 128 && run_at(index.data(), i + literal, index.size(), 1, 2) < 2) {
            literal++;
        }
        s += char(literal - 1);
        s.append(reinterpret_cast<const char*>(index.data() + i), literal);
        i += literal;
    }
    return s;
}

std::vector<FormatFile> run_length_files(int width, int height) {
    const Picture colour = blocks(width, height);
    const Picture other = blocks(width, height, 8);
    std::vector<FormatFile> files = {
        {"psd-rle", psd_rle_bytes(colour), "PSD", colour, 0, ".psd"},
        {"gif-animated", gif_animated_bytes(colour, other), "GIF", colour, 0, ".gif"},
        {"pic-rle", pic_rle_bytes(colour), "PIC", colour, 0, ".pic"},
        {"sun-raster-rle", sun_raster_rle_bytes(colour), "Sun raster", colour, 0, ".ras"},
        {"tga-rle-palette", tga_rle_palette_bytes(colour), "TGA", colour, 0, ".tga"},
    };
    FormatFile hdr{"hdr-flat", "", "HDR", {}, 0, ".hdr"};
    hdr_file(width, height, hdr.bytes, hdr.expected, true);
    files.push_back(hdr);
    return files;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace image_files
