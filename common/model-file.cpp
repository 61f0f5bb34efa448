/*
 * Opens a GGUF file as metadata only, checks every declared tensor against the file's real size,
 * and keeps lookups by name and by absolute file offset for the tensor descriptions. open must
 * succeed before read or upload. Both reopen the file by path on each call and hand each tensor to
 * copy_tensor, which seeks to the stored offset. It then reads either straight into host memory or
 * through a bounded staging buffer into backend memory. The free functions size tensors without
 * overflow, allocate weight buffers with a huge-page hint for host memory, and say which element
 * types each kind of weight accepts.
 */
#include "model-file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace kavri {

namespace {

// Deleter so a FILE opened by read or upload is closed on every return path, early error returns
// included.
struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Staging for a destination outside host memory: bounded, so a large tensor never needs
// a second full copy.
constexpr size_t kStagingBytes = size_t(16) << 20;

}  // namespace

// Multiplies blocks per row by bytes per block and then by each outer extent, failing on any
// overflow, negative extent or partial block. For F32 (block 1, 4 bytes) with ne = [4096, 11008,
// 1, 1]: 4096 × 4 = 16384, then × 11008 = 180355072 bytes. A 32-element block type with ne[0] =
// 4100 fails, since 4100 % 32 = 4.
bool tensor_bytes(ggml_type type, const int64_t* ne, uint64_t& bytes) {
    const int64_t block = ggml_blck_size(type);
    if (block <= 0 || ne[0] < 0 || ne[0] % block != 0) {
        return false;
    }
    uint64_t n = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(ne[0] / block), static_cast<uint64_t>(ggml_type_size(type)), &n)) {
        return false;
    }
    for (int i = 1; i < GGML_MAX_DIMS; i++) {
        if (ne[i] < 0 || __builtin_mul_overflow(n, static_cast<uint64_t>(ne[i]), &n)) {
            return false;
        }
    }
    bytes = n;
    return true;
}

// Tensor offsets count from the data section, so each is checked against the bytes after
// data_offset. With a 1000-byte file and a data offset of 200 there are 800 data bytes; a 120-byte
// tensor at offset 700 fails, since 120 > 800 - 700.
std::string check_tensor_ranges(const gguf_context* file, const ggml_context* meta, uint64_t file_size) {
    const uint64_t data_offset = gguf_get_data_offset(file);
    if (data_offset > file_size) {
        return "the data section starts past the end of the file";
    }
    const uint64_t data_size = file_size - data_offset;
    for (int64_t i = 0; i < gguf_get_n_tensors(file); i++) {
        const std::string name = gguf_get_tensor_name(file, i);
        const ggml_type type = gguf_get_tensor_type(file, i);
        // The type is read from the file and may hold any integer, so it is bounded before ggml's
        // type functions are asked about it.
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(type) == 0) {
            return "tensor " + name + " has an unknown element type";
        }
        // The size is recomputed from the declared shape: ggml's own product may wrap.
        uint64_t size = 0;
        const ggml_tensor* t = ggml_get_tensor(const_cast<ggml_context*>(meta), name.c_str());
        if (t == nullptr) {
            return "failed to find tensor " + name;
        }
        if (!tensor_bytes(type, t->ne, size)) {
            return "tensor " + name + " declares more data than any file can hold";
        }
        const uint64_t offset = gguf_get_tensor_offset(file, i);
        // Subtracting rather than adding keeps offset + size from wrapping around.
        if (offset > data_size || size > data_size - offset) {
            return "tensor " + name + " (" + std::to_string(size) + " bytes at " + std::to_string(offset) +
                   ") lies beyond the " + std::to_string(data_size) + " bytes of data in the file";
        }
    }
    return "";
}

std::string ModelFile::open(const std::string& path) {
    std::error_code ec;
    const uint64_t file_size = std::filesystem::file_size(path, ec);
    if (ec) {
        return ec.message();
    }
    // Metadata only: ggml must never allocate what an untrusted header declares.
    ggml_context* meta_raw = nullptr;
    // The first field sets no_alloc, so ggml builds tensor descriptions without data; meta takes
    // ownership of the context at once, so it is freed on every return.
    unique_gguf_t gguf(gguf_init_from_file(path.c_str(), {true, &meta_raw}));
    unique_ggml_context_t meta(meta_raw);
    if (!gguf || !meta) {
        return "not a readable GGUF file";
    }
    std::string err = check_tensor_ranges(gguf.get(), meta.get(), file_size);
    if (!err.empty()) {
        return err;
    }
    // Everything is built in locals and moved into members only after the last check, which is how
    // a failed open leaves an earlier open file usable.
    std::vector<ggml_tensor*> tensors;
    std::unordered_map<std::string, ggml_tensor*> by_name;
    std::unordered_map<const ggml_tensor*, uint64_t> offsets;
    const uint64_t data_offset = gguf_get_data_offset(gguf.get());
    for (int64_t i = 0; i < gguf_get_n_tensors(gguf.get()); i++) {
        const char* name = gguf_get_tensor_name(gguf.get(), i);
        ggml_tensor* t = ggml_get_tensor(meta.get(), name);
        if (t == nullptr) {
            return std::string("failed to find tensor ") + name;
        }
        tensors.push_back(t);
        by_name[name] = t;
        // Stored as absolute file positions, so copy_tensor seeks without adding the data offset.
        offsets[t] = data_offset + gguf_get_tensor_offset(gguf.get(), i);
    }
    path_ = path;
    data_offset_ = data_offset;
    gguf_ = std::move(gguf);
    meta_ = std::move(meta);
    tensors_ = std::move(tensors);
    by_name_ = std::move(by_name);
    offsets_ = std::move(offsets);
    return "";
}

ggml_tensor* ModelFile::find(const std::string& name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
}

// Each call opens its own stream, so the const methods share no file position.
std::string ModelFile::read(const ggml_tensor* src, void* dst) const {
    std::unique_ptr<FILE, file_closer> f(std::fopen(path_.c_str(), "rb"));
    if (!f) {
        return "cannot open " + path_ + " to read the weights";
    }
    return copy_tensor(f.get(), src, nullptr, dst);
}

std::string ModelFile::upload(const std::vector<Copy>& copies) const {
    std::unique_ptr<FILE, file_closer> f(std::fopen(path_.c_str(), "rb"));
    if (!f) {
        return "cannot open " + path_ + " to read the weights";
    }
    // Stops at the first failing copy; copies made before it stay written.
    for (const Copy& c : copies) {
        std::string err = copy_tensor(f.get(), c.first, c.second, nullptr);
        if (!err.empty()) {
            return err;
        }
    }
    return "";
}

std::string ModelFile::copy_tensor(FILE* f, const ggml_tensor* src, ggml_tensor* dst, void* host) const {
    // Only tensors taken from tensors() or find() have an offset; a tensor from any other context
    // is reported, not read.
    auto at = offsets_.find(src);
    if (at == offsets_.end()) {
        return std::string("tensor ") + ggml_get_name(src) + " is not in " + path_;
    }
    const size_t n = ggml_nbytes(src);
    if (dst != nullptr) {
        // dst must already be allocated (buffer set) and the same byte size as the source, so the
        // whole file range fits.
        if (dst->buffer == nullptr || ggml_nbytes(dst) != n) {
            return std::string("no memory of the right size for tensor ") + ggml_get_name(src);
        }
        // A destination in host memory is filled by one fread into its data, skipping the staging
        // path.
        if (ggml_backend_buffer_is_host(dst->buffer)) {
            host = dst->data;
        }
    }
    if (fseeko(f, static_cast<off_t>(at->second), SEEK_SET) != 0) {
        return std::string("cannot seek to tensor ") + ggml_get_name(src);
    }
    // The file may have shrunk since its size was checked.
    const std::string short_read = std::string("the file ends inside tensor ") + ggml_get_name(src);
    if (host != nullptr) {
        return std::fread(host, 1, n, f) == n ? "" : short_read;
    }
    // Staging holds min(n, 16 MiB): a 40 MiB tensor is read as chunks of 16, 16 and 8 MiB, each
    // set into dst at byte offset done.
    std::vector<uint8_t> staging(std::min(n, kStagingBytes));
    for (size_t done = 0; done < n;) {
        const size_t chunk = std::min(staging.size(), n - done);
        if (std::fread(staging.data(), 1, chunk, f) != chunk) {
            return short_read;
        }
        ggml_backend_tensor_set(dst, staging.data(), done, chunk);
        done += chunk;
    }
    return "";
}

unique_ggml_buffer_t alloc_weight_buffer(ggml_context* ctx, ggml_backend_t backend, std::string& err) {
    err.clear();
    // Returning null with err cleared lets the caller tell "nothing to allocate" from a failure by
    // err alone.
    if (ggml_get_first_tensor(ctx) == nullptr) {
        return nullptr;
    }
    unique_ggml_buffer_t buffer(ggml_backend_alloc_ctx_tensors(ctx, backend));
    if (!buffer) {
        err = std::string("cannot allocate the weights on ") + ggml_backend_name(backend);
        return nullptr;
    }
    ggml_backend_buffer_set_usage(buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    // madvise works on process addresses, so only host buffers get the hint.
    if (ggml_backend_buffer_is_host(buffer.get())) {
        advise_huge_pages(ggml_backend_buffer_get_base(buffer.get()), ggml_backend_buffer_get_size(buffer.get()));
    }
    return buffer;
}

void advise_huge_pages(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    // begin rounds data up to a 2 MiB boundary and end rounds data + size down. With data at 3 MiB
    // and size 6 MiB, begin = 4 MiB and end = 8 MiB, so 4 MiB is advised; a range holding no whole
    // aligned block gives end <= begin and no call.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) {
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // advice only: failure changes nothing
    }
#else
    (void)data;
    (void)size;
#endif
}

bool weight_type_allowed(ggml_type type, WeightKind kind) {
    switch (kind) {
        case WeightKind::Vector:
            return type == GGML_TYPE_F32;
        case WeightKind::Kernel:
            return type == GGML_TYPE_F32 || type == GGML_TYPE_F16;
        case WeightKind::Matrix:
        case WeightKind::Table:
            return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 ||
                   ggml_is_quantized(type);
    }
    return false;
}

// Each text names the same types that weight_type_allowed accepts for that kind.
const char* weight_types_text(WeightKind kind) {
    switch (kind) {
        case WeightKind::Vector:
            return "f32";
        case WeightKind::Kernel:
            return "f32 or f16";
        case WeightKind::Matrix:
        case WeightKind::Table:
            return "f32, f16, bf16 or a quantized type";
    }
    return "";
}

}  // namespace kavri
