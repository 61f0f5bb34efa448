// JPEG: segments walked by their lengths and each scan's entropy-coded data up to the next
// marker, to the end-of-image marker (decoders fill a cut JPEG with grey without an error).
#include <algorithm>
#include <cstring>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

struct Component {
    int id = 0;
    int h = 0;  // sampling factors
    int v = 0;
    bool scanned = false;
};

struct Frame {
    int marker = -1;
    uint64_t width = 0;
    uint64_t height = 0;
    std::vector<Component> components;
};

// SOF0-15 but DHT, JPG and DAC.
bool is_frame_marker(unsigned char m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

void read_frame(const unsigned char* s, size_t length, Frame& f) {
    f.height = (uint64_t(s[1]) << 8) | s[2];
    f.width = (uint64_t(s[3]) << 8) | s[4];
    const size_t count = s[5];
    if (length < 6 + 3 * count) {
        return;
    }
    for (size_t k = 0; k < count; k++) {
        f.components.push_back({s[6 + 3 * k], s[7 + 3 * k] >> 4, s[7 + 3 * k] & 15, false});
    }
}

// The fewest bytes a sequential Huffman frame's scans can take: every component is coded
// in a scan, and every block with at least a one-bit DC code and a one-bit end-of-block
// code. 0 when a sampling factor or a scan's component is out of range (the decoder refuses
// those); UINT64_MAX when a component is never coded (the data is incomplete).
uint64_t least_scan_bytes(Frame& f, const std::vector<std::vector<int>>& scans) {
    uint64_t hmax = 0, vmax = 0;
    for (const Component& c : f.components) {
        if (c.h < 1 || c.v < 1) {
            return 0;
        }
        hmax = std::max<uint64_t>(hmax, c.h);
        vmax = std::max<uint64_t>(vmax, c.v);
    }
    if (f.components.empty()) {
        return 0;  // a frame of no components
    }
    uint64_t blocks = 0;
    for (const std::vector<int>& ids : scans) {
        uint64_t mcu_blocks = 0;
        const Component* last = nullptr;
        for (int id : ids) {
            auto it = std::find_if(f.components.begin(), f.components.end(), [&](const Component& c) { return c.id == id; });
            if (it == f.components.end()) {
                return 0;
            }
            it->scanned = true;
            mcu_blocks += uint64_t(it->h) * uint64_t(it->v);
            last = &*it;
        }
        if (ids.size() == 1) {
            // A single component's own blocks, from its sampled size.
            blocks += ceil_div(ceil_div(f.width * last->h, hmax), 8) * ceil_div(ceil_div(f.height * last->v, vmax), 8);
        } else {
            blocks += ceil_div(f.width, 8 * hmax) * ceil_div(f.height, 8 * vmax) * mcu_blocks;
        }
    }
    for (const Component& c : f.components) {
        if (!c.scanned) {
            return UINT64_MAX;
        }
    }
    return blocks * 2 / 8;
}

}  // namespace

Layout jpeg_layout(const Bytes& b) {
    Layout l;
    l.format = "JPEG";
    Frame frame;
    bool exif_seen = false;
    std::vector<std::vector<int>> scans;  // the component ids of each scan
    const size_t n = b.size();
    size_t i = 2;
    for (;;) {
        // Stray bytes before a marker, stuffed 0xFF 0x00 pairs among them, are skipped as
        // libjpeg skips them (with a warning); 0xFF bytes before a marker are fill.
        for (;;) {
            while (i < n && b[i] != 0xFF) {
                i++;
            }
            while (i < n && b[i] == 0xFF) {
                i++;
            }
            if (i >= n) {
                return l;
            }
            if (b[i] != 0x00) {
                break;
            }
            i++;
        }
        const unsigned char marker = b[i++];
        if (marker == 0xD9) {
            break;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;  // markers without a segment
        }
        if (i + 2 > n) {
            return l;
        }
        const size_t length = be16(b, i);
        if (length < 2 || length > n - i) {
            return l;
        }
        const unsigned char* segment = b.data() + i + 2;
        const size_t segment_length = length - 2;
        if (is_frame_marker(marker) && frame.marker < 0 && segment_length >= 6) {
            frame.marker = marker;
            read_frame(segment, segment_length, frame);
            l.width = frame.width;
            l.height = frame.height;
        }
        if (marker == 0xE1 && !exif_seen && segment_length >= 6 && std::memcmp(segment, "Exif\0\0", 6) == 0) {
            exif_seen = true;
            l.orientation = exif_orientation(segment + 6, segment_length - 6);
        }
        if (marker == 0xDA && segment_length >= 1 && segment_length >= 1 + 2 * size_t(segment[0])) {
            std::vector<int>& ids = scans.emplace_back();
            for (size_t k = 0; k < segment[0]; k++) {
                ids.push_back(segment[1 + 2 * k]);
            }
        }
        i += length;
        if (marker == 0xDA) {
            // Entropy-coded data: 0xFF 0x00 is a data byte, 0xFF 0xD0-0xD7 a restart marker.
            const size_t start = i;
            for (;; i++) {
                if (i + 1 >= n) {
                    return l;
                }
                const unsigned char next = b[i + 1];
                if (b[i] == 0xFF && next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) {
                    break;
                }
            }
            l.data_bytes += i - start;
        }
    }
    if (frame.marker < 0) {
        throw HeaderFault("JPEG without a frame header");
    }
    l.complete = true;
    // Progressive and arithmetic-coded data can be far smaller: no bound for those.
    if (frame.marker == 0xC0 || frame.marker == 0xC1) {
        const uint64_t least = least_scan_bytes(frame, scans);
        l.complete = least != UINT64_MAX;
        l.least_data_bytes = l.complete ? least : 0;
        l.size_bounded = l.least_data_bytes > 0;
    }
    return l;
}

}  // namespace kavri_image::layout
