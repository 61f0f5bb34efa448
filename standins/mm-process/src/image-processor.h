// Image side of the multimodal pre-processing: decoding, resizing to whole merge windows,
// normalisation and patch layout for the vision encoder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <xtensor/xarray.hpp>

#include "mm-process.h"

namespace mm_process {
namespace velkan {

struct KAVRI_MM_PROCESS_API ImageProcessorConfig {
    int patch_size = 16;
    int merge_size = 2;
    int temporal_patch_size = 2;
    // Bounds on the resized area. The upper one keeps an image at 4096 patches or fewer:
    // the encoder's attention memory grows with the square of the patch count.
    int64_t min_pixels = 4 * 32 * 32;
    int64_t max_pixels = 4096 * 16 * 16;
    // Per-channel (R, G, B) normalisation of values scaled to [0, 1].
    float mean[3] = {0.5f, 0.5f, 0.5f};
    float std[3] = {0.5f, 0.5f, 0.5f};
    // Refused before decoding: larger sides and flatter shapes.
    int max_side = 16384;
    double max_aspect_ratio = 200.0;

    int factor() const { return patch_size * merge_size; }
    int patch_vector_size() const { return 3 * temporal_patch_size * patch_size * patch_size; }
};

// Patches of a list of images: rows of every image in merge-window order, one grid row each.
struct KAVRI_MM_PROCESS_API ImageFeatures {
    xt::xarray<float> pixel_values;     // {patches, 3 * temporal_patch_size * patch_size^2}
    xt::xarray<uint64_t> image_grid_thw;  // {images, 3}: (t, h, w) in patches
};

// Decodes a PNG, JPEG, BMP, GIF (first frame), TGA, PSD, HDR, PIC or PNM file as 8-bit RGB.
// Throws std::runtime_error for a file that is missing, empty, undecodable, truncated or too
// large (the size its header declares is checked before decoding).
KAVRI_MM_PROCESS_API Image load_image(const std::string& path, const ImageProcessorConfig& config = {});

// Target (height, width): multiples of patch_size x merge_size, close to the original
// aspect ratio, with the area within [min_pixels, max_pixels]. Throws std::invalid_argument
// for empty sizes and aspect ratios beyond the bound.
KAVRI_MM_PROCESS_API std::pair<int, int> smart_resize(int height, int width, const ImageProcessorConfig& config = {});

// Catmull-Rom resampling; the same size returns a copy.
KAVRI_MM_PROCESS_API Image resize_image(const Image& image, int height, int width);

// Resizes, normalises and patches every image. Throws std::invalid_argument for an image
// that is not {height, width, 3} or that smart_resize refuses.
KAVRI_MM_PROCESS_API ImageFeatures preprocess_images(const std::vector<Image>& images,
                                                     const ImageProcessorConfig& config = {});

}  // namespace velkan
}  // namespace mm_process
