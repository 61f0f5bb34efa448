#include "image-reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stb_image.h>

#include "image-decoders.h"
#include "image-layout.h"

namespace kavri_image {

namespace {

using layout::Bytes;
using layout::Layout;

// OpenCV's own turning is left off: the orientation is applied here, for every decoder alike.
constexpr int kOpenCvFlags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;
constexpr int kOpenCvFloatFlags = cv::IMREAD_ANYDEPTH | cv::IMREAD_ANYCOLOR | cv::IMREAD_IGNORE_ORIENTATION;


// The largest of libjpeg's scales (1/8, 1/4, 1/2) that keeps a JPEG at least least_width wide
// as shown; 1 for other formats and when none does.
int jpeg_scale(const Layout& l, int least_width) {
    if (least_width <= 0 || l.format != "JPEG") {
        return 1;
    }
    const uint64_t shown_width = l.orientation >= 5 ? l.height : l.width;
    for (int scale : {8, 4, 2}) {
        if (layout::ceil_div(shown_width, uint64_t(scale)) >= uint64_t(least_width)) {
            return scale;
        }
    }
    return 1;
}

// OpenCV's flags for a layout: float samples in their own type, a JPEG at libjpeg's scale.
int opencv_flags(const Layout& l, int scale) {
    if (l.float_samples) {
        return kOpenCvFloatFlags;
    }
    switch (scale) {
        case 2: return cv::IMREAD_REDUCED_COLOR_2 | cv::IMREAD_IGNORE_ORIENTATION;
        case 4: return cv::IMREAD_REDUCED_COLOR_4 | cv::IMREAD_IGNORE_ORIENTATION;
        case 8: return cv::IMREAD_REDUCED_COLOR_8 | cv::IMREAD_IGNORE_ORIENTATION;
        default: return kOpenCvFlags;
    }
}

std::string size_text(uint64_t width, uint64_t height) { return std::to_string(width) + "x" + std::to_string(height); }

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

// Pixels any file may declare, and those it may add for each of its bytes: a file under 64 KB
// holds at most 29.4 megapixels (OCR's page and a crop as large, about 1 GB), a 40-megapixel
// picture takes a file of 121 KB at the least (real photos take megabytes).
constexpr uint64_t kFreePixels = uint64_t(16) << 20;
constexpr uint64_t kPixelsPerFileByte = 192;

// The checks made before any pixel is decoded, in order: a format read here, a header that
// is whole, a size, data that is whole, a size within the caps, and data enough for that size.
Layout inspect(const std::string& path, const Bytes& bytes, const ImageLimits& limits) {
    Layout l;
    try {
        l = layout::read_layout(bytes);
    } catch (const layout::HeaderFault& e) {
        throw std::runtime_error("Cannot decode image " + path + ": " + e.what());
    }
    const bool header_cut = !l.complete && l.width == 0 && l.height == 0;
    if (!header_cut && (l.width == 0 || l.height == 0)) {
        throw std::runtime_error("Image " + path + " has no pixels");
    }
    if (!l.complete) {
        throw std::runtime_error("Image file " + path + " is truncated");
    }
    const std::string size = size_text(l.width, l.height);
    const uint64_t max_side = limits.max_side > 0 ? uint64_t(limits.max_side) : uint64_t(INT_MAX);
    if (l.width > max_side || l.height > max_side) {
        throw std::runtime_error("Image " + path + " is " + size + ", larger than " + std::to_string(max_side) +
                                 " pixels on a side");
    }
    // A coding that holds any size in a few bytes never gets past the default cap.
    const uint64_t pixels = l.width * l.height;
    const uint64_t default_pixels = ImageLimits{}.max_pixels;
    const bool format_capped = !l.size_bounded && limits.max_pixels > default_pixels;
    const uint64_t max_pixels = format_capped ? default_pixels : limits.max_pixels;
    if (pixels > max_pixels) {
        const std::string why = format_capped ? ": its " + l.format + " data does not bound its size" : "";
        throw std::runtime_error("Image " + path + " is " + size + ", more than " + std::to_string(max_pixels) +
                                 " pixels" + why);
    }
    auto more_than_data_holds = [&](uint64_t data_bytes, const std::string& rule) {
        return std::runtime_error("Image " + path + " is " + size + ", more than its " + std::to_string(data_bytes) +
                                  " bytes of data can hold" + rule);
    };
    // Whole data that still cannot fill the declared size, or that leaves most of it uncoded: a
    // forged header.
    if (l.data_bytes < l.least_data_bytes || l.uncoded_pixels > pixels - l.uncoded_pixels + layout::kUncodedMargin) {
        throw more_than_data_holds(l.data_bytes, "");
    }
    // However well its coding packs a flat picture, a file pays for a large one with its bytes,
    // so that what a small file costs follows its size on every path.
    if (pixels > kFreePixels + kPixelsPerFileByte * bytes.size()) {
        throw more_than_data_holds(bytes.size(), " (" + std::to_string(kFreePixels) + " pixels and " +
                                                     std::to_string(kPixelsPerFileByte) + " a byte)");
    }
    return l;
}

std::runtime_error decode_error(const std::string& path, const std::string& what) {
    return std::runtime_error("Cannot decode image " + path + ": " + what);
}

void check_decoded_size(const std::string& path, const Layout& l, int width, int height) {
    if (uint64_t(width) != l.width || uint64_t(height) != l.height) {
        throw decode_error(path, "the " + l.format + " decoder found " + size_text(uint64_t(width), uint64_t(height)) +
                                     ", its header " + size_text(l.width, l.height));
    }
}

// BGR rows of a decoded matrix into RGB pixels.
void copy_bgr(const cv::Mat& bgr, uint8_t* out) {
    for (int y = 0; y < bgr.rows; y++) {
        const uint8_t* row = bgr.ptr<uint8_t>(y);
        for (int x = 0; x < bgr.cols; x++, row += 3, out += 3) {
            out[0] = row[2];
            out[1] = row[1];
            out[2] = row[0];
        }
    }
}

// Hands the image's own pixels to OpenCV's decoder when it asks for a matrix of their size,
// so that it decodes in place; anything else comes from OpenCV's own allocator. A matrix that
// stays empty after imdecode was never sized: the decoder refused the file before its pixels.
class PixelsAllocator : public cv::MatAllocator {
   public:
    PixelsAllocator(uint8_t* pixels, size_t bytes) : pixels_(pixels), bytes_(bytes) {}

    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step, cv::AccessFlag flags,
                           cv::UMatUsageFlags usage) const override {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; i--) {
            total *= size_t(sizes[i]);
        }
        if (data != nullptr || given_ || total != bytes_) {
            return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
        }
        size_t row = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; i--) {
            if (step != nullptr) {
                step[i] = row;
            }
            row *= size_t(sizes[i]);
        }
        given_ = true;
        cv::UMatData* u = new cv::UMatData(this);
        u->data = u->origdata = pixels_;
        u->size = total;
        return u;
    }
    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }
    void deallocate(cv::UMatData* u) const override { delete u; }  // the pixels stay the image's

   private:
    uint8_t* pixels_;
    size_t bytes_;
    mutable bool given_ = false;
};

// Float samples as value x 255, 16-bit ones over 257; grey and alpha to three
// channels in OpenCV's order.
// The results are new matrices of OpenCV's own allocator, never the image's pixels.
cv::Mat to_bgr8(const cv::Mat& decoded) {
    cv::Mat eight;
    switch (decoded.depth()) {
        case CV_8U: eight = decoded; break;
        case CV_16U: decoded.convertTo(eight, CV_8U, 1.0 / 257); break;
        default: decoded.convertTo(eight, CV_8U, 255.0); break;  // rounded, clamped to 0..255
    }
    cv::Mat bgr;
    switch (eight.channels()) {
        case 1: cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR); return bgr;
        case 4: cv::cvtColor(eight, bgr, cv::COLOR_BGRA2BGR); return bgr;
        default: return eight;
    }
}

// The decoder writes straight into the image's pixels where it can, which are then put in RGB
// order in place. Files with float samples come in their own type (by `flags`) and are converted.
void decode_opencv(const std::string& path, const Bytes& bytes, const Layout& l, Rgb8Image& image, int flags) {
    uint8_t* pixels = image.pixels.data();
    PixelsAllocator allocator(pixels, image.pixels.size());
    cv::Mat out;
    out.allocator = &allocator;
    Bytes ended;
    if (l.needs_end_code) {
        ended.reserve(bytes.size() + 2);
        ended.assign(bytes.begin(), bytes.end());
        ended.insert(ended.end(), {0, 1});
    }
    const Bytes& data = l.needs_end_code ? ended : bytes;
    cv::imdecode(cv::Mat(1, int(data.size()), CV_8U, const_cast<unsigned char*>(data.data())), flags, &out);
    if (out.empty()) {
        throw decode_error(path, "the " + l.format + " decoder refused its data");
    }
    check_decoded_size(path, l, out.cols, out.rows);
    if (out.data != pixels || out.type() != CV_8UC3) {
        copy_bgr(to_bgr8(out), pixels);
        return;
    }
    for (size_t i = 0; i < image.pixels.size(); i += 3) {
        std::swap(pixels[i], pixels[i + 2]);
    }
}

// A private copy for the formats OpenCV reads only from a file (its imdecode would copy them
// into /tmp itself): made exclusively (0600) in the temporary folder, its name removed at once,
// so that nothing is left behind however the process ends, and read through the descriptor.
class TemporaryCopy {
   public:
    explicit TemporaryCopy(const Bytes& bytes) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kavri-image-XXXXXX").string();
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0) {
            throw std::runtime_error("cannot make a temporary copy in " + pattern + ": " + std::strerror(errno));
        }
        ::unlink(pattern.c_str());
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                const int error = n < 0 ? errno : ENOSPC;
                ::close(fd_);
                throw std::runtime_error("cannot write a temporary copy in " + pattern + ": " + std::strerror(error));
            }
            written += size_t(n);
        }
    }
    ~TemporaryCopy() { ::close(fd_); }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    const std::string& path() const { return path_; }

   private:
    int fd_ = -1;
    std::string path_;
};

void decode_opencv_file(const std::string& path, const Bytes& bytes, const Layout& l, Rgb8Image& image, int flags) {
    cv::Mat bgr;
    try {
        const TemporaryCopy copy(bytes);
        bgr = cv::imread(copy.path(), flags);
    } catch (const std::runtime_error& e) {
        throw decode_error(path, e.what());
    }
    if (bgr.empty()) {
        throw decode_error(path, "the " + l.format + " decoder refused its data");
    }
    check_decoded_size(path, l, bgr.cols, bgr.rows);
    copy_bgr(to_bgr8(bgr), image.pixels.data());
}

struct StbFree {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// Four channels are asked for and the alpha dropped here, as stb's own conversion to three
// does: stb's PIC reader hands a failed decode to that conversion, which then reads through a
// null pointer, while four channels (the reader's own) come back as they are.
void decode_stb(const std::string& path, const Bytes& bytes, const Layout& l, Rgb8Image& image) {
    int width = 0, height = 0, channels = 0;
    std::unique_ptr<unsigned char, StbFree> rgba(
        stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels, 4));
    if (!rgba) {
        throw decode_error(path, l.format + ": " + stbi_failure_reason());
    }
    check_decoded_size(path, l, width, height);
    const unsigned char* in = rgba.get();
    for (size_t i = 0; i < image.pixels.size(); i += 3, in += 4) {
        image.pixels[i] = in[0];
        image.pixels[i + 1] = in[1];
        image.pixels[i + 2] = in[2];
    }
}

void decode_own(const std::string& path, void (*decode)(const Bytes&, uint64_t, uint64_t, uint8_t*),
                const Bytes& bytes, const Layout& l, Rgb8Image& image) {
    try {
        decode(bytes, l.width, l.height, image.pixels.data());
    } catch (const std::runtime_error& e) {
        throw decode_error(path, e.what());
    }
}

// The picture as shown: for each place of the result, the stored pixel that the EXIF
// orientation puts there (2: mirrored, 3: turned half way, 4: flipped, 5: transposed, 6:
// turned clockwise, 7: transposed across the other diagonal, 8: turned counter-clockwise).
Rgb8Image orient(Rgb8Image stored, int orientation) {
    if (orientation < 2 || orientation > 8) {
        return stored;
    }
    const size_t w = size_t(stored.size.width), h = size_t(stored.size.height);
    const bool turned = orientation >= 5;
    Rgb8Image shown;
    shown.size = turned ? ImageSize{stored.size.height, stored.size.width} : stored.size;
    shown.pixels.resize(stored.pixels.size());
    const size_t out_w = turned ? h : w, out_h = turned ? w : h;
    uint8_t* out = shown.pixels.data();
    for (size_t y = 0; y < out_h; y++) {
        for (size_t x = 0; x < out_w; x++, out += 3) {
            size_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x, sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y, sy = x; break;
                case 6: sx = y, sy = h - 1 - x; break;
                case 7: sx = w - 1 - y, sy = h - 1 - x; break;
                case 8: sx = w - 1 - y, sy = x; break;
            }
            const uint8_t* in = stored.pixels.data() + (sy * w + sx) * 3;
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
        }
    }
    return shown;
}

}  // namespace

CheckedImage check_image(const std::string& path, const ImageLimits& limits) {
    CheckedImage file;
    file.path_ = path;
    file.bytes_ = read_file(path, limits);
    const auto l = std::make_shared<const Layout>(inspect(path, file.bytes_, limits));
    file.layout_ = l;
    file.info_.format = l->format;
    file.info_.orientation = l->orientation;
    file.info_.size = {int(l->width), int(l->height)};
    if (l->orientation >= 5) {
        std::swap(file.info_.size.width, file.info_.size.height);
    }
    return file;
}

ImageInfo inspect_image(const std::string& path, const ImageLimits& limits) { return check_image(path, limits).info(); }

Rgb8Image read_image(const CheckedImage& file, int least_width) {
    const std::string& path = file.path_;
    const Bytes& bytes = file.bytes_;
    Layout l = *file.layout_;
    if (l.decoder_turns && l.orientation >= 5) {
        std::swap(l.width, l.height);  // what the decoder gives
    }
    const int scale = jpeg_scale(l, least_width);
    if (scale > 1) {
        l.width = layout::ceil_div(l.width, scale);  // as libjpeg rounds a scaled side
        l.height = layout::ceil_div(l.height, scale);
    }
    const int flags = opencv_flags(l, scale);
    Rgb8Image image;
    image.size = {int(l.width), int(l.height)};
    image.pixels.resize(size_t(l.width) * size_t(l.height) * 3);
    try {
        switch (l.decoder) {
            case layout::Decoder::opencv: decode_opencv(path, bytes, l, image, flags); break;
            case layout::Decoder::opencv_file: decode_opencv_file(path, bytes, l, image, flags); break;
            case layout::Decoder::stb: decode_stb(path, bytes, l, image); break;
            case layout::Decoder::libtiff: decode_own(path, layout::decode_tiff, bytes, l, image); break;
            case layout::Decoder::sun_raster: decode_own(path, layout::decode_sun_raster, bytes, l, image); break;
            case layout::Decoder::pnm: decode_own(path, layout::decode_pnm, bytes, l, image); break;
            case layout::Decoder::psd: decode_own(path, layout::decode_psd, bytes, l, image); break;
            case layout::Decoder::bmp_bit_fields: decode_own(path, layout::decode_bmp_bit_fields, bytes, l, image); break;
        }
    } catch (const cv::Exception& e) {
        throw decode_error(path, e.err);
    }
    return l.decoder_turns ? image : orient(std::move(image), l.orientation);
}

Rgb8Image read_image(const std::string& path, const ImageLimits& limits) {
    return read_image(check_image(path, limits));
}

}  // namespace kavri_image
