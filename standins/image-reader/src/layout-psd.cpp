// PSD: the header read here, and the image data walked as the decoder reads it, since the
// format marks no end.
#include <string>

#include "psd.h"

namespace kavri_image::layout {

namespace psd {

namespace {

// Gives a name to each mode for error messages; any mode not listed gets null, and read_header
// then names it by its number.
const char* mode_name(unsigned mode) {
    switch (mode) {
        case 0: return "bitmap";
        case grey: return "grey";
        case indexed: return "indexed";
        case rgb: return "RGB";
        case cmyk: return "CMYK";
        case 7: return "multichannel";
        case 8: return "duotone";
        case 9: return "Lab";
        default: return nullptr;
    }
}

// The fewest channels a mode needs, checked against the header's channel count: RGB needs 3, CMYK
// 4, the others 1.
unsigned least_channels(Mode mode) {
    switch (mode) {
        case rgb: return 3;
        case cmyk: return 4;
        default: return 1;
    }
}

}  // namespace

// The caller checks for the 26 header bytes first. If the file ends inside a section, the header
// comes back without data_at set, and psd_layout reads a data_at of 0 as a cut file.
Header read_header(const Bytes& b) {
    const unsigned version = be16(b, 4);
    if (version != 1) {
        throw HeaderFault("PSD of version " + std::to_string(version) + " is not read");
    }
    Header h;
    h.channels = be16(b, 12);
    h.height = be32(b, 14);
    h.width = be32(b, 18);
    h.depth = be16(b, 22);
    const unsigned mode = be16(b, 24);
    const char* name = mode_name(mode);
    const std::string in_mode = "PSD in " + (name ? std::string(name) + " mode" : "mode " + std::to_string(mode));
    if (mode < grey || mode > cmyk) {
        throw HeaderFault(in_mode + " is not read");
    }
    h.mode = Mode(mode);
    // 8-bit samples pass in every mode; 16-bit samples pass in every mode except indexed.
    if (h.depth != 8 && (h.depth != 16 || h.mode == indexed)) {
        throw HeaderFault(in_mode + " with " + std::to_string(h.depth) + "-bit samples is not read");
    }
    if (h.channels < least_channels(h.mode) || h.channels > 56) {
        throw HeaderFault(in_mode + " with " + std::to_string(h.channels) + " channels is not read");
    }
    // The colour mode data follows the 26-byte header and its own 4-byte length.
    h.colour_data_at = 30;
    uint64_t at = 26;
    // Each section is a 32-bit length and then that many bytes. For example, at 26 with a length
    // of 768, the next section starts at 26 + 4 + 768 = 798.
    for (int section = 0; section < 3; section++) {  // colour mode data, resources, layers
        if (b.size() - at < 4) {
            return h;
        }
        const uint64_t length = be32(b, at);
        if (section == 0 && h.mode == indexed && length != kPaletteBytes) {
            throw HeaderFault("PSD in indexed mode with a colour table of " + std::to_string(length) + " bytes");
        }
        at += 4 + length;
        if (at > b.size()) {
            return h;
        }
    }
    if (b.size() - at < 2) {
        return h;
    }
    h.compression = be16(b, at);
    if (h.compression == 2 || h.compression == 3) {
        throw HeaderFault("PSD with ZIP compression is not read");
    }
    if (h.compression > 1) {
        throw HeaderFault("PSD with compression " + std::to_string(h.compression) + " is not read");
    }
    h.data_at = at + 2;
    return h;
}

unsigned planes_read(const Header& h) {
    switch (h.mode) {
        // RGB reads a fourth plane only when the file has at least four channels.
        case rgb: return h.channels < 4 ? 3 : 4;
        case cmyk: return 4;
        default: return 1;
    }
}

uint64_t planes_at(const Header& h) {
    // Run-length data starts with a table of 2-byte row lengths for each row of each channel. For
    // example, height 100 with 3 channels puts the planes 600 bytes after data_at.
    return h.compression == 0 ? h.data_at : h.data_at + mul_sat(h.height, uint64_t(h.channels) * 2);
}

}  // namespace psd

Layout psd_layout(const Bytes& b) {
    Layout l{"PSD", Decoder::psd};
    if (b.size() < 26) {
        return l;
    }
    const psd::Header h = psd::read_header(b);
    l.width = h.width;
    l.height = h.height;
    if (h.data_at == 0) {
        return l;
    }
    uint64_t at = psd::planes_at(h);
    // plane_samples moves at past each plane, and the no-op sink keeps only the check that every
    // plane's data is present.
    for (unsigned plane = 0; plane < psd::planes_read(h); plane++) {
        if (!psd::plane_samples(b, at, h, plane, [](uint64_t, unsigned char) {})) {
            return l;
        }
    }
    l.complete = true;
    l.size_bounded = true;  // every pixel of a plane shown takes a byte, or a share of a run
    return l;
}

}  // namespace kavri_image::layout
