// PSD's header and image data, shared by the walk that checks a file and the decoder that
// expands it: the data is read one way, so that what the walk passes is what the decoder reads.
#pragma once

#include <cstdint>
#include <string>

#include "image-layout.h"

namespace kavri_image::layout::psd {

enum Mode : unsigned { grey = 1, indexed = 2, rgb = 3, cmyk = 4 };

constexpr uint64_t kPaletteBytes = 768;  // 256 reds, 256 greens, 256 blues

struct Header {
    uint64_t width = 0, height = 0;
    unsigned channels = 0;
    unsigned depth = 0;  // 8 or 16 bits a sample
    Mode mode = rgb;
    uint64_t colour_data_at = 0;  // the colour mode section's contents (an indexed file's table)
    unsigned compression = 0;     // 0 raw, 1 run-length
    // Where the image data starts, after the three sections and the compression code; 0 when
    // the file ends first.
    uint64_t data_at = 0;
};

// The fixed 26 bytes (the caller has checked there are as many) and the sections' places.
// Throws HeaderFault for a version, mode, depth, channel count or compression not read, and
// for an indexed file whose table is not 768 bytes.
Header read_header(const Bytes& b);

// The planes shown: the mode's colour planes, and for RGB the alpha plane after them, whose
// white matte is undone.
unsigned planes_read(const Header& h);

// Where the first plane starts: run-length data skips the byte counts of every row of every
// channel before it, since the runs themselves tell where each plane ends.
uint64_t planes_at(const Header& h);

// Walks the plane `plane` (0-based) from `at`: raw samples, or PackBits runs (code 128 is
// nothing) decoded one plane at a time, a run going on into the next row as long as it stays
// within the plane. Calls sample(pixel, value) with each sample's high byte, in order. False
// when the data ends first; throws HeaderFault for a run past the plane's end.
template <typename Sample>
bool plane_samples(const Bytes& b, uint64_t& at, const Header& h, unsigned plane, Sample sample) {
    const uint64_t sample_bytes = h.depth / 8, pixels = mul_sat(h.width, h.height);
    const uint64_t plane_bytes = mul_sat(pixels, sample_bytes);
    if (h.compression == 0) {
        if (at > b.size() || b.size() - at < plane_bytes) {
            return false;
        }
        for (uint64_t pixel = 0; pixel < pixels; pixel++) {
            sample(pixel, b[at + pixel * sample_bytes]);
        }
        at += plane_bytes;
        return true;
    }
    for (uint64_t done = 0; done < plane_bytes;) {
        if (at >= b.size()) {
            return false;
        }
        const unsigned code = b[at++];
        if (code == 128) {
            continue;  // nothing
        }
        const bool literal = code < 128;
        const uint64_t count = literal ? code + 1 : 257 - code;
        if (count > plane_bytes - done) {
            throw HeaderFault("PSD with a run past the end of plane " + std::to_string(plane + 1));
        }
        if (b.size() - at < (literal ? count : 1)) {
            return false;
        }
        for (uint64_t k = 0; k < count; k++, done++) {
            if ((done & (sample_bytes - 1)) == 0) {  // 1 or 2 bytes: the high byte
                sample(done >> (sample_bytes - 1), b[literal ? at + k : at]);
            }
        }
        at += literal ? count : 1;
    }
    return true;
}

}  // namespace kavri_image::layout::psd
