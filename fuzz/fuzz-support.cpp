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

#include "ggml-backend.h"
#include "ggml.h"

namespace kavri_fuzz {

uint8_t ByteReader::u8() {
    if (size_ == 0) {
        return 0;
    }
    --size_;
    return *data_++;
}

uint32_t ByteReader::u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = (v << 8) | u8();
    }
    return v;
}

int32_t ByteReader::range(int32_t lo, int32_t hi) {
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(u32() % span));
}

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
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::string& scratch_dir() {
    static const ScratchDir dir;
    return dir.path;
}

std::string write_scratch(const std::string& name, const void* data, size_t size) {
    const std::string path = scratch_dir() + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

std::string models_dir() {
    const char* set = std::getenv("KAVRI_FUZZ_MODELS");
    return set && *set ? set : KAVRI_FUZZ_MODELS;
}

std::string model_file(const std::string& name) { return models_dir() + "/" + name; }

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

void report(const std::string& text) { fprintf(stderr, "fuzz: %s\n", text.c_str()); }

}  // namespace kavri_fuzz
