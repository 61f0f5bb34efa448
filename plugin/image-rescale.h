// Shrinking the host's images before pre-processing, through the outside ffmpeg program
// (ffprobe for probing). Both run from an argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <string>

#include "unique-fd.h"

namespace kavri {

struct ImageSize {
    int32_t width = 0;
    int32_t height = 0;
};

// prefix + six lowercase hex digits + suffix in the temporary folder. Draws are serialised.
std::string make_temp_path(const std::string& prefix, const std::string& suffix);

// A new, empty file made with O_CREAT|O_EXCL and mode 0600 under a make_temp_path name
// (drawing again on a collision); returns its path and, in *fd, an open descriptor (or
// closes it when fd is null). Throws std::runtime_error when no file can be made.
std::string create_temp_file(const std::string& prefix, const std::string& suffix, int* fd);

// Width and height from ffprobe. Throws std::runtime_error ("ffprobe failed to get image
// dimensions", "Failed to read image dimensions file", "Failed to parse image dimensions: "
// + line) or std::stoi's exceptions.
ImageSize probe_image_size(const std::string& image_path);

// A rescaled copy: a file in the temporary folder whose name is removed as soon as it is open,
// so that nothing is left behind however the process ends. It is read through `path()`
// ("/proc/self/fd/N") while the object lives, and is gone when the object goes.
class RescaledCopy {
   public:
    explicit RescaledCopy(UniqueFd fd);
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

   private:
    UniqueFd fd_;
    std::string path_;
};

// A JPEG copy in the temporary folder of the picture the pre-processing's reader shows (EXIF
// orientation applied; a JPEG decoded at a reduced scale while still at least max_length
// wide), scaled by ffmpeg to width max_length when wider. ffmpeg gets the decoded pixels on its
// standard input and writes the copy on its standard output, into the copy's nameless file. An
// image the reader refuses (sides above 16384, cut short, data too small for its size, a format
// it does not read), that the pre-processing would refuse or whose copy it would refuse (pixel
// count, aspect ratio), or that ffmpeg cannot take
// whole (8 (width + 128) (height + 128) from 2^31 - 1 up; a JPEG is checked once decoded) is
// refused before it is decoded. Throws std::runtime_error naming image_path (the reader's message, the copy's
// size, "ffmpeg velkan resize failed for image PATH, command: " + the argument vector, or
// "ffmpeg velkan resize wrote nothing for image PATH").
RescaledCopy resize_image(const std::string& image_path, int32_t max_length);

}  // namespace kavri
