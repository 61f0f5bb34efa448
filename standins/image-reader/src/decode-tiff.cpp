#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "image-decoders.h"
#include "tiff-memory.h"

namespace kavri_image::layout {

namespace {

struct RgbaImageEnd {
    void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

// Rows decoded at a time: whole strips or tiles, and enough of them that a band is not a
// handful of rows (each band reads its strips or tiles once).
uint32_t band_rows(TIFF* tif, uint32_t height) {
    uint32_t unit = 0;
    if (TIFFIsTiled(tif)) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
    }
    unit = std::max<uint32_t>(1, std::min(unit, height));
    const uint32_t units = std::max<uint32_t>(1, 64 / unit);
    return uint32_t(std::min<uint64_t>(uint64_t(unit) * units, height));
}

}  // namespace

void decode_tiff(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb) {
    MemoryTiff tif(b);
    // What libtiff put right while reading the directory (a tag value out of range, say) is
    // no fault of the pixels.
    tif.forget_error();
    char message[1024] = "";
    auto fault = [&](const std::string& what) {
        return std::runtime_error("TIFF: " + (tif.error().empty() ? what : tif.error()));
    };
    if (!TIFFRGBAImageOK(tif.get(), message)) {
        throw std::runtime_error(std::string("TIFF: ") + message);
    }
    TIFFRGBAImage image{};
    // Stop at the first strip or tile that does not decode: never a picture in part.
    if (!TIFFRGBAImageBegin(&image, tif.get(), 1, message)) {
        throw std::runtime_error(std::string("TIFF: ") + message);
    }
    const std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> end(&image);
    if (image.width != width || image.height != height) {
        throw std::runtime_error("TIFF: the decoder found another size");
    }
    // The stored order; the reader applies the orientation itself, for every format alike.
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.orientation = ORIENTATION_TOPLEFT;
    const uint32_t band = band_rows(tif.get(), image.height);
    std::vector<uint32_t> raster(size_t(width) * band);
    for (uint32_t y = 0; y < image.height; y += band) {
        const uint32_t rows = std::min(band, image.height - y);
        image.row_offset = int(y);
        image.col_offset = 0;
        if (!TIFFRGBAImageGet(&image, raster.data(), image.width, rows) || !tif.error().empty()) {
            throw fault("cannot decode rows " + std::to_string(y) + " to " + std::to_string(y + rows - 1));
        }
        uint8_t* out = rgb + size_t(y) * width * 3;
        for (size_t k = 0; k < size_t(rows) * width; k++, out += 3) {
            out[0] = uint8_t(TIFFGetR(raster[k]));
            out[1] = uint8_t(TIFFGetG(raster[k]));
            out[2] = uint8_t(TIFFGetB(raster[k]));
        }
    }
}

}  // namespace kavri_image::layout
