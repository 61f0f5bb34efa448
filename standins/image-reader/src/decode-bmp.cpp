/*
 * Decodes 16- and 32-bit BMP pixels whose channels are set by bit masks. Row offset, bit count,
 * height sign and the red, green and blue masks come from fixed header positions. Each BitField
 * then scales its masked field to 0-255.
 */
#include "image-decoders.h"

namespace kavri_image::layout {

namespace {

// One mask's field of a pixel, scaled from its own range to 0-255.
struct BitField {
    explicit BitField(uint32_t mask) : mask(mask), shift(mask == 0 ? 0 : __builtin_ctz(mask)), top(mask >> shift) {}
    uint8_t operator()(uint32_t pixel) const {
        // Rounds to the nearest shade. For mask 0x7C00, shift is 10 and top is 31: field 16 gives
        // (4080 + 15) / 31 = 132, and field 31 gives 255.
        return top == 0 ? 0 : uint8_t((uint64_t((pixel & mask) >> shift) * 255 + top / 2) / top);
    }
    uint32_t mask, shift, top;
};

}  // namespace

void decode_bmp_bit_fields(const Bytes& b, uint64_t width, uint64_t height, uint8_t* rgb) {
    const uint64_t offset = le32(b, 10), bits = le16(b, 28);
    const bool bottom_up = int32_t(le32(b, 22)) > 0;
    // Rows are padded to 4 bytes. Width 3 at 16 bits is 48 bits, so ceil(48/32) = 2 words, or 8
    // bytes.
    const uint64_t stride = ceil_div(width * bits, 32) * 4;
    const BitField red(le32(b, 54)), green(le32(b, 58)), blue(le32(b, 62));
    for (uint64_t y = 0; y < height; y++) {
        const size_t row = offset + (bottom_up ? height - 1 - y : y) * stride;
        for (uint64_t x = 0; x < width; x++, rgb += 3) {
            const uint32_t pixel = bits == 16 ? le16(b, row + x * 2) : le32(b, row + x * 4);
            rgb[0] = red(pixel);
            rgb[1] = green(pixel);
            rgb[2] = blue(pixel);
        }
    }
}

}  // namespace kavri_image::layout
