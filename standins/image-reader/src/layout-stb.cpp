// GIF and PIC, the formats only stb reads: stb's own reading of the header gives the
// size, and the data is walked the way stb's decoders read it, since they fill whatever a cut
// file lacks with zeros and report success.
#include <algorithm>
#include <string>
#include <vector>

#include <stb_image.h>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

constexpr uint64_t kCut = UINT64_MAX;

// The place after a chain of GIF sub-blocks (a length byte, that many bytes) and the empty
// one that ends it; kCut when the data ends first.
uint64_t gif_sub_blocks_end(const Bytes& b, uint64_t at) {
    while (at < b.size()) {
        const uint64_t length = b[at];
        at += 1 + length;
        if (length == 0) {
            return at;
        }
    }
    return kCut;
}

uint64_t gif_colour_table_bytes(unsigned flags) { return flags & 0x80 ? 3 * (2u << (flags & 7)) : 0; }

// Whether GIF blocks, from the end of the header and global colour table, lead to the
// trailer. Extensions are skipped as stb skips them (a graphic control block of a length
// other than 4 is skipped by that length alone); stb decodes the first image, the others are
// only walked.
bool gif_blocks_complete(const Bytes& b) {
    bool image = false;
    for (uint64_t at = 13 + gif_colour_table_bytes(b[10]); at < b.size();) {
        const uint64_t block = at;
        const unsigned tag = b[at++];
        if (tag == 0x3B) {
            if (!image) {
                throw HeaderFault("GIF without an image");
            }
            return true;
        }
        if (tag == 0x2C) {  // an image: its place and size, flags, colour table, code size, data
            if (b.size() - at < 9) {
                return false;
            }
            at += 9 + gif_colour_table_bytes(b[at + 8]) + 1;
            at = gif_sub_blocks_end(b, at);
            image = true;
        } else if (tag == 0x21) {  // an extension: its label, then sub-blocks
            if (b.size() - at < 2) {
                return false;
            }
            const unsigned label = b[at++];
            if (label == 0xF9 && b[at] != 4) {
                at += 1 + b[at];
                continue;
            }
            at = gif_sub_blocks_end(b, at);
        } else {
            throw HeaderFault("GIF with an unknown block at byte " + std::to_string(block));
        }
        if (at == kCut) {
            return false;
        }
    }
    return false;
}

struct PicPacket {
    unsigned type = 0;
    uint64_t value_bytes = 0;  // one per channel of red, green, blue, alpha it holds
};

// PIC's list of packets after the 104-byte header, as stb reads it; false when the file ends
// within it (stb refuses a list that ends the file too).
bool pic_packets(const Bytes& b, std::vector<PicPacket>& packets) {
    for (uint64_t at = 104;; at += 4) {
        if (b.size() <= at + 4) {
            return false;
        }
        const unsigned channels = b[at + 3] & 0xF0;
        packets.push_back({b[at + 2], uint64_t(__builtin_popcount(channels))});
        if (b[at] == 0) {
            return true;
        }
    }
}

// Whether PIC's rows are whole: per row, each packet's values raw, in runs (a count and a
// value), or mixed (a count of raw values, or a run whose length may follow in two bytes).
// stb refuses a count that is the file's last byte, and a mixed run past the row's end.
bool pic_rows_complete(const Bytes& b, const std::vector<PicPacket>& packets, uint64_t width, uint64_t height) {
    uint64_t at = 104 + 4 * packets.size();
    for (uint64_t row = 0; row < height; row++) {
        for (const PicPacket& p : packets) {
            if (p.type == 0) {
                at += width * p.value_bytes;
            }
            for (uint64_t left = p.type == 0 ? 0 : width; left > 0;) {
                if (b.size() - at < 2) {
                    return false;
                }
                const unsigned code = b[at++];
                if (p.type == 1) {
                    at += p.value_bytes;
                    left -= std::min<uint64_t>(code, left);
                } else {
                    const bool run = code >= 128;
                    uint64_t count = run ? code - 127 : code + 1;
                    if (code == 128) {
                        if (b.size() - at < 2) {
                            return false;
                        }
                        count = be16(b, at);
                        at += 2;
                    }
                    if (count > left) {
                        throw HeaderFault("PIC with a run past the end of row " + std::to_string(row + 1));
                    }
                    at += run ? p.value_bytes : count * p.value_bytes;
                    left -= count;
                }
                if (at > b.size()) {
                    return false;
                }
            }
            if (at > b.size()) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

Layout stb_layout(const Bytes& b, const char* format) {
    Layout l;
    l.format = format;
    l.decoder = Decoder::stb;
    int w = 0, h = 0, channels = 0;
    if (stbi_info_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &channels) == 0) {
        throw HeaderFault(std::string(format) + ": " + stbi_failure_reason());
    }
    l.width = uint64_t(w);
    l.height = uint64_t(h);
    l.complete = true;
    return l;
}

Layout gif_layout(const Bytes& b) {
    if (b.size() < 13) {
        return {"GIF", Decoder::stb};
    }
    Layout l = stb_layout(b, "GIF");
    l.complete = gif_blocks_complete(b);
    return l;
}

Layout pic_layout(const Bytes& b) {
    std::vector<PicPacket> packets;
    if (!pic_packets(b, packets)) {
        return {"PIC", Decoder::stb};
    }
    // Not size_bounded: a mixed run fills a row in four bytes, and a packet of no channels
    // holds nothing, so few bytes can still declare a huge picture.
    Layout l = stb_layout(b, "PIC");
    if (std::any_of(packets.begin(), packets.end(), [](const PicPacket& p) { return p.type > 2; })) {
        return l;  // stb refuses it
    }
    l.complete = pic_rows_complete(b, packets, l.width, l.height);
    return l;
}

}  // namespace kavri_image::layout
