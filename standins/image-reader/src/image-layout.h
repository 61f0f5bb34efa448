// What the reader learns from an image file's bytes before any pixel is decoded: its format,
// the size its header declares, whether its data reaches the end the format marks, and how
// much data the declared size needs at the least. One function per format family.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri_image::layout {

using Bytes = std::vector<unsigned char>;

// Who decodes a format's pixels.
enum class Decoder {
    opencv,       // cv::imdecode from the bytes
    opencv_file,  // OpenCV, which reads this format only from a file
    stb,          // stb_image, for the formats OpenCV does not read (and HDR, for its tone mapping)
    libtiff,      // libtiff's RGBA interface: every photometric and bit depth it knows
    sun_raster,   // our own: grey, palette and run-length rasters
    pnm,          // our own: P1-P7, every maximum scaled, PAM's alpha forms
    psd,          // our own: grey, indexed, RGB and CMYK PSD of 8 or 16 bits
    bmp_bit_fields,  // our own: 16- and 32-bit BMPs whose bit fields OpenCV does not read right
};

struct Layout {
    std::string format;  // for messages: "PNG", "TIFF", ...
    Decoder decoder = Decoder::opencv;
    uint64_t width = 0;  // as stored, before the orientation
    uint64_t height = 0;
    // The data reaches the end the format marks; for a format without an end mark, the data
    // holds every byte its declared size needs uncompressed, or runs that fill that size,
    // walked as its decoder reads them. A header cut short leaves it false with no size.
    bool complete = false;
    // Compressed formats that mark their end: the bytes of pixel data the file holds, and the
    // fewest bytes that data can have for the declared size (0 where no sound bound exists).
    uint64_t data_bytes = 0;
    uint64_t least_data_bytes = 0;
    // The data bounds the declared size: a coding with a best ratio (least_data_bytes), or
    // data walked for every pixel. Other codings hold a huge flat picture in a few bytes, so
    // their files keep the default pixel cap whatever a caller allows.
    bool size_bounded = false;
    // Pixels the data leaves uncoded, which hold no data: a GIF's screen outside its first
    // image and the image's pixels its LZW data does not reach, BMP pixels that run-length
    // data skips (ends of lines, moves, an early end of the bitmap). The file is refused when
    // they outnumber the coded pixels by more than kUncodedMargin.
    uint64_t uncoded_pixels = 0;
    // BMP run-length data that reaches every pixel but ends before its end-of-bitmap code:
    // OpenCV would read on past it, so it is handed the bytes with that code appended.
    bool needs_end_code = false;
    int orientation = 1;  // EXIF orientation 1-8
    bool decoder_turns = false;  // the decoder applies the orientation itself (OpenCV's TIFF reader)
    bool float_samples = false;  // shown as value x 255 (0..1 is the usual range)
};

// Small files with some background keep reading; a few bytes declaring gigabytes of it do not.
constexpr uint64_t kUncodedMargin = uint64_t(1) << 20;

// A header no decoder of ours reads; the message names the format and the fault.
class HeaderFault : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
};

// The format by its signature, then its layout. Throws HeaderFault, also for a format that
// is recognised but not read ("HEIF images are not read") and for an unknown one.
Layout read_layout(const Bytes& b);

// Per format family (each called on bytes that carry its signature).
Layout jpeg_layout(const Bytes& b);
Layout png_layout(const Bytes& b);
Layout tiff_layout(const Bytes& b);
Layout webp_layout(const Bytes& b);
Layout jpeg2000_layout(const Bytes& b);
Layout pnm_layout(const Bytes& b);  // P1-P7, PF and Pf
Layout bmp_layout(const Bytes& b);
Layout sun_raster_layout(const Bytes& b);
Layout hdr_layout(const Bytes& b);
Layout exr_layout(const Bytes& b);
Layout tga_layout(const Bytes& b);  // after stb has recognised it
Layout gif_layout(const Bytes& b);
Layout psd_layout(const Bytes& b);
Layout pic_layout(const Bytes& b);

// For the formats stb decodes: stb's own reading of the header, for the size (complete set,
// the caller walks the data). Throws HeaderFault with stb's reason when stb refuses it.
Layout stb_layout(const Bytes& b, const char* format);

// The orientation tag (0x0112) of the first image directory of an EXIF/TIFF structure; 1
// when absent or outside 1-8.
int exif_orientation(const unsigned char* tiff, size_t size);

// Big- and little-endian reads; the caller has checked the range.
inline uint32_t be16(const Bytes& b, size_t at) { return (uint32_t(b[at]) << 8) | b[at + 1]; }
inline uint32_t be32(const Bytes& b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
inline uint64_t be64(const Bytes& b, size_t at) { return (uint64_t(be32(b, at)) << 32) | be32(b, at + 4); }
inline uint32_t le16(const Bytes& b, size_t at) { return b[at] | (uint32_t(b[at + 1]) << 8); }
inline uint32_t le32(const Bytes& b, size_t at) { return le16(b, at) | (le16(b, at + 2) << 16); }
inline uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | (uint64_t(le32(b, at + 4)) << 32); }

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }

// a * b, or UINT64_MAX when that does not fit: sizes from a header are checked against the
// caps only after their products are taken.
inline uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Sun raster run-length data from `at`: 0x80 N V is N + 1 copies of V, 0x80 0 is one 0x80, any
// other byte is itself. Calls run(value, count) for each run until `needed` bytes are given;
// false when the data ends first.
template <typename Run>
bool sun_runs(const Bytes& b, uint64_t at, uint64_t needed, Run run) {
    for (uint64_t got = 0; got < needed;) {
        if (at >= b.size()) {
            return false;
        }
        uint64_t count = 1;
        unsigned char value = b[at];
        if (value != 0x80) {
            at++;
        } else if (b.size() - at < 2) {
            return false;
        } else if (b[at + 1] == 0) {
            at += 2;
        } else if (b.size() - at < 3) {
            return false;
        } else {
            count = b[at + 1] + 1u;
            value = b[at + 2];
            at += 3;
        }
        run(value, count);
        got += count;
    }
    return true;
}

}  // namespace kavri_image::layout
