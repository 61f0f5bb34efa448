#include <stdexcept>
#include <string>

#include "image-decoders.h"
#include "psd.h"

namespace kavri_image::layout {

namespace {

// An RGB composite's partly transparent pixels lie on white: undone as stb_image, which read
// these files before, undid it, so that their pictures stay as they were (a value the matte
// cannot explain wraps around, as it did there).
void undo_white_matte(uint8_t* p, unsigned alpha) {
    if (alpha == 0 || alpha == 255) {
        return;
    }
    const float a = float(alpha) / 255.0f, ra = 1.0f / a, inv_a = 255.0f * (1 - ra);
    for (int c = 0; c < 3; c++) {
        p[c] = uint8_t(int(float(p[c]) * ra + inv_a));
    }
}

template <typename Put>
void expand(const Bytes& b, uint64_t& at, const psd::Header& h, unsigned plane, Put put) {
    if (!psd::plane_samples(b, at, h, plane, put)) {
        throw std::runtime_error("PSD: the data ends within plane " + std::to_string(plane + 1));
    }
}

}  // namespace

void decode_psd(const Bytes& b, uint64_t, uint64_t, uint8_t* rgb) {
    const psd::Header h = psd::read_header(b);
    if (h.data_at == 0) {
        throw std::runtime_error("PSD: the file ends before its image data");
    }
    const unsigned char* palette = b.data() + h.colour_data_at;
    uint64_t at = psd::planes_at(h);
    for (unsigned plane = 0; plane < psd::planes_read(h); plane++) {
        if (h.mode == psd::grey) {
            expand(b, at, h, plane, [&](uint64_t i, uint8_t v) { rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = v; });
        } else if (h.mode == psd::indexed) {
            expand(b, at, h, plane, [&](uint64_t i, uint8_t v) {
                for (int c = 0; c < 3; c++) {
                    rgb[3 * i + c] = palette[256 * c + v];
                }
            });
        } else if (plane < 3) {
            expand(b, at, h, plane, [&](uint64_t i, uint8_t v) { rgb[3 * i + plane] = v; });
        } else if (h.mode == psd::cmyk) {
            // Samples count the paper left, 255 for none of an ink: black scales the other three.
            expand(b, at, h, plane, [&](uint64_t i, uint8_t k) {
                for (int c = 0; c < 3; c++) {
                    rgb[3 * i + c] = uint8_t((rgb[3 * i + c] * k + 127) / 255);
                }
            });
        } else {
            expand(b, at, h, plane, [&](uint64_t i, uint8_t alpha) { undo_white_matte(rgb + 3 * i, alpha); });
        }
    }
}

}  // namespace kavri_image::layout
