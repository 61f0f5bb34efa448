// What the reader's tests ask of a file: the reader's refusal or picture, and files whose
// headers declare another size or compression than their data holds.
#pragma once

#include <cstdint>
#include <string>

#include "image-files.h"
#include "image-reader.h"

namespace reader_checks {

// The message read_image or inspect_image throws; "" when the file is taken.
std::string read_error(const std::string& path, const kavri_image::ImageLimits& limits = {});
std::string inspect_error(const std::string& path, const kavri_image::ImageLimits& limits = {});
image_files::Picture read_picture(const std::string& path);

void put_le16(std::string& b, size_t at, uint32_t v);
void put_le32(std::string& b, size_t at, uint32_t v);
void put_be32(std::string& b, size_t at, uint32_t v);
uint32_t be32_at(const std::string& b, size_t at);

// The first frame header's place in a JPEG: its height follows at +5, its width at +7.
size_t jpeg_frame(const std::string& jpeg);
std::string jpeg_declaring(std::string jpeg, uint32_t width, uint32_t height);
// A hand-built TIFF of one strip holding the 768 bytes of a 16 x 16 RGB picture, whose
// directory says width x height and `compression`.
std::string tiff_declaring(uint32_t width, uint32_t height, uint32_t compression);
// A lossy WebP (one VP8 chunk) whose frame header says width x height.
std::string webp_declaring(std::string webp, uint32_t width, uint32_t height);
// A scan-line OpenEXR of one half-float channel, ZIP-coded, whose data window is width x
// height: its offset table lists every chunk, each entry naming the one chunk stored.
std::string exr_declaring(uint32_t width, uint32_t height);
// A PIC of width x height whose one packet holds no channel: no data is needed at all.
std::string pic_of_no_channels(uint32_t width, uint32_t height);

}  // namespace reader_checks
