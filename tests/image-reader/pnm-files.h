// Portable maps built byte by byte: OpenCV's own PAM writer stores colour samples in its
// blue-green-red order, which readers of the format take for red-green-blue.
#pragma once

#include <string>

#include "image-files.h"

namespace image_files {

// A PAM of depth 3 and maximum 255 holding the picture's samples in RGB order; the tuple type
// line is left out when `tuple_type` is empty.
std::string pam_bytes(const Picture& p, const std::string& tuple_type = "RGB");

}  // namespace image_files
