// Formats by their signatures, and the EXIF orientation tag.
#include <cstring>

#include <stb_image.h>

#include "image-layout.h"

namespace kavri_image::layout {

namespace {

// False when the buffer is shorter than at + n, so memcmp never reads past its end.
bool starts_with(const Bytes& b, size_t at, const char* text, size_t n) {
    return b.size() >= at + n && std::memcmp(b.data() + at, text, n) == 0;
}

// N - 1 drops only the literal's closing null, so a signature that starts with zero bytes, like
// ICO's, still compares all four of them.
template <size_t N>
bool starts_with(const Bytes& b, const char (&text)[N], size_t at = 0) {
    return starts_with(b, at, text, N - 1);
}

// ISO base media files (HEIF, AVIF) name their kind in the first box.
const char* iso_media_format(const Bytes& b) {
    // The box type sits at bytes 4 to 7 and the major brand at 8 to 11, so twelve bytes are
    // needed; only the major brand is compared, not any compatible brands after it.
    if (!starts_with(b, "ftyp", 4) || b.size() < 12) {
        return nullptr;
    }
    const std::string brand(reinterpret_cast<const char*>(b.data()) + 8, 4);
    for (const char* heif : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"}) {
        if (brand == heif) {
            return "HEIF";
        }
    }
    if (brand == "avif" || brand == "avis") {
        return "AVIF";
    }
    return nullptr;
}

// Formats recognised but not read: no decoder here reads them (DICOM is read by OpenCV only
// from a file, through a medical-imaging library whose header this reader does not check).
const char* unread_format(const Bytes& b) {
    if (const char* iso = iso_media_format(b)) {
        return iso;
    }
    // Either a bare codestream or the boxed container signature.
    if (starts_with(b, "\xFF\x0A") || starts_with(b, "\0\0\0\x0CJXL \r\n\x87\n")) {
        return "JPEG XL";
    }
    if (starts_with(b, "\0\0\1\0")) {
        return "ICO";
    }
    // DICOM's marker follows a 128-byte preamble.
    if (starts_with(b, "DICM", 128)) {
        return "DICOM";
    }
    if (starts_with(b, "qoif")) {
        return "QOI";
    }
    return nullptr;
}

}  // namespace

// Looks for the orientation entry in the first directory of a TIFF-structured block; any header,
// offset or value it cannot use gives 1, the upright default.
int exif_orientation(const unsigned char* t, size_t n) {
    if (n < 8) {
        return 1;
    }
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) {
        return 1;
    }
    auto u16 = [&](size_t at) { return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1]; };
    // A 32-bit value from two 16-bit halves, the low half first when little-endian: bytes 08 00 00
    // 00 give u16(6) = 0 and u16(4) = 8, so 8.
    auto u32 = [&](size_t at) { return (uint32_t(u16(little ? at + 2 : at)) << 16) | uint32_t(u16(little ? at : at + 2)); };
    if (u16(2) != 42) {
        return 1;
    }
    const uint32_t ifd = u32(4);
    // n is at least 8 here, so n - 2 cannot wrap; the check keeps the two-byte entry count inside
    // the block.
    if (ifd > n - 2) {
        return 1;
    }
    const uint32_t count = u16(ifd);
    for (uint32_t k = 0; k < count; k++) {
        const size_t entry = size_t(ifd) + 2 + size_t(k) * 12;
        // Entries are 12 bytes each; the first that would run past n ends the search, so a cut
        // directory is read as far as it goes.
        if (entry + 12 > n) {
            break;
        }
        // Orientation: one SHORT, stored in the entry itself.
        if (u16(entry) == 0x0112 && u16(entry + 2) == 3 && u32(entry + 4) == 1) {
            const int value = u16(entry + 8);
            return value >= 1 && value <= 8 ? value : 1;
        }
    }
    return 1;
}

// Signatures are tried in a fixed order, and TGA, which has none, only after every other check has
// failed.
Layout read_layout(const Bytes& b) {
    if (starts_with(b, "\xFF\xD8\xFF")) {
        return jpeg_layout(b);
    }
    if (starts_with(b, "\x89PNG\r\n\x1A\n")) {
        return png_layout(b);
    }
    // Both byte orders of classic TIFF (42, '*') and BigTIFF (43, '+').
    if (starts_with(b, "II*\0") || starts_with(b, "MM\0*") || starts_with(b, "II+\0") || starts_with(b, "MM\0+")) {
        return tiff_layout(b);
    }
    if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8)) {
        return webp_layout(b);
    }
    if (starts_with(b, "\0\0\0\x0CjP  \r\n\x87\n") || starts_with(b, "\xFF\x4F\xFF\x51")) {
        return jpeg2000_layout(b);
    }
    if (b.size() >= 2 && b[0] == 'P' && ((b[1] >= '1' && b[1] <= '7') || b[1] == 'F' || b[1] == 'f')) {
        return pnm_layout(b);
    }
    if (starts_with(b, "BM")) {
        return bmp_layout(b);
    }
    if (starts_with(b, "\x59\xA6\x6A\x95")) {
        return sun_raster_layout(b);
    }
    if (starts_with(b, "#?RADIANCE\n") || starts_with(b, "#?RGBE\n")) {
        return hdr_layout(b);
    }
    if (starts_with(b, "\x76\x2F\x31\x01")) {
        return exr_layout(b);
    }
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) {
        return gif_layout(b);
    }
    if (starts_with(b, "8BPS")) {
        return psd_layout(b);
    }
    if (starts_with(b, "S\x80\xF6\x34") && starts_with(b, "PICT", 88)) {
        return pic_layout(b);
    }
    // Known but unread formats are refused by name before the TGA guess.
    if (const char* format = unread_format(b)) {
        throw HeaderFault(std::string(format) + " images are not read");
    }
    // TGA has no signature: what stb takes for one (it has tried its other formats by then).
    int w = 0, h = 0, channels = 0;
    if (b.size() >= 18 && stbi_info_from_memory(b.data(), static_cast<int>(b.size()), &w, &h, &channels) != 0) {
        return tga_layout(b);
    }
    throw HeaderFault("unknown image type");
}

}  // namespace kavri_image::layout
