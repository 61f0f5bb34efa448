#include "reader-checks.h"

#include <stdexcept>

namespace reader_checks {

std::string read_error(const std::string& path, const kavri_image::ImageLimits& limits) {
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
    auto entry_value = [&](int k) { return 8 + 2 + 12 * k + 8; };
    put_le32(t, entry_value(0), width);
    put_le32(t, entry_value(1), height);
    put_le16(t, entry_value(3), compression);
    put_le32(t, entry_value(8), height);  // rows per strip
    return t;
}

}  // namespace reader_checks
