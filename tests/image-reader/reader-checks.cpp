/*
 * Helpers for the reader's tests. read_error and inspect_error turn the reader's runtime_error
 * into a returned message, and the byte helpers patch fields in place. The *_declaring functions
 * take or build a valid file and overwrite its size fields (and, for TIFF, its compression) so the
 * header disagrees with the data. exr_declaring builds its file from nothing, and
 * pic_of_no_channels cuts a built PIC down to its header and one packet.
 */
#include "reader-checks.h"

#include <stdexcept>

namespace reader_checks {

std::string read_error(const std::string& path, const kavri_image::ImageLimits& limits) {
    // Only std::runtime_error becomes a message; any other exception passes to the caller.
    try {
        kavri_image::read_image(path, limits);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::string inspect_error(const std::string& path, const kavri_image::ImageLimits& limits) {
    try {
        kavri_image::inspect_image(path, limits);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

image_files::Picture read_picture(const std::string& path) {
    const kavri_image::Rgb8Image image = kavri_image::read_image(path);
    return {image.size.width, image.size.height, image.pixels};
}

// The put helpers overwrite bytes already in b and never grow it.
void put_le16(std::string& b, size_t at, uint32_t v) { b[at] = char(v & 0xFF), b[at + 1] = char((v >> 8) & 0xFF); }

void put_le32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

void put_be32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
}

uint32_t be32_at(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
}

size_t jpeg_frame(const std::string& jpeg) {
    // Starts after the two-byte start-of-image marker. Each segment's big-endian length counts its
    // own two length bytes, so the next marker is 2 + length further on. C4, C8 and CC lie in the
    // C0-CF range but are not frame headers; the function returns npos when no frame is found.
    for (size_t i = 2; i + 4 < jpeg.size();) {
        const unsigned char marker = uint8_t(jpeg[i + 1]);
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return i;
        }
        i += 2 + ((uint8_t(jpeg[i + 2]) << 8) | uint8_t(jpeg[i + 3]));
    }
    return std::string::npos;
}

std::string jpeg_declaring(std::string jpeg, uint32_t width, uint32_t height) {
    const size_t sof = jpeg_frame(jpeg);
    jpeg[sof + 5] = char(height >> 8), jpeg[sof + 6] = char(height);
    jpeg[sof + 7] = char(width >> 8), jpeg[sof + 8] = char(width);
    return jpeg;
}

std::string tiff_declaring(uint32_t width, uint32_t height, uint32_t compression) {
    std::string t = image_files::tiff_with_orientation(image_files::blocks(16, 16), 1);
    // The 8-byte TIFF header and 2-byte entry count come first, then 12-byte entries whose value
    // field is at +8, so entry 1's value is at 8 + 2 + 12 + 8 = 30.
    auto entry_value = [&](int k) { return 8 + 2 + 12 * k + 8; };
    put_le32(t, entry_value(0), width);
    put_le32(t, entry_value(1), height);
    put_le16(t, entry_value(3), compression);
    put_le32(t, entry_value(8), height);  // rows per strip
    return t;
}

std::string webp_declaring(std::string webp, uint32_t width, uint32_t height) {
    // The RIFF header, the chunk header, then the frame tag and start code before the sides.
    if (webp.compare(12, 4, "VP8 ") != 0) {
        throw std::runtime_error("not a lossy WebP of one chunk");
    }
    // 12 bytes of RIFF header and 8 of chunk header come first, then 3 of frame tag and 3 of start
    // code. That puts the width at 26 and the height at 28, each 16 bits little-endian.
    put_le16(webp, 26, width);
    put_le16(webp, 28, height);
    return webp;
}

std::string exr_declaring(uint32_t width, uint32_t height) {
    std::string s = "\x76\x2F\x31\x01";
    // le32 appends four zero bytes and then fills them, so it always writes at the end of the
    // string.
    auto le32 = [&](uint32_t v) { s.append(4, '\0'), put_le32(s, s.size() - 4, v); };
    auto attribute = [&](const char* name, const char* type, const std::string& value) {
        s += name, s += '\0', s += type, s += '\0';
        le32(uint32_t(value.size()));
        s += value;
    };
    auto words = [](std::initializer_list<uint32_t> values) {
        std::string text(4 * values.size(), '\0');
        size_t at = 0;
        for (uint32_t v : values) put_le32(text, at, v), at += 4;
        return text;
    };
    le32(2);  // version 2, scan lines
    // "Y": half floats, linear off, sampled 1 x 1; then the list's end.
    attribute("channels", "chlist", std::string("Y\0", 2) + words({1, 0, 1, 1}) + std::string(1, '\0'));
    attribute("compression", "compression", std::string(1, '\3'));  // ZIP, 16 lines a chunk
    attribute("dataWindow", "box2i", words({0, 0, width - 1, height - 1}));
    attribute("displayWindow", "box2i", words({0, 0, width - 1, height - 1}));
    attribute("lineOrder", "lineOrder", std::string(1, '\0'));
    attribute("pixelAspectRatio", "float", words({0x3F800000}));
    attribute("screenWindowCenter", "v2f", words({0, 0}));
    attribute("screenWindowWidth", "float", words({0x3F800000}));
    s += '\0';
    // ZIP chunks hold 16 lines, so a height of 32 needs 2 offset entries and 100 needs 7. Every
    // entry names the same offset, the byte just past the table, where the one stored chunk
    // starts.
    const uint64_t chunks = (height + 15) / 16;
    const uint64_t chunk = s.size() + 8 * chunks;
    for (uint64_t k = 0; k < chunks; k++) {
        // Each offset is 64 bits, written as two little-endian words with the low half first.
        le32(uint32_t(chunk)), le32(uint32_t(chunk >> 32));
    }
    le32(0);   // its first line
    le32(16);  // its size
    return s + std::string(16, '\0');
}

std::string pic_of_no_channels(uint32_t width, uint32_t height) {
    // The header and the one packet of a PIC, with a byte after them (stb takes a file that
    // ends with its packets for a cut one).
    std::string pic = image_files::pic_bytes(image_files::blocks(16, 16)).substr(0, 104 + 4) + std::string(1, '\0');
    // Width and height are 16-bit big-endian values at bytes 92 and 94.
    pic[92] = char(width >> 8), pic[93] = char(width);
    pic[94] = char(height >> 8), pic[95] = char(height);
    pic[107] = '\0';  // no channel
    return pic;
}

}  // namespace reader_checks
