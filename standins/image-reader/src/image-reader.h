// Image files as the stand-ins decode them: the format is told by its signature, and the size
// its header declares is read and checked, with the data checked to be complete, before any
// pixel is decoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kavri_image {

// A decoded image stays in memory whole (file bytes, 3 bytes a pixel, and the caller's own
// copy): 40 megapixels by default. Callers that only check a file for another decoder may
// raise max_pixels.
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

struct ImageInfo {
    std::string format;   // "JPEG", "PNG", "TIFF", ...
    ImageSize size;       // as shown: after the orientation
    int orientation = 1;  // the EXIF orientation (1-8) read_image applies; 1 leaves the image as stored
};

namespace layout {
struct Layout;
}

class CheckedImage;

// Reads `path` once and checks it without decoding a pixel: a format read here (JPEG, PNG,
// TIFF, WebP, JPEG 2000, BMP, PBM/PGM/PPM/PAM/PFM, Sun raster, OpenEXR, Radiance HDR, GIF,
// TGA, PSD, PIC), a declared size within `limits`, data that reaches the end its format marks,
// and data enough for the declared size where the format bounds it. Throws
// std::runtime_error naming the file and the fault.
CheckedImage check_image(const std::string& path, const ImageLimits& limits = {});
// check_image's findings alone.
ImageInfo inspect_image(const std::string& path, const ImageLimits& limits = {});

// The pixels of a checked file, turned by the EXIF orientation of JPEG, PNG and TIFF files (as
// OpenCV does). With least_width > 0, a JPEG is decoded at 1/2, 1/4 or 1/8 of its size
// (libjpeg's own scaled decoding), the smallest whose width as shown is still at least
// least_width, so that a photo that is to be scaled down is never held whole; other formats
// come whole. Throws std::runtime_error.
Rgb8Image read_image(const CheckedImage& file, int least_width = 0);
// check_image, then read_image: the whole picture.
Rgb8Image read_image(const std::string& path, const ImageLimits& limits = {});

// A file read and checked, kept with what the checks found, for a caller that checks more of
// its own before the pixels are decoded.
class CheckedImage {
   public:
    const ImageInfo& info() const { return info_; }

   private:
    friend CheckedImage check_image(const std::string& path, const ImageLimits& limits);
    friend Rgb8Image read_image(const CheckedImage& file, int least_width);

    std::string path_;
    std::vector<unsigned char> bytes_;
    std::shared_ptr<const layout::Layout> layout_;
    ImageInfo info_;
};

}  // namespace kavri_image
