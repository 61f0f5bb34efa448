#include "rerank-weights.h"


#include "tensor-shape.h"

namespace oskel_rerank {

namespace {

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
        if (!kavri::weight_type_allowed(type, kavri::WeightKind::Vector)) {
            return "tensor " + spec.name + " has type " + ggml_type_name(type) + ", expected " +
                   kavri::weight_types_text(kavri::WeightKind::Vector);
        }
        return "";
    }
    if (!kavri::weight_type_allowed(type, kavri::WeightKind::Matrix) || !device_supports(device, tensor, spec.use)) {
        return "tensor " + spec.name + " has type " + ggml_type_name(type) + ", which " +
               ggml_backend_dev_name(device) + " cannot use for this layer";
    }
    return "";
}

std::string load_weights(const kavri::ModelFile& file, std::vector<WeightSpec>& specs, ggml_backend_t backend,
                         LoadedWeights& out) {
    ggml_backend_dev_t device = ggml_backend_get_device(backend);
    std::vector<kavri::WeightSlot> slots;
    for (const WeightSpec& spec : specs) {
        const kavri::WeightKind kind =
            spec.use == WeightSpec::Use::kVector ? kavri::WeightKind::Vector : kavri::WeightKind::Matrix;
        slots.push_back({spec.name, spec.slot, spec.ne, kind});
    }
    return kavri::load_weights(file, slots, backend, out, [&](const kavri::WeightSlot& slot, const ggml_tensor* t) {
        return check_weight(specs[static_cast<size_t>(&slot - slots.data())], t, device);
    });
}

}  // namespace oskel_rerank
