// The header of a portable map (P1-P7), read by its layout and again by its decoder, and the
// one reader of text samples both walk.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "image-layout.h"

namespace kavri_image::layout {

struct PnmHeader {
    char kind = 0;  // '1' to '7'
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t max_value = 1;  // bitmaps: 1, and 1 is black
    uint64_t depth = 1;      // samples a pixel
    uint64_t colours = 1;    // the first samples shown: 1 grey, 3 RGB; any after them (alpha) are dropped
    size_t body = 0;         // where the samples start
    bool whole = false;      // false: the file ends inside the header (width and height as far as read)
};

// Throws HeaderFault for a header no decoder of ours reads, naming a PAM tuple type or depth
// that is not read.
PnmHeader pnm_header(const Bytes& b);

inline bool pnm_text(char kind) { return kind >= '1' && kind <= '3'; }
inline bool pnm_bitmap(char kind) { return kind == '1' || kind == '4'; }
inline bool pnm_blank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text samples from `at`, between any blanks and comments ('#' to the line's end; not the
// format's, but writers put them there and other readers skip them): in a bitmap (P1) single
// digits, blanks between them optional; otherwise numbers, each ended by a blank or a comment
// (one the file's end cuts may have lost digits). Calls sample(value) for each of `count`
// samples, values above 65535 given as 65536; false when the data ends first. Throws
// HeaderFault at anything else.
template <typename Sample>
bool pnm_text_samples(const Bytes& b, size_t at, uint64_t count, bool bitmap, Sample sample) {
    auto digit = [&](size_t i) { return b[i] >= '0' && b[i] <= '9'; };
    auto not_a_number = [](uint64_t n) {
        return HeaderFault("PNM text data with a character other than digits and blanks, at sample " +
                           std::to_string(n + 1));
    };
    for (uint64_t n = 0; n < count; n++) {
        while (at < b.size() && (pnm_blank(b[at]) || b[at] == '#')) {
            if (b[at] == '#') {
                while (at < b.size() && b[at] != '\n' && b[at] != '\r') {
                    at++;
                }
            } else {
                at++;
            }
        }
        if (at >= b.size()) {
            return false;
        }
        if (!digit(at)) {
            throw not_a_number(n);
        }
        uint32_t value = 0;
        if (bitmap) {
            value = b[at++] - '0';
        } else {
            for (; at < b.size() && digit(at); at++) {
                value = std::min<uint32_t>(value * 10 + (b[at] - '0'), 65536);
            }
            if (at >= b.size()) {
                return false;
            }
            if (!pnm_blank(b[at]) && b[at] != '#') {
                throw not_a_number(n);
            }
        }
        sample(value);
    }
    return true;
}

}  // namespace kavri_image::layout
