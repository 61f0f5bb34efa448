/*
 * Helpers shared by the fuzz targets. ByteReader turns input bytes into bounded integers, awkward
 * floats and strings, and yields zeros once the bytes run out. Files written from inputs go to a
 * per-process scratch folder that is deleted when statics are destroyed. Fixture paths come from
 * an environment variable or a built-in default, and the ggml backends load once. Tagged inputs
 * become synthetic images of a chosen size, content and format.
 */
#include "fuzz-support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <stb_image_write.h>

#include "ggml-backend.h"
#include "ggml.h"

namespace kavri_fuzz {

// An exhausted reader returns 0, so short inputs read as zeros and never fail.
uint8_t ByteReader::u8() {
    if (size_ == 0) {
        return 0;
    }
    --size_;
    return *data_++;
}

// Reads big-endian. With one byte 0x01 left, the result is 0x01000000.
uint32_t ByteReader::u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 8) | u8();
    }
    return v;
}

int32_t ByteReader::range(int32_t lo, int32_t hi) {
    // Computed in 64 bits so hi - lo + 1 cannot overflow. range(-2, 4) has span 7 and yields
    // -2..4.
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(u32() % span));
}

// Choices 6 and 7 reinterpret four raw bytes, which can give any bit pattern, including NaN
// payloads and denormals.
float ByteReader::awkward_float() {
    switch (u8() % 8) {
        case 0: return 0.0f;
        case 1: return -1.0f;
        case 2: return std::numeric_limits<float>::quiet_NaN();
        case 3: return std::numeric_limits<float>::infinity();
        case 4: return -std::numeric_limits<float>::infinity();
        case 5: return 1e30f;
        default: {
            const uint32_t bits = u32();
            float f;
            std::memcpy(&f, &bits, sizeof f);
            return f;
        }
    }
}

std::string ByteReader::text(size_t max_length) {
    // The length is the next byte, capped by max_length and the bytes left, so at most 255.
    const size_t n = std::min<size_t>({static_cast<size_t>(u8()), max_length, size_});
    std::string s(reinterpret_cast<const char*>(data_), n);
    data_ += n;
    size_ -= n;
    return s;
}

std::string ByteReader::rest() {
    std::string s(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return s;
}

namespace {

// mkdtemp replaces the XXXXXX in place and creates a unique folder. pattern.data() is writable
// there.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/kavri-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a scratch folder from " + pattern);
        }
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

// Created on first use, one folder per process.
const std::string& scratch_dir() {
    static const ScratchDir dir;
    return dir.path;
}

std::string write_scratch(const std::string& name, const void* data, size_t size) {
    const std::string path = scratch_dir() + "/" + name;
    // Truncates, so a file of the same name from the previous input is overwritten.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // A failed open leaves the stream failed, so it is also caught here.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

// A non-empty environment value overrides the built-in folder.
std::string models_dir() {
    const char* set = std::getenv("KAVRI_FUZZ_MODELS");
    return set && *set ? set : KAVRI_FUZZ_MODELS;
}

std::string model_file(const std::string& name) { return models_dir() + "/" + name; }

// Runs once. It sets a process-wide ggml log filter for errors and worse, and aborts when no
// device is found, because no target can run without one.
void load_backends() {
    static const bool loaded = [] {
        ggml_log_set([](ggml_log_level level, const char* text, void*) {
            if (level >= GGML_LOG_LEVEL_ERROR) {
                fputs(text, stderr);
            }
        }, nullptr);
        ggml_backend_load_all_from_path(KAVRI_GGML_BACKEND_DIR);
        return ggml_backend_dev_count() > 0;
    }();
    if (!loaded) {
        fprintf(stderr, "no ggml backend in %s\n", KAVRI_GGML_BACKEND_DIR);
        std::abort();
    }
}

bool has_image_size_tag(const uint8_t* data, size_t size) {
    // The tag is compared without its terminating NUL.
    const size_t n = sizeof(kImageSizeTag) - 1;
    return size >= n && std::memcmp(data, kImageSizeTag, n) == 0;
}

// Callers check has_image_size_tag first, since the bytes after the tag start at size - n.
std::string write_sized_image(const uint8_t* data, size_t size, std::string& name) {
    const size_t n = sizeof(kImageSizeTag) - 1;
    ByteReader in(data + n, size - n);
    const int width = 1 + static_cast<int>(in.u32() % kMaxImageSide);
    // Height is capped so width * height stays within kMaxImagePixels. Width 3 allows at most
    // kMaxImagePixels / 3 rows.
    const int64_t most = std::min<int64_t>(kMaxImageSide, kMaxImagePixels / width);
    const int height = 1 + static_cast<int>(in.u32() % most);
    const uint8_t format = in.u8() % 4;
    // Content 0 is noise, 1 is flat grey and 2 is a dark band on a light background.
    const uint8_t content = in.u8() % 3;
    name = std::to_string(width) + "x" + std::to_string(height);

    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3);
    // The xorshift state starts from a fixed seed, so noise images of one size are identical.
    uint32_t state = 2463534242u;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            uint8_t* p = px.data() + (static_cast<size_t>(y) * width + x) * 3;
            for (int c = 0; c < 3; c++) {
                if (content == 0) {
                    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
                    p[c] = static_cast<uint8_t>(state);
                } else if (content == 1) {
                    p[c] = 128;
                } else {
                    // The band covers rows strictly between one and two thirds of the height and
                    // columns inside a one-tenth margin, giving 20 on 240, a dark strip on a light
                    // field.
                    const bool band = y > height / 3 && y < 2 * height / 3 && x > width / 10 && x < width - width / 10;
                    p[c] = band ? 20 : 240;
                }
            }
        }
    }
    static const char* const extensions[] = {".png", ".jpg", ".bmp", ".ppm"};
    // One file name per format, overwritten on each call.
    const std::string path = scratch_dir() + "/sized" + extensions[format];
    bool ok = false;
    switch (format) {
        case 0: ok = stbi_write_png(path.c_str(), width, height, 3, px.data(), width * 3) != 0; break;
        case 1: ok = stbi_write_jpg(path.c_str(), width, height, 3, px.data(), 90) != 0; break;
        case 2: ok = stbi_write_bmp(path.c_str(), width, height, 3, px.data()) != 0; break;
        default: {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            // A binary PPM: the P6 header with size and maximum 255, then raw RGB bytes.
            out << "P6\n" << width << " " << height << "\n255\n";
            out.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
            ok = static_cast<bool>(out.flush());
        }
    }
    if (!ok) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

void report(const std::string& text) { fprintf(stderr, "fuzz: %s\n", text.c_str()); }

}  // namespace kavri_fuzz
