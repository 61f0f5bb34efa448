// What the fuzz targets share: a reader that turns the input bytes into record fields, a
// scratch folder for inputs that must be files, and the places of the fixture models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Each target defines the libFuzzer entry point; replay-main.cpp calls it in the normal build.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kavri_fuzz {

// Consumes the input front to back; once it runs out every read gives zeros.
class ByteReader {
   public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t u8();
    uint32_t u32();
    bool flag() { return (u8() & 1) != 0; }
    // A value in [lo, hi].
    int32_t range(int32_t lo, int32_t hi);
    // A float that is often one of the awkward values (0, -1, NaN, infinities, huge).
    float awkward_float();
    // Up to max_length bytes, as a length byte then the bytes.
    std::string text(size_t max_length = 64);
    // Whatever is left.
    std::string rest();
    bool empty() const { return size_ == 0; }

   private:
    const uint8_t* data_;
    size_t size_;
};

// Image targets: an input that begins with kImageSizeTag builds a valid image instead of
// being one. After the tag, width - 1 and then height - 1 (4 bytes each, big-endian, taken
// modulo the bounds: 1 to kMaxImageSide pixels a side, at most kMaxImagePixels in all), a
// format byte (PNG, JPEG, BMP, PPM) and a content byte (noise, flat, a dark band on white).
inline constexpr char kImageSizeTag[] = "SIZE";
inline constexpr int kMaxImageSide = 20000;
inline constexpr int64_t kMaxImagePixels = 4000000;
bool has_image_size_tag(const uint8_t* data, size_t size);
// Writes the image that an input with the tag describes into the scratch folder and returns
// its path; `name` gets its size, "WxH".
std::string write_sized_image(const uint8_t* data, size_t size, std::string& name);

// A folder of this process, removed when it exits.
const std::string& scratch_dir();
// Writes the bytes to `name` in the scratch folder and returns its path.
std::string write_scratch(const std::string& name, const void* data, size_t size);

// The fixture models folder (KAVRI_FUZZ_MODELS overrides the build's one).
std::string models_dir();
std::string model_file(const std::string& name);

// Loads ggml's CPU backends once, and keeps ggml's messages to errors on stderr.
void load_backends();

// Writes "fuzz: <text>" on stderr: what a replay with --expect compares.
void report(const std::string& text);

}  // namespace kavri_fuzz
