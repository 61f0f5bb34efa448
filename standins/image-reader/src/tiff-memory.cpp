/*
 * Connects libtiff's client I/O to a byte buffer in memory. The constructor passes its Source (a
 * pointer to the bytes and a read position) as the handle. The read, seek and size callbacks move
 * that position over the buffer, write and close do nothing, and mapping hands over the buffer
 * itself. Errors reach error_ through the open options and warnings are dropped. A failed open
 * becomes a HeaderFault, and the bytes must outlive the object since only a pointer to them is
 * kept.
 */
#include "tiff-memory.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kavri_image::layout {

namespace {

// A directory's own arrays (strip offsets and counts) are far smaller than this.
constexpr tmsize_t kMaxAllocation = 256 << 20;

tmsize_t read_proc(thandle_t handle, void* out, tmsize_t size) {
    MemoryTiff::Source& f = *static_cast<MemoryTiff::Source*>(handle);
    // A read at or past the end, or of no bytes, returns 0; otherwise it copies what is left up to
    // size, so libtiff sees a short read at a cut file.
    if (f.position >= f.bytes->size() || size <= 0) {
        return 0;
    }
    const uint64_t n = std::min<uint64_t>(f.bytes->size() - f.position, uint64_t(size));
    std::memcpy(out, f.bytes->data() + f.position, n);
    f.position += n;
    return tmsize_t(n);
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    MemoryTiff::Source& f = *static_cast<MemoryTiff::Source*>(handle);
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f.position : f.bytes->size();
    // The position is not clamped: a seek past the end is kept, and the next read then returns 0.
    f.position = base + offset;
    return f.position;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t handle) { return static_cast<MemoryTiff::Source*>(handle)->bytes->size(); }

// Hands libtiff the caller's buffer itself, with no copy; the handle is opened for reading only.
int map_proc(thandle_t handle, void** base, toff_t* size) {
    const Bytes& b = *static_cast<MemoryTiff::Source*>(handle)->bytes;
    *base = const_cast<unsigned char*>(b.data());
    *size = b.size();
    return 1;
}

void unmap_proc(thandle_t, void*, toff_t) {}

// libtiff's messages go to the handle's handlers (never to its process-wide ones): the first
// error is kept for the refusal, warnings are dropped.
int keep_error(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
    std::string& message = *static_cast<std::string*>(user_data);
    // Only the first error is kept, cut to 511 characters.
    if (message.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof(text), format, args);
        message = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int drop_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

MemoryTiff::MemoryTiff(const Bytes& bytes) : source_{&bytes} {
    // The options are needed only for the open call and are freed when the constructor returns.
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), keep_error, &error_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), drop_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), kMaxAllocation);
    tif_.reset(TIFFClientOpenExt("image", "r", &source_, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                 map_proc, unmap_proc, options.get()));
    if (!tif_) {
        throw HeaderFault("TIFF: " + (error_.empty() ? std::string("no image directory") : error_));
    }
}

}  // namespace kavri_image::layout
