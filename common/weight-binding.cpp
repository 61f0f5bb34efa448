/*
 * Binds a network's weight slots to a model file's tensors. weight_fault checks a tensor in a
 * fixed order: missing first, then shape, then type. check_weight turns that fault into a message.
 * load_weights checks every slot before allocating anything. It then builds one context of tensor
 * descriptions, allocates their backend buffer, uploads the file data and only then points each
 * slot at its tensor.
 */
#include "weight-binding.h"

#include <unordered_set>

#include "tensor-shape.h"

namespace kavri {

// An empty prefix gives the child alone, so top-level names carry no leading dot.
std::string join_name(const std::string& prefix, const std::string& child) {
    return prefix.empty() ? child : prefix + "." + child;
}

std::string join_name(const std::string& prefix, size_t index) { return join_name(prefix, std::to_string(index)); }

WeightFault weight_fault(const WeightSlot& slot, const ggml_tensor* t) {
    if (t == nullptr) {
        return WeightFault::Missing;
    }
    // The null test comes first because the shape and type tests read t.
    if (!tensor_has_shape(t, slot.ne)) {
        return WeightFault::Shape;
    }
    if (!weight_type_allowed(t->type, slot.kind)) {
        return WeightFault::Type;
    }
    return WeightFault::None;
}

std::string check_weight(const WeightSlot& slot, const ggml_tensor* t, const std::string& noun) {
    switch (weight_fault(slot, t)) {
        case WeightFault::None:
            return "";
        case WeightFault::Missing:
            return noun + " " + slot.name + " is missing";
        case WeightFault::Shape:
            // t is not null here, because a null tensor returns Missing before the shape test.
            return noun + " " + slot.name + " has shape " + shape_text(t->ne, ggml_n_dims(t)) + ", expected " +
                   shape_text(slot.ne.data(), static_cast<int>(slot.ne.size()));
        case WeightFault::Type:
            return noun + " " + slot.name + " has type " + ggml_type_name(t->type) + ", expected " +
                   weight_types_text(slot.kind);
    }
    return "";
}

std::string load_weights(const ModelFile& file, const std::vector<WeightSlot>& slots, ggml_backend_t backend,
                         WeightBuffers& out, const WeightCheck& check) {
    for (const WeightSlot& slot : slots) {
        const ggml_tensor* source = file.find(slot.name);
        // A supplied check replaces check_weight entirely; the first non-empty message ends the
        // load before any context or buffer exists.
        std::string err = check ? check(slot, source) : check_weight(slot, source);
        if (!err.empty()) {
            return err;
        }
    }
    WeightBuffers fresh;
    // The context is sized only for tensor descriptions: one overhead per slot plus one spare.
    fresh.ctx = make_unique_ggml_context(ggml_tensor_overhead() * (slots.size() + 1), nullptr, true);
    if (!fresh.ctx) {
        return "cannot create the weight context";
    }
    std::vector<ModelFile::Copy> copies;
    for (const WeightSlot& slot : slots) {
        const ggml_tensor* source = file.find(slot.name);
        // Each duplicate takes the source's type and shape plus the slot's name. copies keeps slot
        // order, which the last loop relies on to match copies[i] with slots[i].
        ggml_tensor* t = ggml_dup_tensor(fresh.ctx.get(), source);
        ggml_set_name(t, slot.name.c_str());
        copies.emplace_back(source, t);
    }
    std::string err;
    fresh.buffer = alloc_weight_buffer(fresh.ctx.get(), backend, err);
    if (err.empty()) {
        err = file.upload(copies);
    }
    // An allocation error skips the upload, and either error returns before any slot or out is
    // touched.
    if (!err.empty()) {
        return err;
    }
    for (size_t i = 0; i < slots.size(); i++) {
        *slots[i].slot = copies[i].second;
    }
    // out is replaced only after every step has succeeded, so a failed load keeps the previous
    // buffers in place.
    out = std::move(fresh);
    return "";
}

// Slot names go into a hash set, so each file tensor is looked up in constant average time.
std::vector<std::string> unknown_tensors(const ModelFile& file, const std::vector<WeightSlot>& slots) {
    std::unordered_set<std::string> known;
    for (const WeightSlot& slot : slots) {
        known.insert(slot.name);
    }
    std::vector<std::string> unknown;
    for (const ggml_tensor* t : file.tensors()) {
        if (known.count(ggml_get_name(t)) == 0) {
            unknown.emplace_back(ggml_get_name(t));
        }
    }
    return unknown;
}

}  // namespace kavri
