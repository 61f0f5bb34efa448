#include "rerank-weights.h"

namespace oskel_rerank {

namespace {

// Whether the device runs the op the layer builds on a weight of this type, asked on a
// description so that an unsupported type is refused here rather than asserted on later.
bool device_supports(ggml_backend_dev_t device, const ggml_tensor* weight, kavri::WeightKind kind) {
    ggml_context_ptr c(ggml_init({ggml_tensor_overhead() * 4, nullptr, true}));
    if (!c) {
        return false;
    }
    ggml_tensor* w = ggml_new_tensor(c.get(), weight->type, GGML_MAX_DIMS, weight->ne);
    ggml_tensor* op;
    if (kind == kavri::WeightKind::Table) {
        op = ggml_get_rows(c.get(), w, ggml_new_tensor_1d(c.get(), GGML_TYPE_I32, 1));
    } else {
        op = ggml_mul_mat(c.get(), w, ggml_new_tensor_1d(c.get(), GGML_TYPE_F32, weight->ne[0]));
    }
    return ggml_backend_dev_supports_op(device, op);
}

}  // namespace

std::string check_weight(const kavri::WeightSlot& slot, const ggml_tensor* tensor, ggml_backend_dev_t device) {
    const kavri::WeightFault fault = kavri::weight_fault(slot, tensor);
    const bool gathered_or_multiplied = slot.kind != kavri::WeightKind::Vector;
    const bool unusable = fault == kavri::WeightFault::Type ||
                          (fault == kavri::WeightFault::None && !device_supports(device, tensor, slot.kind));
    if (gathered_or_multiplied && unusable) {
        return "tensor " + slot.name + " has type " + ggml_type_name(tensor->type) + ", which " +
               ggml_backend_dev_name(device) + " cannot use for this layer";
    }
    return kavri::check_weight(slot, tensor);
}

}  // namespace oskel_rerank
