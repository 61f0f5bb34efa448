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

// The place of the first image's descriptor (after its 0x2C), found as stb finds it: blocks
// from the end of the header and global colour table, extensions skipped as stb skips them (a
// graphic control block of a length other than 4 is skipped by that length alone). kCut when
// the data ends first. stb reads nothing after the first image, so later frames, the trailer
// or their absence are not walked.
uint64_t gif_first_image(const Bytes& b) {
    for (uint64_t at = 13 + gif_colour_table_bytes(b[10]); at < b.size();) {
        const uint64_t block = at;
        const unsigned tag = b[at++];
        if (tag == 0x2C) {
            return at;
        }
        if (tag == 0x3B) {
            throw HeaderFault("GIF without an image");
        }
        if (tag != 0x21) {
            throw HeaderFault("GIF with an unknown block at byte " + std::to_string(block));
        }
        if (b.size() - at < 2) {  // an extension: its label, then sub-blocks
            return kCut;
        }
        const unsigned label = b[at++];
        if (label == 0xF9 && b[at] != 4) {
            at += 1 + b[at];
            continue;
        }
        at = gif_sub_blocks_end(b, at);
        if (at == kCut) {
            return kCut;
        }
    }
    return kCut;
}

// How many of an image's `pixels` its LZW data (the code size byte at `at`, then sub-blocks
// that end within the file) stands for, counted as stb's decoder builds its table: codes one
// bit wider than the code size, growing to 12 bits, clear and end codes, a new entry one pixel
// longer than the previous code's after every code but the first. No pixel is produced; the
// count stops where stb would stop or refuse the data.
uint64_t gif_lzw_pixels(const Bytes& b, uint64_t at, uint64_t pixels) {
    const unsigned code_size = b[at++];
    if (code_size > 12) {
        throw HeaderFault("GIF with an LZW code size of " + std::to_string(code_size));
    }
    const uint32_t clear = 1u << code_size;
    std::vector<uint32_t> length(8193, 1);  // pixels each code stands for
    uint32_t width = code_size + 1, available = clear + 2, bits = 0, held = 0;
    int64_t previous = -1;
    bool cleared = false;
    uint64_t coded = 0;
    for (uint64_t left = 0; coded < pixels;) {
        if (held < width) {
            if (left == 0) {
                left = b[at++];
                if (left == 0) {
                    break;  // the data ends
                }
            }
            left--;
            bits |= uint32_t(b[at++]) << held;
            held += 8;
            continue;
        }
        const uint32_t code = bits & ((1u << width) - 1);
        bits >>= width;
        held -= width;
        if (code == clear) {
            width = code_size + 1;
            available = clear + 2;
            previous = -1;
            cleared = true;
            continue;
        }
        if (code == clear + 1 || code > available || !cleared) {
            break;  // the end code, or data stb refuses
        }
        if (previous >= 0) {
            if (available == 8192) {
                break;
            }
            length[available++] = length[previous] + 1;
        } else if (code == available) {
            break;
        }
        coded += length[code];
        if ((available & ((1u << width) - 1)) == 0 && available <= 0xFFF) {
            width++;
        }
        previous = code;
    }
    return std::min(coded, pixels);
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
    l.complete = false;
    const uint64_t image = gif_first_image(b);
    if (image == kCut || b.size() - image < 9) {
        return l;
    }
    // The place and size, flags and colour table, then the code size and the data.
    const uint64_t data = image + 9 + gif_colour_table_bytes(b[image + 8]);
    const uint64_t end = gif_sub_blocks_end(b, data + 1);
    if (end == kCut) {
        return l;
    }
    l.complete = true;
    l.data_bytes = end - data;
    const uint64_t frame = uint64_t(le16(b, image + 4)) * le16(b, image + 6);
    const uint64_t screen = l.width * l.height;
    l.uncoded_pixels = screen - std::min(screen, gif_lzw_pixels(b, data, frame));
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
