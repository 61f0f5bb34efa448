// Image files as the stand-ins decode them: the size a file declares is read from its header
// and checked, and the data checked to be complete, before any pixel is decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavri_image {

struct ImageLimits {
    uint64_t max_file_bytes = 256ull << 20;
    uint64_t max_pixels = 40ull * 1000 * 1000;
    int max_side = 0;  // 0: no bound of its own
};

struct ImageSize {
    int width = 0;
    int height = 0;
};

// 8-bit RGB, rows top to bottom.
struct Rgb8Image {
    ImageSize size;
    std::vector<uint8_t> pixels;  // height * width * 3
};

// Reads `path` and checks it without decoding a pixel: a format the decoder knows (PNG,
// JPEG, BMP, GIF, TGA, PSD, HDR, PIC, PNM), a declared size within `limits`, and data that
// reaches the end its format marks (JPEG end-of-image marker, PNG end chunk, the raw pixels
// of PNM, BMP and TGA). Throws std::runtime_error naming the file and the fault.
ImageSize inspect_image(const std::string& path, const ImageLimits& limits = {});

// inspect_image, then the pixels. Throws std::runtime_error.
Rgb8Image read_image(const std::string& path, const ImageLimits& limits = {});

}  // namespace kavri_image
