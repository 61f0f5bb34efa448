#include "gif-bmp-files.h"

#include <stdexcept>

#include "reader-checks.h"
#include "test-paths.h"

namespace gif_bmp_files {

namespace {

using reader_checks::put_le16;
using reader_checks::put_le32;

// The image_files GIFs: a header, a global table of 256 colours, extensions, then the image.
constexpr size_t kGifBlocks = 13 + 768;

uint32_t le32_at(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

size_t sub_blocks_end(const std::string& gif, size_t at) {
    while (uint8_t(gif[at]) != 0) at += 1 + uint8_t(gif[at]);
    return at + 1;
}

size_t colour_table_bytes(uint8_t flags) { return flags & 0x80 ? 3 * (2u << (flags & 7)) : 0; }

size_t first_image(const std::string& gif) {
    size_t at = 13 + colour_table_bytes(uint8_t(gif[10]));
    while (gif[at] == '!') at = sub_blocks_end(gif, at + 2);
    if (gif[at] != ',') throw std::runtime_error("no image where a GIF fixture has it");
    return at;
}

std::string le32_bytes(uint32_t v) {
    std::string s(4, '\0');
    put_le32(s, 0, v);
    return s;
}

}  // namespace

size_t gif_first_image_end(const std::string& gif) {
    const size_t image = first_image(gif);
    return sub_blocks_end(gif, image + 10 + colour_table_bytes(uint8_t(gif[image + 9])) + 1);
}

std::string gif_with_control(const std::string& gif, int length, bool terminated) {
    std::string control = "\x21\xF9" + std::string(1, char(length)) + std::string(size_t(length), '\x01');
    if (terminated) control += '\0';
    return gif.substr(0, kGifBlocks) + control + gif.substr(kGifBlocks);
}

std::string gif_on_screen(std::string gif, uint32_t width, uint32_t height) {
    put_le16(gif, 6, width);
    put_le16(gif, 8, height);
    return gif;
}

std::string gif_declaring(std::string gif, uint32_t width, uint32_t height) {
    const size_t image = first_image(gif);
    put_le16(gif, image + 5, width);
    put_le16(gif, image + 7, height);
    return gif_on_screen(gif, width, height);
}

image_files::Picture Indexed::picture() const {
    image_files::Picture p{width, height, {}};
    for (uint8_t i : index) p.rgb.insert(p.rgb.end(), palette[i].begin(), palette[i].end());
    return p;
}

Indexed bands(int width, int height) {
    Indexed p{width, height, {}, {{{200, 30, 40}}, {{20, 160, 60}}, {{30, 40, 220}}, {{250, 250, 250}}}};
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) p.index.push_back(uint8_t((x / 3 + y) % 4));
    }
    return p;
}

std::string bmp_rle_bytes(const Indexed& p, bool four_bit) {
    std::string data;
    for (int y = p.height - 1; y >= 0; y--) {
        const uint8_t* row = p.index.data() + size_t(y) * p.width;
        data += char(2);  // a run of two: both pixels' indices, alternating in 4-bit data
        data += char(four_bit ? (row[0] << 4) | row[1] : row[0]);
        for (int x = 2; x < p.width;) {  // literals of at most 254 pixels
            const int left = p.width - x;  // a literal holds 3 pixels at least
            const int literal = left <= 254 ? left : left - 254 < 3 ? 250 : 254;
            data += '\0';
            data += char(literal);
            std::string bytes;
            for (int k = 0; k < literal; k++, x++) {
                if (!four_bit) {
                    bytes += char(row[x]);
                } else if (k % 2 == 0) {
                    bytes += char(row[x] << 4);
                } else {
                    bytes.back() = char(bytes.back() | row[x]);
                }
            }
            if (bytes.size() % 2) bytes += '\0';
            data += bytes;
        }
        data += std::string("\0\0", 2);
    }
    data += std::string("\0\1", 2);
    const uint32_t colours = four_bit ? 16 : uint32_t(p.palette.size());
    const uint32_t offset = 14 + 40 + 4 * colours;
    std::string s = "BM" + le32_bytes(offset + uint32_t(data.size())) + le32_bytes(0) + le32_bytes(offset);
    s += le32_bytes(40) + le32_bytes(uint32_t(p.width)) + le32_bytes(uint32_t(p.height));
    s += std::string("\1\0", 2) + std::string(1, char(four_bit ? 4 : 8)) + '\0';
    s += le32_bytes(four_bit ? 2 : 1) + le32_bytes(uint32_t(data.size())) + le32_bytes(2835) + le32_bytes(2835);
    s += le32_bytes(colours) + le32_bytes(0);
    for (uint32_t i = 0; i < colours; i++) {
        const std::array<uint8_t, 3> c = i < p.palette.size() ? p.palette[i] : std::array<uint8_t, 3>{};
        s += std::string{char(c[2]), char(c[1]), char(c[0]), '\0'};
    }
    return s + data;
}

std::string bmp_rle_declaring(uint32_t width, uint32_t height, const std::string& data) {
    Indexed two = bands(2, 1);
    two.palette.resize(2);
    std::string s = bmp_rle_bytes(two, false);
    const uint32_t offset = le32_at(s, 10);
    s.resize(offset);
    put_le32(s, 2, offset + uint32_t(data.size()));
    put_le32(s, 18, width);
    put_le32(s, 22, height);
    put_le32(s, 34, uint32_t(data.size()));
    return s + data;
}

std::string magick_gif(const std::string& png_path) {
    const std::string out = png_path + ".gif";
    const std::string command = "/usr/bin/convert " + kavri_test::shell_quote(png_path) + " " + kavri_test::shell_quote(out);
    if (kavri_test::run_command(command) != 0) throw std::runtime_error("ImageMagick wrote no GIF: " + command);
    std::string gif = image_files::read_file(out);
    gif[11] = '\0';  // the screen outside the image left transparent: black
    return gif;
}

std::string magick_bmp(const std::string& png_path, const std::string& subtype) {
    const std::string out = png_path + "-" + subtype + ".bmp";
    // ImageMagick writes the subtypes with alpha only for a picture that has an alpha channel.
    const std::string alpha = subtype[0] == 'A' ? " -alpha set" : "";
    const std::string command = "/usr/bin/convert " + kavri_test::shell_quote(png_path) + alpha +
                                " -define bmp:subtype=" + subtype + " " + kavri_test::shell_quote(out);
    if (kavri_test::run_command(command) != 0) throw std::runtime_error("ImageMagick wrote no BMP: " + command);
    return image_files::read_file(out);
}

std::string bmp_v4_of(const std::string& v5) {
    std::string v4 = v5.substr(0, 14 + 108) + v5.substr(14 + 124);
    put_le32(v4, 2, uint32_t(v4.size()));
    put_le32(v4, 10, le32_at(v5, 10) - 16);
    put_le32(v4, 14, 108);
    return v4;
}

std::string bmp_v3_of(const std::string& v5) {
    std::string v3 = v5.substr(0, 14 + 40) + v5.substr(54, 12) + v5.substr(le32_at(v5, 10));
    put_le32(v3, 2, uint32_t(v3.size()));
    put_le32(v3, 10, 14 + 40 + 12);
    put_le32(v3, 14, 40);
    return v3;
}

std::string bmp_rgba_masks_of(const std::string& bgra) {
    std::string s = bgra;
    put_le32(s, 54, 0x000000FF);
    put_le32(s, 62, 0x00FF0000);
    for (size_t at = le32_at(s, 10); at + 4 <= s.size(); at += 4) std::swap(s[at], s[at + 2]);
    return s;
}

}  // namespace gif_bmp_files
