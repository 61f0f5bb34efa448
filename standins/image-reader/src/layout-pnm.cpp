// The portable formats: bitmap, grey and colour maps in text (P1-P3) and binary (P4-P6),
// PAM (P7) and the float maps (PF, Pf). A binary body must hold every byte its size needs; a
// text body at least one character per sample, with a blank between numbers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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
            } else if (is_blank(b_[i_])) {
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
        if (i_ >= b_.size() || !is_blank(b_[i_])) {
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

Layout portable_map(const Bytes& b) {
    Layout l;
    l.format = "PNM";
    const char kind = char(b[1]);
    const bool bitmap = kind == '1' || kind == '4';
    HeaderReader header(b);
    uint64_t width = 0, height = 0, max_value = 1;
    if (!header.number(width) || !header.number(height)) {
        return l;
    }
    l.width = width;
    l.height = height;
    size_t body = 0;
    if ((!bitmap && !header.number(max_value)) || !header.body(body)) {
        return l;
    }
    if (max_value == 0 || max_value > 65535) {
        throw HeaderFault("PNM header with a maximum value outside 1-65535");
    }
    const uint64_t pixels = mul_sat(width, height);
    const uint64_t samples = mul_sat(pixels, kind == '3' || kind == '6' ? 3 : 1);
    uint64_t needed = 0;
    switch (kind) {
        case '1': needed = samples; break;                                       // one digit each
        case '2': case '3': needed = samples == 0 ? 0 : mul_sat(samples, 2) - 1; break;  // digit, blank
        case '4': needed = mul_sat(ceil_div(width, 8), height); break;           // rows of bits
        default: needed = mul_sat(samples, sample_bytes(max_value)); break;      // P5, P6
    }
    l.complete = needed <= b.size() - body;
    l.size_bounded = true;
    return l;
}

// PAM: "KEY value" lines up to ENDHDR.
Layout arbitrary_map(const Bytes& b) {
    Layout l;
    l.format = "PAM";
    uint64_t width = 0, height = 0, depth = 0, max_value = 0;
    size_t i = 2;
    for (;;) {
        const size_t line_end = size_t(std::find(b.begin() + i, b.end(), '\n') - b.begin());
        if (line_end >= b.size()) {
            return l;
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
        if (key == "TUPLTYPE") {
            continue;
        }
        uint64_t* field = key == "WIDTH" ? &width : key == "HEIGHT" ? &height : key == "DEPTH" ? &depth
                        : key == "MAXVAL" ? &max_value : nullptr;
        const std::string value = key_end == std::string::npos ? "" : line.substr(key_end);
        const size_t digits = value.find_first_not_of(" \t\r");
        if (field == nullptr || digits == std::string::npos || value.find_first_not_of("0123456789 \t\r") != std::string::npos ||
            value.size() - digits > 10) {
            throw HeaderFault("bad PAM header");
        }
        *field = std::strtoull(value.c_str() + digits, nullptr, 10);
    }
    if (max_value == 0 || max_value > 65535 || depth == 0) {
        throw HeaderFault("bad PAM header");
    }
    l.width = width;
    l.height = height;
    const uint64_t needed = mul_sat(mul_sat(mul_sat(width, height), depth), sample_bytes(max_value));
    l.complete = needed <= b.size() - i;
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
        for (; i < b.size() && !is_blank(b[i]); i++) {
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

Layout pnm_layout(const Bytes& b) {
    if (b[1] == '7') {
        return arbitrary_map(b);
    }
    if (b[1] == 'F' || b[1] == 'f') {
        return float_map(b);
    }
    return portable_map(b);
}

}  // namespace kavri_image::layout
