/*
 * Turns RGB images into input for the vision encoder. load_image decodes a file into an {height,
 * width, 3} byte image. smart_resize picks a target size made of whole merge windows that lies
 * within the pixel bounds, and resize_image resamples to that size. preprocess_images runs these
 * two steps on each image, normalises every byte, and writes the patches as rows of one float
 * array, with one (t, h, w) grid row per image. The rows are ordered merge window by merge window,
 * so each run of merge_size squared consecutive rows is one merged token.
 */
#include "image-processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <stb_image_resize.h>

#include "image-reader.h"

namespace mm_process {
namespace velkan {

namespace {

// Sizes print as width x height, though the arguments come height first.
std::string size_text(int64_t height, int64_t width) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

Image load_image(const std::string& path, const ImageProcessorConfig& config) {
    kavri_image::ImageLimits limits;
    limits.max_side = config.max_side;
    // Only the side limit comes from the config; the other reader limits keep their
    // default-constructed values.
    const kavri_image::Rgb8Image decoded = kavri_image::read_image(path, limits);
    Image image = Image::from_shape(
        {static_cast<size_t>(decoded.size.height), static_cast<size_t>(decoded.size.width), size_t(3)});
    // image.size() is height * width * 3 bytes, matching the packed RGB pixel buffer of the
    // decoded image.
    std::memcpy(image.data(), decoded.pixels.data(), image.size());
    return image;
}

std::pair<int, int> smart_resize(int height, int width, const ImageProcessorConfig& config) {
    if (height < 1 || width < 1) {
        throw std::invalid_argument("Image of size " + size_text(height, width) + " has no pixels");
    }
    // Longer side over shorter side: a 100 x 25000 image gives 250, which is above the default 200
    // and is refused.
    const double ratio = static_cast<double>(std::max(height, width)) / std::min(height, width);
    if (ratio > config.max_aspect_ratio) {
        throw std::invalid_argument("Image of size " + size_text(height, width) + " has an aspect ratio above " +
                                    std::to_string(static_cast<int>(config.max_aspect_ratio)));
    }
    const int64_t f = config.factor();
    const double h = height, w = width;
    // Every rounding keeps at least one window (factor, 32 by default), so no side collapses to
    // zero.
    auto round_to = [f](double v) { return std::max<int64_t>(f, static_cast<int64_t>(std::round(v / f)) * f); };
    auto floor_to = [f](double v) { return std::max<int64_t>(f, static_cast<int64_t>(std::floor(v / f)) * f); };
    auto ceil_to = [f](double v) { return std::max<int64_t>(f, static_cast<int64_t>(std::ceil(v / f)) * f); };

    // With the defaults, 4000 x 3000 rounds to 4000 x 3008, which is over max_pixels. Then beta =
    // sqrt(12e6 / 1048576) ≈ 3.383, and the floors give 1152 x 864 = 995,328 pixels.
    int64_t h_bar = round_to(h);
    int64_t w_bar = round_to(w);
    if (h_bar * w_bar > config.max_pixels) {
        const double beta = std::sqrt(h * w / static_cast<double>(config.max_pixels));
        h_bar = floor_to(h / beta);
        w_bar = floor_to(w / beta);
    } else if (h_bar * w_bar < config.min_pixels) {
        const double beta = std::sqrt(static_cast<double>(config.min_pixels) / (h * w));
        h_bar = ceil_to(h * beta);
        w_bar = ceil_to(w * beta);
    }
    // A side clamped up to one window can push a flat image over the bound: trim the longer side.
    while (h_bar * w_bar > config.max_pixels && std::max(h_bar, w_bar) > f) {
        (h_bar >= w_bar ? h_bar : w_bar) -= f;
    }
    // This is reached only when both sides are down to one window and their product still exceeds
    // max_pixels.
    if (h_bar * w_bar > config.max_pixels) {
        throw std::invalid_argument("No resize of " + size_text(height, width) + " fits within " +
                                    std::to_string(config.max_pixels) + " pixels");
    }
    return {static_cast<int>(h_bar), static_cast<int>(w_bar)};
}

Image resize_image(const Image& image, int height, int width) {
    const int src_h = static_cast<int>(image.shape()[0]);
    const int src_w = static_cast<int>(image.shape()[1]);
    // The same size returns a copy of the input without resampling.
    if (src_h == height && src_w == width) {
        return image;
    }
    Image out = Image::from_shape({static_cast<size_t>(height), static_cast<size_t>(width), size_t(3)});
    // A stride of 0 means packed rows. The call uses 3 channels with no alpha, clamped edges, the
    // Catmull-Rom filter, and a linear colour space, so no sRGB conversion is applied.
    const int ok = stbir_resize_uint8_generic(image.data(), src_w, src_h, 0, out.data(), width, height, 0, 3,
                                              STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                              STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) {
        throw std::runtime_error("Cannot resize image from " + size_text(src_h, src_w) + " to " +
                                 size_text(height, width));
    }
    return out;
}

ImageFeatures preprocess_images(const std::vector<Image>& images, const ImageProcessorConfig& config) {
    const int p = config.patch_size;
    const int m = config.merge_size;
    const int tp = config.temporal_patch_size;
    const size_t vec = static_cast<size_t>(config.patch_vector_size());

    std::vector<Image> resized;
    size_t total_rows = 0;
    for (const Image& image : images) {
        if (image.shape()[2] != 3) {
            throw std::invalid_argument("Image must have 3 channels, got " + std::to_string(image.shape()[2]));
        }
        const auto size = smart_resize(static_cast<int>(image.shape()[0]), static_cast<int>(image.shape()[1]), config);
        resized.push_back(resize_image(image, size.first, size.second));
        // smart_resize makes both sides multiples of p * m, so these divisions are exact. For
        // example, 1152 x 864 with p = 16 gives 72 * 54 = 3888 rows.
        total_rows += static_cast<size_t>(size.first / p) * (size.second / p);
    }

    ImageFeatures features;
    features.pixel_values = xt::xarray<float>::from_shape({total_rows, vec});
    features.image_grid_thw = xt::xarray<uint64_t>::from_shape({images.size(), size_t(3)});

    float scale[3], shift[3];  // (v / 255 - mean) / std = v * scale + shift
    for (int ch = 0; ch < 3; ch++) {
        // With mean and std both 0.5, scale is 1/127.5 and shift is -1, which maps bytes 0..255
        // onto -1..1.
        scale[ch] = 1.0f / (255.0f * config.std[ch]);
        shift[ch] = -config.mean[ch] / config.std[ch];
    }

    // The write pointer walks the output contiguously, so images follow one another in input
    // order.
    float* row = features.pixel_values.data();
    for (size_t i = 0; i < resized.size(); i++) {
        const Image& img = resized[i];
        const int gh = static_cast<int>(img.shape()[0]) / p;
        const int gw = static_cast<int>(img.shape()[1]) / p;
        const size_t stride = img.shape()[1] * 3;
        features.image_grid_thw(i, 0) = 1;  // a still image fills one temporal patch
        features.image_grid_thw(i, 1) = static_cast<uint64_t>(gh);
        features.image_grid_thw(i, 2) = static_cast<uint64_t>(gw);
        // Merge windows in row-major order, patches row-major inside each window.
        for (int a = 0; a < gh / m; a++) {
            for (int b = 0; b < gw / m; b++) {
                for (int r = 0; r < m; r++) {
                    for (int c = 0; c < m; c++) {
                        const int y0 = (a * m + r) * p;
                        const int x0 = (b * m + c) * p;
                        // Patch vector order (channel, frame, row, column), the patch
                        // projection's input layout; the still image repeats over the frames.
                        size_t k = 0;
                        for (int ch = 0; ch < 3; ch++) {
                            // Every frame reads the same pixels, so each channel's p * p block
                            // appears tp times in the vector.
                            for (int t = 0; t < tp; t++) {
                                for (int py = 0; py < p; py++) {
                                    // Points at channel ch of the first pixel of this patch row;
                                    // stepping px * 3 stays within that channel.
                                    const uint8_t* src = img.data() + (y0 + py) * stride + x0 * 3 + ch;
                                    for (int px = 0; px < p; px++) {
                                        row[k++] = static_cast<float>(src[px * 3]) * scale[ch] + shift[ch];
                                    }
                                }
                            }
                        }
                        // Each patch fills exactly vec = 3 * tp * p * p values, so moving on by
                        // vec starts the next row.
                        row += vec;
                    }
                }
            }
        }
    }
    return features;
}

}  // namespace velkan
}  // namespace mm_process
