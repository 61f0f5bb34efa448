// WebP: the RIFF container and its chunks must lie inside the file, with the image chunk
// among them; libwebp reads the size from the headers.
#include <cstring>

#include <webp/decode.h>

#include "image-layout.h"

namespace kavri_image::layout {

Layout webp_layout(const Bytes& b) {
    Layout l;
    l.format = "WebP";
    // The RIFF size counts from the form type on.
    const uint64_t end = 8 + uint64_t(le32(b, 4));
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(b.data(), std::min<uint64_t>(end, b.size()), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) {
        return l;
    }
    if (status != VP8_STATUS_OK) {
        throw HeaderFault("bad WebP header");
    }
    if (features.has_animation) {
        throw HeaderFault("animated WebP images are not read");
    }
    l.width = uint64_t(features.width);
    l.height = uint64_t(features.height);
    if (end > b.size()) {
        return l;
    }
    // Chunks: a four-character type, a size, the payload padded to an even length.
    bool image = false;
    for (uint64_t i = 12; i < end;) {
        if (end - i < 8) {
            return l;
        }
        const uint64_t size = le32(b, i + 4);
        if (size > end - i - 8) {
            return l;
        }
        image = image || std::memcmp(b.data() + i, "VP8 ", 4) == 0 || std::memcmp(b.data() + i, "VP8L", 4) == 0;
        i += 8 + size + (size & 1);
    }
    l.complete = image;
    return l;
}

}  // namespace kavri_image::layout
