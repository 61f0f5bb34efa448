// Writes GGUF files for tests and benchmarks through ggml's own gguf API.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace kavri_fixture {

struct gguf_context_deleter {
    void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
struct ggml_context_deleter {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

// ggml order: ne[0] is the fastest-varying dimension.
using Shape = std::vector<int64_t>;

// The ways to break a file's tensors, applied by the writer whatever generator feeds it;
// empty names leave the file intact.
struct TensorFaults {
    std::string omit;         // leave this tensor out
    std::string extra;        // add a 1-D I32 tensor of this name, of 4 values, that no model knows
    std::string wrong_shape;  // write this tensor with `shape`, its values cut or padded with zeros
    Shape shape;              // empty: one element more along ne0
    std::string wrong_type;   // store this tensor as `type`: I32 zeros, or its values in a float type
    ggml_type type = GGML_TYPE_I32;
};

class GgufWriter {
   public:
    GgufWriter();
    explicit GgufWriter(TensorFaults faults);

    // Keys with exact GGUF types.
    void set_u32(const std::string& key, uint32_t v);
    void set_i32(const std::string& key, int32_t v);
    void set_u64(const std::string& key, uint64_t v);
    void set_f32(const std::string& key, float v);
    void set_bool(const std::string& key, bool v);
    void set_str(const std::string& key, const std::string& v);
    void set_arr_i32(const std::string& key, const std::vector<int32_t>& v);
    void set_arr_u32(const std::string& key, const std::vector<uint32_t>& v);
    void set_arr_f32(const std::string& key, const std::vector<float>& v);
    void set_arr_str(const std::string& key, const std::vector<std::string>& v);

    // Tensors from host values (one float per element, storage order), stored as `type`
    // (F32, F16, or any type ggml can quantize from float). Each add returns false when the
    // faults leave the tensor out.
    bool add_tensor(const std::string& name, const Shape& ne, const std::vector<float>& values,
                    ggml_type type = GGML_TYPE_F32);
    // Raw bytes of an already encoded tensor of `type` (integer tensors, exact F16 bits).
    bool add_raw_tensor(const std::string& name, const Shape& ne, ggml_type type, const void* data, size_t nbytes);
    // Uniform values in [-scale, scale] from a seeded generator; returns the values written.
    std::vector<float> add_random_tensor(const std::string& name, const Shape& ne, float scale, uint32_t seed,
                                         ggml_type type = GGML_TYPE_F32);

    size_t n_tensors() const;
    // Throws std::runtime_error when the file cannot be written.
    void write(const std::string& path) const;

   private:
    ggml_tensor* new_tensor(const std::string& name, const Shape& ne, ggml_type type);

    // True when the faults took the tensor: left out, or written in place with another shape or type.
    bool apply_fault(const std::string& name, const Shape& ne, ggml_type type, const std::vector<float>* values);
    void add_encoded(const std::string& name, const Shape& ne, ggml_type type, std::vector<float> values);

    TensorFaults faults_;
    std::unique_ptr<gguf_context, gguf_context_deleter> gguf_;
    // One context per tensor: the gguf context reads the data at write time.
    std::vector<std::unique_ptr<ggml_context, ggml_context_deleter>> data_;
};

// Rewrites the header of a GGUF file so that tensor `name` declares `rows` rows (ne1),
// moving the offsets of the tensors after it to match; the data are left as they are.
void declare_tensor_rows(const std::string& path, const std::string& name, uint64_t rows);

// Uniform values in [-scale, scale], the generator add_random_tensor uses.
std::vector<float> random_values(size_t n, float scale, uint32_t seed);

// The values a reader gets back from a tensor of `type` written from `values` (rows of ne[0]).
std::vector<float> stored_values(std::vector<float> values, const Shape& ne, ggml_type type);

// What a fixture generator wrote: the values a reader gets back (when kept) and the shapes.
struct WrittenTensors {
    std::map<std::string, std::vector<float>> weights;
    std::map<std::string, Shape> shapes;  // ggml order
};

// Adds each listed tensor (name, ggml shape), typed by `type_of` and filled by `values_of`,
// through the writer's faults. The seed goes up by one per listed tensor, left-out ones
// included, so that a fault leaves the other tensors' values as they were. A tensor the
// faults reshape or retype is recorded as listed.
void add_listed_tensors(GgufWriter& w, const std::vector<std::pair<std::string, Shape>>& list, uint32_t seed,
                        bool keep_weights,
                        const std::function<ggml_type(const std::string& name, const Shape& ne)>& type_of,
                        const std::function<std::vector<float>(const std::string& name, const Shape& ne,
                                                               uint32_t seed)>& values_of,
                        WrittenTensors& out);

}  // namespace kavri_fixture
