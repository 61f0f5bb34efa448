// The portable formats: bitmap, grey and colour maps in text (P1-P3) and binary (P4-P6),
// PAM (P7) and the float maps (PF, Pf). A binary body must hold every byte its size needs; a
// text body at least one character per sample, with a blank between numbers, and then every
// sample as its decoder reads them.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image-layout.h"
#include "pnm-header.h"

namespace kavri_image::layout {

namespace {

// Reads the numbers of a P1-P6 header one by one: blanks and comments between them.
class HeaderReader {
   public:
    explicit HeaderReader(const Bytes& b) : b_(b) {}

    // The next number; false when the file ends first. Throws on anything but digits.
    bool number(uint64_t& value) {
        for (;;) {
            if (i_ >= b_.size()) {
                return false;
            }
            if (b_[i_] == '#') {
                while (i_ < b_.size() && b_[i_] != '\n' && b_[i_] != '\r') {
                    i_++;
                }
            } else if (pnm_blank(b_[i_])) {
                i_++;
            } else {
                break;
            }
        }
        value = 0;
        size_t digits = 0;
        for (; i_ < b_.size() && b_[i_] >= '0' && b_[i_] <= '9'; i_++, digits++) {
            value = value * 10 + (b_[i_] - '0');
            if (digits >= 10) {
                throw HeaderFault("PNM header with a number too large");
            }
        }
        if (digits == 0) {
            throw HeaderFault("bad PNM header");
        }
        return i_ < b_.size();
    }

    // The body starts after the one blank that ends the header.
    bool body(size_t& at) const {
        if (i_ >= b_.size() || !pnm_blank(b_[i_])) {
            if (i_ < b_.size()) {
                throw HeaderFault("bad PNM header");
            }
            return false;
        }
        at = i_ + 1;
        return true;
    }

   private:
    const Bytes& b_;
    size_t i_ = 2;
};

uint64_t sample_bytes(uint64_t max_value) { return max_value > 255 ? 2 : 1; }

PnmHeader portable_map_header(const Bytes& b) {
    PnmHeader h;
    h.kind = char(b[1]);
    h.colours = h.depth = h.kind == '3' || h.kind == '6' ? 3 : 1;
    HeaderReader header(b);
    uint64_t width = 0, height = 0;
    if (!header.number(width) || !header.number(height)) {
        return h;
    }
    h.width = width;
    h.height = height;
    if ((!pnm_bitmap(h.kind) && !header.number(h.max_value)) || !header.body(h.body)) {
        return h;
    }
    if (h.max_value == 0 || h.max_value > 65535) {
        throw HeaderFault("PNM header with a maximum value outside 1-65535");
    }
    h.whole = true;
    return h;
}

// The samples a PAM pixel shows (1 grey, 3 RGB) by its tuple type, which must fit its depth;
// without one, by its depth alone, as netpbm's own tools read it.
uint64_t arbitrary_map_colours(const std::string& tuple_type, uint64_t depth) {
    static const struct {
        const char* name;
        uint64_t depth, colours;
    } kTypes[] = {
        {"BLACKANDWHITE", 1, 1}, {"GRAYSCALE", 1, 1}, {"RGB", 3, 3},
        {"BLACKANDWHITE_ALPHA", 2, 1}, {"GRAYSCALE_ALPHA", 2, 1}, {"RGB_ALPHA", 4, 3},
    };
    if (tuple_type.empty()) {
        if (depth > 4) {
            throw HeaderFault("PAM of depth " + std::to_string(depth) + " is not read");
        }
        return depth >= 3 ? 3 : 1;
    }
    for (const auto& type : kTypes) {
        if (tuple_type != type.name) {
            continue;
        }
        if (depth != type.depth) {
            throw HeaderFault("PAM of tuple type " + tuple_type + " with depth " + std::to_string(depth) +
                              " is not read");
        }
        return type.colours;
    }
    throw HeaderFault("PAM of tuple type " + tuple_type + " is not read");
}

// PAM: "KEY value" lines up to ENDHDR.
PnmHeader arbitrary_map_header(const Bytes& b) {
    PnmHeader h;
    h.kind = '7';
    h.max_value = 0;
    h.depth = 0;
    std::string tuple_type;
    size_t i = 2;
    for (;;) {
        const size_t line_end = size_t(std::find(b.begin() + i, b.end(), '\n') - b.begin());
        if (line_end >= b.size()) {
            PnmHeader cut;
            cut.kind = '7';
            return cut;
        }
        std::string line(b.begin() + i, b.begin() + line_end);
        i = line_end + 1;
        const size_t key_start = line.find_first_not_of(" \t\r");
        if (key_start == std::string::npos || line[key_start] == '#') {
            continue;
        }
        const size_t key_end = line.find_first_of(" \t\r", key_start);
        const std::string key = line.substr(key_start, key_end - key_start);
        if (key == "ENDHDR") {
            break;
        }
        const std::string value = key_end == std::string::npos ? "" : line.substr(key_end);
        const size_t value_start = value.find_first_not_of(" \t\r");
        if (key == "TUPLTYPE") {
            // Lines of a tuple type are joined by a blank.
            const size_t value_end = value.find_last_not_of(" \t\r");
            if (value_start != std::string::npos) {
                tuple_type += (tuple_type.empty() ? "" : " ") + value.substr(value_start, value_end + 1 - value_start);
            }
            if (tuple_type.size() > 64) {
                throw HeaderFault("bad PAM header");
            }
            continue;
        }
        uint64_t* field = key == "WIDTH" ? &h.width : key == "HEIGHT" ? &h.height : key == "DEPTH" ? &h.depth
                        : key == "MAXVAL" ? &h.max_value : nullptr;
        if (field == nullptr || value_start == std::string::npos ||
            value.find_first_not_of("0123456789 \t\r") != std::string::npos || value.size() - value_start > 10) {
            throw HeaderFault("bad PAM header");
        }
        *field = std::strtoull(value.c_str() + value_start, nullptr, 10);
    }
    if (h.max_value == 0 || h.max_value > 65535 || h.depth == 0) {
        throw HeaderFault("bad PAM header");
    }
    h.colours = arbitrary_map_colours(tuple_type, h.depth);
    h.body = i;
    h.whole = true;
    return h;
}

// The body must hold every sample: binary data every byte, text a character per sample and,
// in grey and colour maps, a blank between; then text is walked number by number.
Layout portable_map(const Bytes& b) {
    const PnmHeader h = pnm_header(b);
    Layout l;
    l.format = h.kind == '7' ? "PAM" : "PNM";
    l.decoder = Decoder::pnm;
    l.width = h.width;
    l.height = h.height;
    if (!h.whole) {
        return l;
    }
    const uint64_t samples = mul_sat(mul_sat(h.width, h.height), h.depth);
    uint64_t needed = 0;
    switch (h.kind) {
        case '1': needed = samples; break;                                               // one digit each
        case '2': case '3': needed = samples == 0 ? 0 : mul_sat(samples, 2) - 1; break;  // digit, blank
        case '4': needed = mul_sat(ceil_div(h.width, 8), h.height); break;               // rows of bits
        default: needed = mul_sat(samples, sample_bytes(h.max_value)); break;            // P5-P7
    }
    l.complete = needed <= b.size() - h.body;
    if (l.complete && pnm_text(h.kind)) {
        l.complete = pnm_text_samples(b, h.body, samples, pnm_bitmap(h.kind), [](uint32_t) {});
    }
    l.size_bounded = true;
    return l;
}

// PF (colour) and Pf (grey): "PF\n", then width, height and scale, each ended by one blank,
// then 32-bit floats.
Layout float_map(const Bytes& b) {
    Layout l;
    l.format = "PFM";
    l.decoder = Decoder::opencv_file;
    l.float_samples = true;
    if (b.size() < 3) {
        return l;
    }
    if (b[2] != '\n') {
        throw HeaderFault("bad PFM header");
    }
    std::string fields[3];
    size_t i = 3;
    for (std::string& field : fields) {
        for (; i < b.size() && !pnm_blank(b[i]); i++) {
            if (field.size() >= 64) {
                throw HeaderFault("bad PFM header");
            }
            field += char(b[i]);
        }
        if (i++ >= b.size()) {
            return l;
        }
    }
    char* rest = nullptr;
    const float scale = std::strtof(fields[2].c_str(), &rest);
    const bool numbers = fields[0].find_first_not_of("0123456789") == std::string::npos &&
                         fields[1].find_first_not_of("0123456789") == std::string::npos &&
                         !fields[0].empty() && !fields[1].empty() && fields[0].size() <= 9 && fields[1].size() <= 9;
    if (!numbers || *rest != '\0' || !std::isfinite(scale) || scale == 0.0f) {
        throw HeaderFault("bad PFM header");
    }
    l.width = std::stoull(fields[0]);
    l.height = std::stoull(fields[1]);
    const uint64_t needed = mul_sat(mul_sat(l.width, l.height), b[1] == 'F' ? 12 : 4);
    l.complete = needed <= b.size() - i;
    l.size_bounded = true;
    return l;
}

}  // namespace

PnmHeader pnm_header(const Bytes& b) { return b[1] == '7' ? arbitrary_map_header(b) : portable_map_header(b); }

Layout pnm_layout(const Bytes& b) {
    if (b[1] == 'F' || b[1] == 'f') {
        return float_map(b);
    }
    return portable_map(b);
}

}  // namespace kavri_image::layout
