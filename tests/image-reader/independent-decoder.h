// The picture an independent decoder (ImageMagick, Debian's `imagemagick`) shows for a file:
// what the reader's tests hold its pictures against, never the reader itself.
#pragma once

#include <string>

#include "image-files.h"

namespace independent {

// The first image of `path` as 8-bit RGB with any alpha dropped (not composited), 16-bit
// samples rounded to 8 bits. Throws std::runtime_error with ImageMagick's message when it
// refuses the file.
image_files::Picture magick_picture(const std::string& path);

// Mean absolute difference over every channel of two pictures of one size; -1 when the
// sizes differ.
double mean_difference(const image_files::Picture& a, const image_files::Picture& b);

}  // namespace independent
