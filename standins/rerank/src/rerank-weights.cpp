#include "rerank-weights.h"

#include <cstdio>
#include <memory>

#include "tensor-shape.h"

namespace oskel_rerank {

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Whether the device runs the op the layer builds on a weight of this type, asked on a
// description so that an unsupported type is refused here rather than asserted on later.
bool device_supports(ggml_backend_dev_t device, const ggml_tensor* weight, WeightSpec::Use use) {
    ggml_context_ptr c(ggml_init({ggml_tensor_overhead() * 4, nullptr, true}));
    if (!c) {
        return false;
    }
    ggml_tensor* w = ggml_new_tensor(c.get(), weight->type, GGML_MAX_DIMS, weight->ne);
    ggml_tensor* op;
    if (use == WeightSpec::Use::kTable) {
        op = ggml_get_rows(c.get(), w, ggml_new_tensor_1d(c.get(), GGML_TYPE_I32, 1));
    } else {
        op = ggml_mul_mat(c.get(), w, ggml_new_tensor_1d(c.get(), GGML_TYPE_F32, weight->ne[0]));
    }
    return ggml_backend_dev_supports_op(device, op);
}

}  // namespace

std::string check_tensor_ranges(const gguf_context* file, uint64_t file_size) {
    const uint64_t data_offset = gguf_get_data_offset(file);
    if (data_offset > file_size) {
        return "the data section starts past the end of the file";
    }
    const uint64_t data_size = file_size - data_offset;
    for (int64_t i = 0; i < gguf_get_n_tensors(file); i++) {
        const uint64_t offset = gguf_get_tensor_offset(file, i);
        const uint64_t size = gguf_get_tensor_size(file, i);
        if (offset > data_size || size > data_size - offset) {
            return std::string("tensor ") + gguf_get_tensor_name(file, i) + " (" + std::to_string(size) + " bytes at " +
                   std::to_string(offset) + ") lies beyond the " + std::to_string(data_size) +
                   " bytes of data in the file";
        }
    }
    return "";
}

std::string check_weight(const WeightSpec& spec, const ggml_tensor* tensor, ggml_backend_dev_t device) {
    if (tensor == nullptr) {
        return "tensor " + spec.name + " is missing";
    }
    if (!tensor_has_shape(tensor, spec.ne)) {
        return "tensor " + spec.name + " has shape " + shape_text(tensor->ne, ggml_n_dims(tensor)) + ", expected " +
               shape_text(spec.ne.data(), static_cast<int>(spec.ne.size()));
    }
    const ggml_type type = tensor->type;
    if (spec.use == WeightSpec::Use::kVector) {
        if (type != GGML_TYPE_F32) {
            return "tensor " + spec.name + " has type " + ggml_type_name(type) + ", expected f32";
        }
        return "";
    }
    const bool allowed =
        type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type);
    if (!allowed || !device_supports(device, tensor, spec.use)) {
        return "tensor " + spec.name + " has type " + ggml_type_name(type) + ", which " +
               ggml_backend_dev_name(device) + " cannot use for this layer";
    }
    return "";
}

std::string load_weights(const std::string& path, const gguf_context* file, ggml_context* meta,
                         std::vector<WeightSpec>& specs, ggml_backend_t backend, LoadedWeights& out) {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    out.ctx.reset(ggml_init({ggml_tensor_overhead() * (specs.size() + 1), nullptr, true}));
    if (!out.ctx) {
        return "cannot create the weight context";
    }
    std::vector<std::pair<ggml_tensor*, int64_t>> reads;  // destination, file tensor index
    for (WeightSpec& spec : specs) {
        const ggml_tensor* source = ggml_get_tensor(meta, spec.name.c_str());
        std::string err = check_weight(spec, source, device);
        if (!err.empty()) {
            return err;
        }
        ggml_tensor* t = ggml_dup_tensor(out.ctx.get(), source);
        ggml_set_name(t, spec.name.c_str());
        *spec.slot = t;
        reads.emplace_back(t, gguf_find_tensor(file, spec.name.c_str()));
    }

    out.buffer.reset(ggml_backend_alloc_ctx_tensors(out.ctx.get(), backend));
    if (!out.buffer) {
        return "cannot allocate the weights on " + std::string(ggml_backend_name(backend));
    }
    ggml_backend_buffer_set_usage(out.buffer.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

    std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        return "cannot open the file to read the weights";
    }
    const bool host = ggml_backend_buffer_is_host(out.buffer.get());
    std::vector<uint8_t> staging;
    const uint64_t data_offset = gguf_get_data_offset(file);
    for (const auto& read : reads) {
        ggml_tensor* t = read.first;
        const size_t n = ggml_nbytes(t);
        const uint64_t at = data_offset + gguf_get_tensor_offset(file, read.second);
        if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0) {
            return "cannot seek to tensor " + std::string(ggml_get_name(t));
        }
        void* dst = t->data;
        if (!host) {
            staging.resize(n);
            dst = staging.data();
        }
        // The file may have shrunk since its size was checked.
        if (std::fread(dst, 1, n, f.get()) != n) {
            return "the file ends inside tensor " + std::string(ggml_get_name(t));
        }
        if (!host) {
            ggml_backend_tensor_set(t, staging.data(), 0, n);
        }
    }
    return "";
}

}  // namespace oskel_rerank
