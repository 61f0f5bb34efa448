// A TIFF read by libtiff from bytes in memory, its messages kept on the handle (never sent to
// libtiff's process-wide handlers).
#pragma once

#include <memory>
#include <string>

#include <tiffio.h>

#include "image-layout.h"

namespace kavri_image::layout {

class MemoryTiff {
   public:
    // Opens the first directory. Throws HeaderFault ("TIFF: " + libtiff's message).
    explicit MemoryTiff(const Bytes& bytes);
    MemoryTiff(const MemoryTiff&) = delete;
    MemoryTiff& operator=(const MemoryTiff&) = delete;

    TIFF* get() const { return tif_.get(); }
    // libtiff's first error on this handle since it was opened or last forgotten, "" when none.
    const std::string& error() const { return error_; }
    void forget_error() { error_.clear(); }

    struct Source {
        const Bytes* bytes;
        uint64_t position = 0;
    };

   private:
    struct Closer {
        void operator()(TIFF* t) const { TIFFClose(t); }
    };
    Source source_;
    std::string error_;
    std::unique_ptr<TIFF, Closer> tif_;
};

}  // namespace kavri_image::layout
