#include "edge-files.h"

#include <cmath>
#include <stdexcept>

#include "variant-files.h"

namespace edge_files {

using image_files::put16be;
using image_files::put16le;
using image_files::put32be;

std::string tga_rgb555(unsigned r, unsigned g, unsigned b) {
    std::string s;
    put16le(s, (r << 10) | (g << 5) | b);
    return s;
}

uint8_t from_five_bits(unsigned v) { return uint8_t(v * 255 / 31); }

std::string tga_bytes(int type, int width, int height, int bits, const std::string& data) {
    std::string s;
    s += '\0';  // no image id
    s += '\0';  // no colour map
    s += char(type);
    s += std::string(5, '\0');  // no colour map: first entry, length, entry bits
    put16le(s, 0);              // origin
    put16le(s, 0);
    put16le(s, uint32_t(width));
    put16le(s, uint32_t(height));
    s += char(bits);
    s += char(0x20);  // rows top to bottom
    return s + data;
}

std::string tga_packets(const std::vector<std::string>& pixels) {
    auto run_at = [&](size_t i) {
        size_t n = 1;
        while (i + n < pixels.size() && n < 128 && pixels[i + n] == pixels[i]) n++;
        return n;
    };
    std::string s;
    for (size_t i = 0; i < pixels.size();) {
        const size_t run = run_at(i);
        if (run >= 2) {
            s += char(0x80 | (run - 1));
            s += pixels[i];
            i += run;
            continue;
        }
        size_t raw = 1;
        while (i + raw < pixels.size() && raw < 128 && run_at(i + raw) < 2) raw++;
        s += char(raw - 1);
        for (size_t k = i; k < i + raw; k++) s += pixels[k];
        i += raw;
    }
    return s;
}

std::string sun_mapped_bytes(int width, int height, int depth, int type, const std::vector<uint8_t>& colours,
                             const std::vector<uint8_t>& indices) {
    const size_t stride = (size_t(width) * depth + 15) / 16 * 2;
    std::string raw;
    for (int y = 0; y < height; y++) {
        std::string row(stride, '\0');
        for (int x = 0; x < width; x++) {
            const uint8_t index = indices[size_t(y) * width + x];
            if (depth == 1) {
                row[size_t(x) / 8] = char(row[size_t(x) / 8] | (index << (7 - x % 8)));
            } else {
                row[size_t(x)] = char(index);
            }
        }
        raw += row;
    }
    const std::string data = type == 2 ? image_files::sun_run_length(raw) : raw;
    std::string s;
    for (uint32_t v : {0x59A66A95u, uint32_t(width), uint32_t(height), uint32_t(depth), uint32_t(data.size()),
                       uint32_t(type), 1u, uint32_t(colours.size())}) {
        put32be(s, v);
    }
    return s + std::string(colours.begin(), colours.end()) + data;
}

std::string hdr_bytes(int width, int height, const std::string& rows) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
           "\n" + rows;
}

std::string hdr_row(int width, const std::string (&channels)[4]) {
    std::string s = {2, 2};
    put16be(s, uint32_t(width));
    for (const std::string& channel : channels) s += channel;
    return s;
}

std::string hdr_run(int count, uint8_t value) {
    if (count < 1 || count > 127) {
        throw std::invalid_argument("an HDR run holds 1 to 127 values");
    }
    return {char(128 + count), char(value)};
}

std::string hdr_literal(const std::vector<uint8_t>& values) {
    if (values.empty() || values.size() > 128) {
        throw std::invalid_argument("an HDR literal holds 1 to 128 values");
    }
    return char(values.size()) + std::string(values.begin(), values.end());
}

uint8_t hdr_shown(uint8_t value, uint8_t exponent) {
    if (exponent == 0) {
        return 0;
    }
    const double linear = std::ldexp(double(value), int(exponent) - 136);
    const double z = std::pow(linear, 1 / 2.2) * 255 + 0.5;
    return uint8_t(std::min(255.0, std::max(0.0, z)));
}

std::string pic_bytes(int width, int height, const std::vector<PicPacket>& packets, const std::string& data) {
    std::string s = "S\x80\xF6\x34";
    s += std::string(84, '\0');
    s += "PICT";
    put16be(s, uint32_t(width));
    put16be(s, uint32_t(height));
    put32be(s, 0x3F800000);  // aspect ratio 1.0
    put16be(s, 3);           // both fields
    put16be(s, 0);
    for (size_t k = 0; k < packets.size(); k++) {
        s += char(k + 1 < packets.size() ? 1 : 0);  // chained to the next
        s += char(8);                               // bits a channel
        s += char(packets[k].type);
        s += char(packets[k].channels);
    }
    return s + data;
}

std::string pic_row(const PicPacket& packet, const std::vector<std::array<uint8_t, 4>>& row) {
    auto value = [&](size_t x) {
        std::string v;
        for (int c = 0; c < 4; c++) {
            if (packet.channels & (0x80 >> c)) v += char(row[x][size_t(c)]);
        }
        return v;
    };
    auto run_at = [&](size_t x, size_t most) {
        size_t n = 1;
        while (x + n < row.size() && n < most && value(x + n) == value(x)) n++;
        return n;
    };
    std::string s;
    for (size_t x = 0; x < row.size();) {
        if (packet.type == 0) {
            s += value(x++);
        } else if (packet.type == 1) {
            const size_t run = run_at(x, 255);
            s += char(run) + value(x);
            x += run;
        } else if (const size_t run = run_at(x, 65535); run >= 2) {
            if (run > 128) {
                s += char(128);
                put16be(s, uint32_t(run));
            } else {
                s += char(run + 127);
            }
            s += value(x);
            x += run;
        } else {
            size_t raw = 1;
            while (x + raw < row.size() && raw < 128 && run_at(x + raw, 2) < 2) raw++;
            s += char(raw - 1);
            for (size_t k = x; k < x + raw; k++) s += value(k);
            x += raw;
        }
    }
    return s;
}

}  // namespace edge_files
