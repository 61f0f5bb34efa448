// TIFF: the first image directory, read by libtiff from the bytes in memory; every strip or
// tile it lists must lie inside the file.
#include <algorithm>

#include "tiff-memory.h"

namespace kavri_image::layout {

namespace {

// Bytes of one value of a field type; 0 for types libtiff skips.
uint64_t type_bytes(uint32_t type) {
    static const uint8_t sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < sizeof(sizes) ? sizes[type] : 0;
}

// Whether the first directory lies whole inside the file: its entry count, its entries, the
// next directory's offset, and every value stored outside its entry.
bool first_directory_whole(const Bytes& b) {
    const bool little = b[0] == 'I';
    const bool big_tiff = b[2] == 43 || b[3] == 43;
    const uint64_t n = b.size();
    auto u16 = [&](uint64_t at) { return little ? le16(b, at) : be16(b, at); };
    auto u32 = [&](uint64_t at) { return little ? le32(b, at) : be32(b, at); };
    auto u64 = [&](uint64_t at) { return little ? le64(b, at) : be64(b, at); };
    // Classic: 2-byte count, 12-byte entries of 4-byte counts and values; BigTIFF: 8, 20, 8.
    const uint64_t header = big_tiff ? 16 : 8, count_bytes = big_tiff ? 8 : 2;
    const uint64_t entry_bytes = big_tiff ? 20 : 12, value_bytes = big_tiff ? 8 : 4;
    if (n < header) {
        return false;
    }
    const uint64_t at = big_tiff ? u64(8) : u32(4);
    if (at >= n || n - at < count_bytes) {
        return false;
    }
    const uint64_t entries = big_tiff ? u64(at) : u16(at);
    if (entries > (n - at - count_bytes) / entry_bytes ||
        entries * entry_bytes + value_bytes > n - at - count_bytes) {
        return false;
    }
    for (uint64_t k = 0; k < entries; k++) {
        const uint64_t entry = at + count_bytes + k * entry_bytes;
        const uint64_t values = big_tiff ? u64(entry + 4) : u32(entry + 4);
        const uint64_t bytes = mul_sat(values, type_bytes(u16(entry + 2)));
        if (bytes > value_bytes) {
            const uint64_t offset = big_tiff ? u64(entry + 12) : u32(entry + 8);
            if (offset > n || bytes > n - offset) {
                return false;
            }
        }
    }
    return true;
}

// Bytes an uncompressed strip or tile holds.
uint64_t raw_strile_bytes(TIFF* tif, uint32_t strile, uint32_t height) {
    if (TIFFIsTiled(tif)) {
        return TIFFTileSize64(tif);
    }
    uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::max<uint32_t>(1, std::min(rows_per_strip, height));
    const uint32_t strips_per_plane = uint32_t(ceil_div(height, rows_per_strip));
    const uint32_t first_row = (strile % strips_per_plane) * rows_per_strip;
    return TIFFVStripSize64(tif, std::min(rows_per_strip, height - first_row));
}

// The largest ratio of raw to coded bytes a compression can reach; 0 where none is sound.
uint64_t max_ratio(uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE: return 1;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: return 1032;  // 258 bytes per two-bit match
        case COMPRESSION_PACKBITS: return 64;   // 128 bytes per two-byte run
        default: return 0;
    }
}

}  // namespace

Layout tiff_layout(const Bytes& b) {
    Layout l;
    l.format = "TIFF";
    if (!first_directory_whole(b)) {
        return l;  // cut before the end of its first directory
    }
    const MemoryTiff tif(b);
    uint32_t width = 0, height = 0;
    uint16_t compression = COMPRESSION_NONE, orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    l.width = width;
    l.height = height;
    l.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;
    uint16_t sample_format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (sample_format == SAMPLEFORMAT_IEEEFP) {
        // libtiff's RGBA interface takes no floats; OpenCV's reader does, and turns the
        // picture whatever it is asked.
        l.decoder = Decoder::opencv;
        l.float_samples = true;
        l.decoder_turns = true;
    } else {
        l.decoder = Decoder::libtiff;
    }
    if (width == 0 || height == 0) {
        l.complete = true;
        return l;
    }

    const uint32_t striles = TIFFIsTiled(tif.get()) ? TIFFNumberOfTiles(tif.get()) : TIFFNumberOfStrips(tif.get());
    const uint64_t ratio = max_ratio(compression);
    uint64_t raw_bytes = 0;
    // Every strip or tile takes at least one byte of the file.
    l.complete = striles > 0 && striles <= b.size();
    for (uint32_t k = 0; k < striles && l.complete; k++) {
        int fault = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif.get(), k, &fault);
        const uint64_t count = TIFFGetStrileByteCountWithErr(tif.get(), k, &fault);
        const uint64_t raw = raw_strile_bytes(tif.get(), k, height);
        // Uncompressed data needs every byte; a strip of no bytes is missing.
        l.complete = fault == 0 && count > 0 && offset <= b.size() && count <= b.size() - offset &&
                     (ratio != 1 || count >= raw);
        l.data_bytes += count;
        raw_bytes += raw;
    }
    if (ratio > 1) {
        l.least_data_bytes = raw_bytes / ratio;
    }
    l.size_bounded = ratio > 0 && raw_bytes > 0;
    return l;
}

}  // namespace kavri_image::layout
