// Image files for the decoders' refusals: noise written with stb's writer, then cut short or
// given a header that declares another size. Targets that include this link stb.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <stb_image_write.h>

namespace kavri_test {

inline std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline std::vector<uint8_t> noise_pixels(int width, int height) {
    std::mt19937 rng(static_cast<unsigned>(width * 7919 + height));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (uint8_t& v : pixels) v = static_cast<uint8_t>(rng() & 0xff);
    return pixels;
}

inline void write_noise_png(const std::string& path, int width, int height) {
    const std::vector<uint8_t> px = noise_pixels(width, height);
    if (!stbi_write_png(path.c_str(), width, height, 3, px.data(), width * 3)) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline void write_noise_jpeg(const std::string& path, int width, int height) {
    const std::vector<uint8_t> px = noise_pixels(width, height);
    if (!stbi_write_jpg(path.c_str(), width, height, 3, px.data(), 90)) {
        throw std::runtime_error("cannot write " + path);
    }
}

// The first `fraction` of a noise JPEG's bytes: cut inside its entropy-coded data.
inline void write_cut_jpeg(const std::string& path, int width, int height, double fraction = 0.6) {
    write_noise_jpeg(path, width, height);
    const std::string bytes = read_file_bytes(path);
    write_file_bytes(path, bytes.substr(0, static_cast<size_t>(bytes.size() * fraction)));
}

// A small noise PNG whose header (with its checksum) declares width x height: what a
// decompression bomb's header says, without the seconds of data behind it.
inline void write_png_declaring(const std::string& path, uint32_t width, uint32_t height) {
    write_noise_png(path, 8, 8);
    std::string b = read_file_bytes(path);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; i++) b[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    put32(16, width);  // IHDR data starts at 16: width, height, ...
    put32(20, height);
    uint32_t crc = 0xffffffffu;  // over the chunk type and data, 12 .. 29
    for (size_t i = 12; i < 29; i++) {
        crc ^= static_cast<uint8_t>(b[i]);
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put32(29, crc ^ 0xffffffffu);
    write_file_bytes(path, b);
}

}  // namespace kavri_test
