// Weight slots of a network and their binding to a model file: each slot names its GGUF
// tensor, the shape the forward needs and how the weight is used; the binder checks every
// slot, places the weights in one backend buffer and streams them from the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model-file.h"

namespace kavri {

// Dotted GGUF names come from here only: "encoder.layer" + "3" -> "encoder.layer.3".
std::string join_name(const std::string& prefix, const std::string& child);
std::string join_name(const std::string& prefix, size_t index);

struct WeightSlot {
    std::string name;
    ggml_tensor** slot;
    std::vector<int64_t> ne;  // ggml order; missing trailing extents count as 1
    WeightKind kind;
};
using WeightSlots = std::vector<WeightSlot>;

// The slots of a composite's children, each under join_name(prefix, name); a list of layers
// puts element i under name.i: add_children(slots, prefix, "attn", attn, "blocks", blocks).
template <typename Layer>
void add_child(WeightSlots& slots, const std::string& path, Layer& layer) {
    layer.add_slots(slots, path);
}
template <typename Layer>
void add_child(WeightSlots& slots, const std::string& path, std::vector<Layer>& layers) {
    for (size_t i = 0; i < layers.size(); i++) {
        layers[i].add_slots(slots, join_name(path, i));
    }
}
inline void add_children(WeightSlots& /*slots*/, const std::string& /*prefix*/) {}
template <typename Layer, typename... Rest>
void add_children(WeightSlots& slots, const std::string& prefix, const char* name, Layer& layer, Rest&... rest) {
    add_child(slots, join_name(prefix, name), layer);
    add_children(slots, prefix, rest...);
}

// What keeps file tensor `t` (null when absent) from filling the slot.
enum class WeightFault { None, Missing, Shape, Type };
WeightFault weight_fault(const WeightSlot& slot, const ggml_tensor* t);

// Empty when `t` can fill the slot, else "NOUN NAME is missing", "NOUN NAME has shape [..],
// expected [..]" or "NOUN NAME has type T, expected ...".
std::string check_weight(const WeightSlot& slot, const ggml_tensor* t, const std::string& noun = "tensor");

// The weights of one network on one backend.
struct WeightBuffers {
    unique_ggml_context_t ctx;  // tensor descriptions
    unique_ggml_buffer_t buffer;
};

// A library's own check of a slot against its file tensor (null when absent); empty when it fits.
using WeightCheck = std::function<std::string(const WeightSlot&, const ggml_tensor*)>;

// Checks every slot (with `check`, check_weight when empty) before anything is allocated,
// then allocates the weights on `backend`, streams them from `file` and points the slots at
// them. On failure returns the message and leaves the slots and `out` as they were.
std::string load_weights(const ModelFile& file, const std::vector<WeightSlot>& slots, ggml_backend_t backend,
                         WeightBuffers& out, const WeightCheck& check = {});

// Names of the file's tensors that no slot takes, in file order.
std::vector<std::string> unknown_tensors(const ModelFile& file, const std::vector<WeightSlot>& slots);

}  // namespace kavri
