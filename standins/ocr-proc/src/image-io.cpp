/*
 * Converts between {H, W, 3} float arrays and CV_32FC3 matrices, and loads image files as such
 * arrays. to_mat wraps the array's own buffer, so the matrix is valid only while the array lives,
 * whereas to_array copies. load_image decodes through the shared reader with this library's
 * file-size and pixel limits and stores each byte as a float in 0..255.
 */
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "image-reader.h"
#include "ocr-proc-internal.h"

namespace pellan_ocr_proc {

cv::Mat to_mat(const xt::xarray<float>& image) {
    if (image.dimension() != 3 || image.shape()[2] != 3 || image.shape()[0] < 1 || image.shape()[1] < 1) {
        throw std::invalid_argument("image must be a non-empty {H, W, 3} array");
    }
    const int h = static_cast<int>(image.shape()[0]);
    const int w = static_cast<int>(image.shape()[1]);
    return cv::Mat(h, w, CV_32FC3, const_cast<float*>(image.data()));
}

xt::xarray<float> to_array(const cv::Mat& image) {
    // A non-continuous matrix, such as a region of a larger one, is cloned first so that one
    // memcpy covers every row.
    cv::Mat m = image.isContinuous() ? image : image.clone();
    xt::xarray<float> a = xt::zeros<float>({static_cast<size_t>(m.rows), static_cast<size_t>(m.cols), size_t{3}});
    std::memcpy(a.data(), m.ptr<float>(), a.size() * sizeof(float));
    return a;
}

xt::xarray<float> load_image(const std::string& path) {
    kavri_image::ImageLimits limits;
    limits.max_file_bytes = kMaxImageFileBytes;
    limits.max_pixels = kMaxImagePixels;
    const kavri_image::Rgb8Image decoded = kavri_image::read_image(path, limits);
    xt::xarray<float> image = xt::xarray<float>::from_shape(
        {static_cast<size_t>(decoded.size.height), static_cast<size_t>(decoded.size.width), size_t{3}});
    std::copy(decoded.pixels.begin(), decoded.pixels.end(), image.begin());
    return image;
}

}  // namespace pellan_ocr_proc
