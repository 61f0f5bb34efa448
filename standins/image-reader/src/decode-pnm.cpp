#include <cstdint>
#include <stdexcept>
#include <vector>

#include "image-decoders.h"
#include "pnm-header.h"

namespace kavri_image::layout {

namespace {

// A sample means value / maximum: shown as round(value x 255 / maximum), and a value above the
// maximum as the maximum (as ImageMagick shows it). A maximum of 65535 shows the high byte,
// as OpenCV showed those files before; bitmaps show 1 as black.
class Shades {
   public:
    explicit Shades(const PnmHeader& h) : shades_(h.max_value + 1) {
        for (uint64_t v = 0; v <= h.max_value; v++) {
            shades_[v] = pnm_bitmap(h.kind) ? uint8_t(v ? 0 : 255)
                         : h.max_value == 65535 ? uint8_t(v >> 8)
                                                : uint8_t((v * 255 * 2 + h.max_value) / (h.max_value * 2));
        }
    }
    uint8_t operator()(uint32_t value) const { return value < shades_.size() ? shades_[value] : shades_.back(); }

   private:
    std::vector<uint8_t> shades_;
};

// Sample n of the picture (pixel n / depth, channel n % depth) put in place: a grey sample in
// all three channels, alpha and any other channel past the colours dropped.
class Pixels {
   public:
    Pixels(const PnmHeader& h, uint8_t* rgb) : depth_(h.depth), colours_(h.colours), rgb_(rgb) {}

    void put(uint8_t shade) {
        if (channel_ < colours_) {
            if (colours_ == 1) {
                rgb_[0] = rgb_[1] = rgb_[2] = shade;
            } else {
                rgb_[channel_] = shade;
            }
        }
        if (++channel_ == depth_) {
            channel_ = 0;
            rgb_ += 3;
        }
    }

   private:
    uint64_t depth_, colours_;
    uint64_t channel_ = 0;
    uint8_t* rgb_;
};

}  // namespace

void decode_pnm(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb) {
    const PnmHeader h = pnm_header(b);
    const Shades shades(h);
    Pixels pixels(h, rgb);
    const uint64_t samples = width * height * h.depth;
    if (pnm_text(h.kind)) {
        const bool whole = pnm_text_samples(b, h.body, samples, pnm_bitmap(h.kind),
                                            [&](uint32_t value) { pixels.put(shades(value)); });
        if (!whole) {
            throw std::runtime_error("PNM text data ends before the last sample");
        }
        return;
    }
    // The layout has checked that the body holds every byte.
    const unsigned char* in = b.data() + h.body;
    if (h.kind == '4') {
        const uint64_t stride = (width + 7) / 8;
        for (uint64_t y = 0; y < height; y++, in += stride) {
            for (uint64_t x = 0; x < width; x++) {
                pixels.put(shades((in[x / 8] >> (7 - x % 8)) & 1));
            }
        }
        return;
    }
    if (h.max_value <= 255) {
        for (uint64_t n = 0; n < samples; n++) {
            pixels.put(shades(in[n]));
        }
        return;
    }
    for (uint64_t n = 0; n < samples; n++, in += 2) {
        pixels.put(shades((uint32_t(in[0]) << 8) | in[1]));
    }
}

}  // namespace kavri_image::layout
