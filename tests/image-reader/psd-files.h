// PSD files for the reader's tests: built byte by byte in the modes and depths the reader
// takes (and those it refuses), or written by ImageMagick; and the header fields a test asks
// of a file, so that a fixture is known to be the kind it stands for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image-files.h"

namespace psd_files {

// A PSD of `planes` (each width x height samples of `depth` bits) stored raw (compression 0)
// or run-length (1, each row packed alone after the byte counts of every row), after a colour
// mode section holding `colour_data` (an indexed file's table) and empty resource and layer
// sections.
struct PsdFile {
    int width = 0;
    int height = 0;
    unsigned mode = 3;  // 1 grey, 2 indexed, 3 RGB, 4 CMYK, ...
    unsigned depth = 8;
    unsigned compression = 0;
    std::vector<std::vector<uint16_t>> planes;
    std::string colour_data;
    bool no_op_codes = false;  // each packed row starts with code 128, which stands for nothing
};
std::string psd_bytes(const PsdFile& file);
// A file without a colour mode section nor no-op codes.
PsdFile psd_file(int width, int height, unsigned mode, unsigned depth, unsigned compression,
          std::vector<std::vector<uint16_t>> planes);

// Planes of one channel of `p` (0 red, 1 green, 2 blue); 16-bit samples carry the value in
// their high byte and a varying low byte, which an 8-bit picture shows nothing of.
std::vector<uint16_t> plane_of(const image_files::Picture& p, int channel, unsigned depth);

// The red channel as grey.
image_files::Picture grey_of(const image_files::Picture& p);

struct Header {
    unsigned channels = 0;
    unsigned depth = 0;
    unsigned mode = 0;
    unsigned compression = 0;
    size_t data_at = 0;  // after the compression code
};
Header header_of(const std::string& psd);

// The kinds the reader decodes itself, on a picture of width x height (multiples of 16), each
// with the picture it holds: 16-bit grey and RGB run-length, indexed and CMYK run-length,
// 16-bit RGBA raw, and 8-bit RGB whose rows start with no-op codes.
std::vector<image_files::FormatFile> psd_kinds(int width, int height);

// `source` written through ImageMagick (/usr/bin/convert) with `options` to `path`; throws
// with its message when it fails.
void magick_convert(const std::string& source, const std::string& options, const std::string& path);

}  // namespace psd_files
