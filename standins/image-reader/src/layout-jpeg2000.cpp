// JPEG 2000: a JP2 file's boxes to its codestream box, or a bare codestream; the size from
// the codestream's SIZ segment, and its tile-parts followed by their lengths to the
// end-of-codestream marker.
#include <cstring>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

constexpr uint32_t kSoc = 0xFF4F, kSiz = 0xFF51, kSot = 0xFF90, kEoc = 0xFFD9;

// The codestream box's contents, [begin, end); false when the file ends first.
bool codestream_box(const Bytes& b, size_t& begin, size_t& end) {
    const uint64_t n = b.size();
    for (uint64_t i = 0; i < n;) {
        if (n - i < 8) {
            return false;
        }
        uint64_t length = be32(b, i);
        uint64_t header = 8;
        if (length == 1) {  // the length follows as 64 bits
            if (n - i < 16) {
                return false;
            }
            length = be64(b, i + 8);
            header = 16;
        } else if (length == 0) {  // up to the end of the file
            length = n - i;
        }
        if (length < header || length > n - i) {
            return false;
        }
        if (std::memcmp(b.data() + i + 4, "jp2c", 4) == 0) {
            begin = size_t(i + header);
            end = size_t(i + length);
            return true;
        }
        i += length;
    }
    return false;
}

}  // namespace

Layout jpeg2000_layout(const Bytes& b) {
    Layout l;
    l.format = "JPEG 2000";
    size_t begin = 0, end = b.size();
    if (b[0] == 0 && !codestream_box(b, begin, end)) {
        return l;
    }
    // SOC, then SIZ: its length, capabilities, then Xsiz, Ysiz, XOsiz, YOsiz as 32 bits.
    if (end - begin < 4 + 2 + 2 + 16) {
        return l;
    }
    if (be16(b, begin) != kSoc || be16(b, begin + 2) != kSiz) {
        throw HeaderFault("JPEG 2000 codestream without its size segment");
    }
    const size_t siz = begin + 4;
    const uint64_t x = be32(b, siz + 4), y = be32(b, siz + 8);
    const uint64_t x0 = be32(b, siz + 12), y0 = be32(b, siz + 16);
    l.width = x > x0 ? x - x0 : 0;
    l.height = y > y0 ? y - y0 : 0;

    // Main header segments to the first tile-part, then tile-parts by their lengths (Psot,
    // counted from the SOT marker; 0 for a last tile-part that runs to the end marker).
    size_t i = begin + 2;
    while (true) {
        if (end - i < 4) {
            return l;
        }
        const uint32_t marker = be16(b, i);
        if (marker == kSot || marker == kEoc) {
            break;
        }
        i += 2 + be16(b, i + 2);
        if (i > end) {
            return l;
        }
    }
    while (true) {
        if (end - i < 2) {
            return l;
        }
        const uint32_t marker = be16(b, i);
        if (marker == kEoc) {
            l.complete = true;
            return l;
        }
        if (marker != kSot) {
            throw HeaderFault("JPEG 2000 codestream with a broken tile-part");
        }
        if (end - i < 12) {
            return l;
        }
        const uint64_t length = be32(b, i + 6);
        if (length == 0) {
            l.complete = end - i >= 14 && be16(b, end - 2) == kEoc;
            return l;
        }
        if (length < 14) {
            throw HeaderFault("JPEG 2000 codestream with a broken tile-part");
        }
        if (length > end - i) {
            return l;
        }
        i += length;
    }
}

}  // namespace kavri_image::layout
