#include "image-reader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <stb_image.h>

namespace kavri_image {

namespace {

struct stbi_deleter {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

using Bytes = std::vector<unsigned char>;

bool is_jpeg(const Bytes& b) { return b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

bool is_png(const Bytes& b) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return b.size() >= 8 && std::memcmp(b.data(), signature, 8) == 0;
}

// Whether the JPEG stream reaches its end-of-image marker: segments are walked by their
// lengths and each scan's entropy-coded data up to the next marker. stb's decoder reads
// zeros past the end of a cut file and returns a partly grey picture without an error.
bool jpeg_complete(const Bytes& b, uint64_t* width = nullptr, uint64_t* height = nullptr) {
    const size_t n = b.size();
    size_t i = 2;
    for (;;) {
        if (i >= n || b[i] != 0xFF) {
            return false;
        }
        while (i < n && b[i] == 0xFF) {
            i++;  // fill bytes
        }
        if (i >= n) {
            return false;
        }
        const unsigned char marker = b[i++];
        if (marker == 0xD9) {
            return true;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;  // markers without a segment
        }
        if (i + 2 > n) {
            return false;
        }
        const size_t length = (size_t(b[i]) << 8) | b[i + 1];
        if (length < 2 || length > n - i) {
            return false;
        }
        // Frame headers (SOF0-15 but DHT, JPG and DAC): precision, height, width.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && length >= 7 && width != nullptr && *width == 0 && *height == 0) {
            *height = (uint64_t(b[i + 3]) << 8) | b[i + 4];
            *width = (uint64_t(b[i + 5]) << 8) | b[i + 6];
        }
        i += length;
        if (marker == 0xDA) {
            // Entropy-coded data: 0xFF 0x00 is a data byte, 0xFF 0xD0-0xD7 a restart marker.
            for (;; i++) {
                if (i + 1 >= n) {
                    return false;
                }
                const unsigned char next = b[i + 1];
                if (b[i] == 0xFF && next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) {
                    break;
                }
            }
        }
    }
}

// The size a PNG or JPEG header declares, read here: the decoder's own reading refuses a
// size past a gigabyte of pixels as an unknown image type. False for other formats, and for
// a JPEG without a frame header.
bool header_size(const Bytes& b, uint64_t& width, uint64_t& height) {
    width = height = 0;
    if (is_png(b)) {
        if (b.size() < 24 || std::memcmp(b.data() + 12, "IHDR", 4) != 0) {
            return false;
        }
        auto be32 = [&](size_t at) {
            return (uint64_t(b[at]) << 24) | (uint64_t(b[at + 1]) << 16) | (uint64_t(b[at + 2]) << 8) | b[at + 3];
        };
        width = be32(16);
        height = be32(20);
        return true;
    }
    if (is_jpeg(b)) {
        jpeg_complete(b, &width, &height);
        return width != 0 || height != 0;
    }
    return false;
}

// Whether the PNG chunks, walked by their lengths, reach the end chunk.
bool png_complete(const Bytes& b) {
    const size_t n = b.size();
    size_t i = 8;
    while (n - i >= 12) {
        const size_t length = (size_t(b[i]) << 24) | (size_t(b[i + 1]) << 16) | (size_t(b[i + 2]) << 8) | b[i + 3];
        if (length > n - i - 12) {
            return false;
        }
        if (std::memcmp(b.data() + i + 4, "IEND", 4) == 0) {
            return true;
        }
        i += 12 + length;
    }
    return false;
}

// Fewest bytes of pixel data that a PNM, BMP or TGA file of this size can hold; 0 for other
// formats. The decoder fills a file cut short with zeros instead of failing, and a few bytes
// of run-length TGA declaring a huge size would take seconds to expand into nothing.
uint64_t raw_pixel_bytes(const Bytes& b, uint64_t width, uint64_t height) {
    const uint64_t pixels = width * height;
    const auto u16 = [&](size_t at) { return static_cast<uint64_t>(b[at] | (b[at + 1] << 8)); };
    if (b.size() >= 2 && b[0] == 'P' && (b[1] == '5' || b[1] == '6')) {
        return pixels * (b[1] == '6' ? 3 : 1);
    }
    if (b.size() >= 32 && b[0] == 'B' && b[1] == 'M' && u16(30) == 0 && u16(32) == 0) {
        return pixels * u16(28) / 8;  // no compression: bits per pixel at offset 28
    }
    // TGA has no signature; the decoder has already accepted the file, so byte 2 is its image type.
    if (b.size() >= 18 && b[0] != 'P' && b[0] != 'B') {
        const uint64_t pixel_bytes = (b[16] + 7) / 8;
        if (b[2] == 1 || b[2] == 2 || b[2] == 3) {
            return pixels * b[16] / 8;
        }
        if (b[2] == 9 || b[2] == 10 || b[2] == 11) {
            // One packet (a count byte and one pixel) repeats a pixel at most 128 times.
            return (pixels + 127) / 128 * (1 + pixel_bytes);
        }
    }
    return 0;
}

bool complete(const Bytes& b, uint64_t width, uint64_t height) {
    if (is_jpeg(b)) {
        return jpeg_complete(b);
    }
    if (is_png(b)) {
        return png_complete(b);
    }
    return raw_pixel_bytes(b, width, height) <= b.size();
}

Bytes read_file(const std::string& path, const ImageLimits& limits) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        throw std::runtime_error("Cannot open image file " + path + ": " + ec.message());
    }
    if (size == 0) {
        throw std::runtime_error("Image file " + path + " is empty");
    }
    if (size > limits.max_file_bytes || size > uint64_t(INT32_MAX)) {
        throw std::runtime_error("Image file " + path + " is too large (" + std::to_string(size) + " bytes)");
    }
    std::ifstream in(path, std::ios::binary);
    Bytes bytes(static_cast<size_t>(size));
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        throw std::runtime_error("Cannot open image file " + path);
    }
    return bytes;
}

ImageSize inspect(const std::string& path, const Bytes& bytes, const ImageLimits& limits) {
    int w = 0, h = 0, channels = 0;
    const bool decodable = stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels) != 0;
    uint64_t width = 0, height = 0;
    if (!header_size(bytes, width, height)) {
        if (!decodable) {
            throw std::runtime_error("Cannot decode image " + path + ": " + stbi_failure_reason());
        }
        width = uint64_t(std::max(w, 0));
        height = uint64_t(std::max(h, 0));
    }
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    if (width == 0 || height == 0) {
        throw std::runtime_error("Image " + path + " has no pixels");
    }
    if (!complete(bytes, width, height)) {
        throw std::runtime_error("Image file " + path + " is truncated");
    }
    if (limits.max_side > 0 && (width > uint64_t(limits.max_side) || height > uint64_t(limits.max_side))) {
        throw std::runtime_error("Image " + path + " is " + size + ", larger than " +
                                 std::to_string(limits.max_side) + " pixels on a side");
    }
    if (width * height > limits.max_pixels) {
        throw std::runtime_error("Image " + path + " is " + size + ", more than " + std::to_string(limits.max_pixels) +
                                 " pixels");
    }
    if (!decodable) {
        throw std::runtime_error("Cannot decode image " + path + ": " + stbi_failure_reason());
    }
    return {w, h};
}

}  // namespace

ImageSize inspect_image(const std::string& path, const ImageLimits& limits) {
    return inspect(path, read_file(path, limits), limits);
}

Rgb8Image read_image(const std::string& path, const ImageLimits& limits) {
    const Bytes bytes = read_file(path, limits);
    inspect(path, bytes, limits);
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, stbi_deleter> pixels(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 3));
    if (!pixels) {
        throw std::runtime_error("Cannot decode image " + path + ": " + stbi_failure_reason());
    }
    Rgb8Image image;
    image.size = {width, height};
    image.pixels.assign(pixels.get(), pixels.get() + size_t(width) * size_t(height) * 3);
    return image;
}

}  // namespace kavri_image
