// A GGUF model file read without trusting it: the header is parsed for metadata only,
// every tensor is checked against the file's real size before anything is allocated for
// it, and the data is streamed from the file into backend buffers marked as weights.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri-common.h"

namespace kavri {

class ModelFile {
   public:
    // Empty on success, else what is wrong (the caller names the file). On failure the
    // object is left as it was.
    std::string open(const std::string& path);

    bool is_open() const { return gguf_ != nullptr; }
    const std::string& path() const { return path_; }
    const gguf_context* gguf() const { return gguf_.get(); }
    // Descriptions of the file's tensors (no data), in file order.
    const std::vector<ggml_tensor*>& tensors() const { return tensors_; }
    // Null when the file has no tensor of this name.
    ggml_tensor* find(const std::string& name) const;
    int64_t n_tensors() const { return static_cast<int64_t>(tensors_.size()); }

    // Reads the bytes of file tensor `src` (one of tensors()) into `dst`, which holds
    // ggml_nbytes(src) bytes of host memory.
    std::string read(const ggml_tensor* src, void* dst) const;

    // One file tensor and the allocated tensor (same type and size) that receives it.
    using Copy = std::pair<const ggml_tensor*, ggml_tensor*>;
    // Streams each source from the file into its destination; a destination in host memory
    // is read into directly, others through one bounded staging buffer.
    std::string upload(const std::vector<Copy>& copies) const;

   private:
    // Into dst when given (directly when it is in host memory, else staged), else into host.
    std::string copy_tensor(FILE* f, const ggml_tensor* src, ggml_tensor* dst, void* host) const;

    std::string path_;
    uint64_t data_offset_ = 0;
    unique_gguf_t gguf_;
    unique_ggml_context_t meta_;
    std::vector<ggml_tensor*> tensors_;
    std::unordered_map<std::string, ggml_tensor*> by_name_;
    std::unordered_map<const ggml_tensor*, uint64_t> offsets_;  // from the start of the file
};

// Every tensor of `file` (described in `meta`) lies within its `file_size` bytes, its byte size computed without
// overflow. Empty, or what is wrong.
std::string check_tensor_ranges(const gguf_context* file, const ggml_context* meta, uint64_t file_size);

// The bytes a tensor of this type and shape takes; false when that overflows 64 bits or
// the row is not a whole number of blocks.
bool tensor_bytes(ggml_type type, const int64_t* ne, uint64_t& bytes);

// Allocates every tensor of `ctx` in one buffer of `backend`, marked as holding weights.
// Null with `err` set when the allocation fails; null with `err` empty when ctx holds none.
unique_ggml_buffer_t alloc_weight_buffer(ggml_context* ctx, ggml_backend_t backend, std::string& err);

// Asks the kernel for 2 MiB pages over the whole 2 MiB blocks of [data, data + size), before
// they are first written. Weights are streamed whole for every token: large pages spare
// the page walks of that stream and the faults of the first pass.
void advise_huge_pages(void* data, size_t size);

// Element types a weight may have, by how the network uses it: vectors (norms, biases,
// affine scales) are added or multiplied elementwise and must be F32; matrices are
// multiplied and tables have rows gathered, both F32, F16, BF16 or quantized; convolution
// kernels F32 or F16.
enum class WeightKind { Vector, Matrix, Kernel, Table };

bool weight_type_allowed(ggml_type type, WeightKind kind);
// "f32", "f32, f16, bf16 or a quantized type", "f32 or f16".
const char* weight_types_text(WeightKind kind);

}  // namespace kavri
