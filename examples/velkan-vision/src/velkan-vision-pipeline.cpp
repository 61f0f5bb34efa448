/*
 * Loads a vision model from a model file into backend weight buffers, then runs one forward pass
 * per `run` call. `load_model` goes through these steps in order: open the file, read and validate
 * the config, and build the model. It then makes one weight context per backend and reads the
 * position table into a CPU array. After that it binds every other tensor to the primary backend,
 * allocates the buffers and uploads the data. If any step fails, no model is kept. `run` needs a
 * loaded model and returns an empty result otherwise; it checks the inputs, computes position
 * tables on the CPU, builds and schedules the graph, and reads the main output plus one output per
 * deepstack merger.
 */
#include <cstring>
#include <iostream>
#include <map>
#include <unordered_set>

#include "backends.h"
#include "compute-wait.h"
#include "graph-io.h"
#include "model-file.h"
#include "velkan-vision.h"
#include "vision-gguf.h"

namespace velkan_vision {

namespace {

using TensorTable = std::unordered_map<std::string, ggml_tensor*>;

// The per-input buffers are owned through each tensor's buffer member.
struct InputBuffers {
    // Input tensors whose backend buffers this object frees when it leaves scope.
    std::vector<ggml_tensor*> tensors;
    // Runs on every return path of `run`, early failures included; on success the outputs have
    // already been copied out by then.
    ~InputBuffers() {
        for (ggml_tensor* t : tensors) {
            if (t->buffer != nullptr) {
                ggml_backend_buffer_free(t->buffer);
            }
        }
    }
};

// Every tensor of the file except the position table, by name.
TensorTable file_tensor_table(const kavri::ModelFile& file) {
    // Built once and shared by `bind_weights` and `upload_weights`, so both walk the same names.
    TensorTable table;
    for (ggml_tensor* tensor : file.tensors()) {
        const std::string name = ggml_get_name(tensor);
        // The position table is left out here because `load_position_table` reads it into a CPU
        // array instead of a backend tensor.
        if (name != "pos_embed.weight") {
            table[name] = tensor;
        }
    }
    return table;
}

// The learned position table stays on the CPU: one row per cell of the square grid.
bool load_position_table(const kavri::ModelFile& file, VelkanVisionModel& model) {
    const VisionConfig& config = model.config;
    ggml_tensor* pos_embed_tensor = file.find("pos_embed.weight");
    if (pos_embed_tensor == nullptr) {
        std::cerr << "Missing tensor pos_embed.weight" << std::endl;
        return false;
    }
    // For example, with `hidden_size` 8 and a side of 4, the tensor must have ne = [8, 16], one
    // 8-float row per grid cell.
    const int64_t side = config.num_grid_per_side;
    if (ggml_n_dims(pos_embed_tensor) > 2 || pos_embed_tensor->ne[0] != config.hidden_size ||
        pos_embed_tensor->ne[1] != side * side) {
        std::cerr << "Tensor pos_embed.weight has shape [" << pos_embed_tensor->ne[0] << ", "
                  << pos_embed_tensor->ne[1] << "], expected [" << config.hidden_size << ", " << side * side
                  << "]: one row per cell of the " << side << " x " << side << " position grid" << std::endl;
        return false;
    }
    // The shape is reversed from ne, so each xarray row holds one ggml row of `hidden_size`
    // floats.
    xt::xarray<float> pos_embed_array = xt::xarray<float>::from_shape(
        {static_cast<size_t>(pos_embed_tensor->ne[1]), static_cast<size_t>(pos_embed_tensor->ne[0])});
    // Holds only when the file stores this tensor as 32-bit floats.
    CHECK(ggml_nbytes(pos_embed_tensor) == sizeof(float) * pos_embed_array.size());
    const std::string err = file.read(pos_embed_tensor, pos_embed_array.data());
    if (!err.empty()) {
        std::cerr << "Failed to load model from " << file.path() << ": " << err << std::endl;
        return false;
    }
    model.pos_embed_array = std::move(pos_embed_array);
    // Marked here so `check_weight_set` counts the table even though it never gets a backend
    // tensor.
    model.weight_set_map["pos_embed.weight"] = true;
    return true;
}

// Gives every named slot a tensor of the file's type and shape in its backend's weight
// context; refuses a tensor whose shape or type the configuration does not allow.
bool bind_weights(const TensorTable& file_tensors, const std::map<std::string, std::string>& placement,
                  ModelContext& ctx, VelkanVisionModel& model) {
    // Indexes the model's slot descriptions by name, so `check_weight` can look up each file
    // tensor's expected shape and type.
    std::unordered_map<std::string, kavri::WeightSlot> slots;
    for (kavri::WeightSlot& slot : model.weight_slots()) {
        slots.emplace(slot.name, std::move(slot));
    }
    for (const auto& entry : file_tensors) {
        auto slot = model.weight_tensors_kv_map.find(entry.first);
        // A file tensor with no slot is reported but does not fail the load; `upload_weights`
        // skips it too.
        if (slot == model.weight_tensors_kv_map.end()) {
            std::cerr << "Unknown tensor: " << entry.first << std::endl;
            continue;
        }
        // The first mismatch fails the whole binding.
        const std::string err = kavri::check_weight(slots.at(entry.first), entry.second, "Tensor");
        if (!err.empty()) {
            std::cerr << err << std::endl;
            return false;
        }
        // The duplicate has the file tensor's type and shape but no data yet; it is written
        // through the slot pointer into the model's member. Memory comes later from
        // `allocate_weight_buffers`.
        ggml_context* weight_ctx = ctx.weight_ctxs.at(placement.at(entry.first)).get();
        *slot->second = ggml_dup_tensor(weight_ctx, entry.second);
    }
    return true;
}

// Makes one buffer per backend for all tensors in that backend's weight context. Failure is judged
// by `err`: a null buffer with no error is not stored and does not fail.
bool allocate_weight_buffers(ModelContext& ctx) {
    for (auto& entry : ctx.backends) {
        std::string err;
        unique_ggml_buffer_t buffer =
            kavri::alloc_weight_buffer(ctx.weight_ctxs.at(entry.first).get(), entry.second.get(), err);
        if (!err.empty()) {
            std::cerr << "Failed to allocate the weight buffer on " << entry.first << std::endl;
            return false;
        }
        if (buffer) {
            ctx.weight_buffers[entry.first] = std::move(buffer);
        }
    }
    return true;
}

// Streams each bound weight from the file.
bool upload_weights(const kavri::ModelFile& file, const TensorTable& file_tensors, VelkanVisionModel& model) {
    // Pairs each file tensor with its bound backend tensor; unknown names are skipped, as in
    // `bind_weights`.
    std::vector<kavri::ModelFile::Copy> copies;
    for (const auto& entry : file_tensors) {
        auto slot = model.weight_tensors_kv_map.find(entry.first);
        if (slot == model.weight_tensors_kv_map.end()) {
            continue;
        }
        ggml_tensor* dst = *slot->second;
        // The name becomes the key that marks this weight as set once the upload succeeds.
        ggml_set_name(dst, entry.first.c_str());
        copies.emplace_back(entry.second, dst);
    }
    // A single call uploads every copy; if it fails, no weight is marked as set.
    const std::string err = file.upload(copies);
    if (!err.empty()) {
        std::cerr << "Failed to load model from " << file.path() << ": " << err << std::endl;
        return false;
    }
    for (const auto& copy : copies) {
        model.weight_set_map[ggml_get_name(copy.second)] = true;
    }
    return true;
}

// Empty when pixel_values and grid_thw describe whole merge windows of the same patches.
std::string validate_inputs(const VisionConfig& config, const xt::xarray<float>& pixel_values,
                            const xt::xarray<int>& grid_thw) {
    // Example with merge size 2: rows (1, 4, 6) and (2, 2, 2) give 24 + 8 = 32 patches, so
    // `pixel_values` must be 32 × `patch_vector_size()`. A row with h = 3 is refused because 3 % 2
    // != 0.
    if (grid_thw.dimension() != 2 || grid_thw.shape()[1] != 3 || grid_thw.shape()[0] == 0) {
        return "Invalid grid_thw: expected one (t, h, w) row per image";
    }
    const int m = config.spatial_merge_size;
    int64_t patches = 0;
    for (size_t i = 0; i < grid_thw.shape()[0]; i++) {
        const int t = grid_thw(i, 0), h = grid_thw(i, 1), w = grid_thw(i, 2);
        if (t < 1 || h < m || w < m || h % m != 0 || w % m != 0) {
            return "Invalid grid_thw row (" + std::to_string(t) + ", " + std::to_string(h) + ", " +
                   std::to_string(w) + "): t must be at least 1 and h, w positive multiples of " + std::to_string(m);
        }
        patches += static_cast<int64_t>(t) * h * w;
    }
    if (pixel_values.dimension() != 2) {
        return "Invalid pixel_values: expected a 2-D array, got " + std::to_string(pixel_values.dimension()) +
               " dimensions";
    }
    if (static_cast<int64_t>(pixel_values.shape()[0]) != patches) {
        return "Invalid pixel_values: " + std::to_string(pixel_values.shape()[0]) + " rows, but grid_thw holds " +
               std::to_string(patches) + " patches";
    }
    if (static_cast<int64_t>(pixel_values.shape()[1]) != config.patch_vector_size()) {
        return "Invalid pixel_values: " + std::to_string(pixel_values.shape()[1]) + " columns, expected " +
               std::to_string(config.patch_vector_size());
    }
    return "";
}

}  // namespace

// The caller owns the returned object.
Pipeline* create_pipeline() { return new PipelineImpl(); }

const char* print_system_info() { return ::print_system_info(); }

// The model is released before the context because it points into it.
void PipelineImpl::free() {
    model.reset();
    ctx.reset();
}

bool PipelineImpl::load_model(const std::string& model_path) {
    // The old model points into the old context: release it first.
    model.reset();
    ctx.reset();
    // Each load starts from a fresh context, so tensors from an earlier load cannot remain.
    ctx = std::make_unique<ModelContext>();

    kavri::ModelFile file;
    const std::string open_err = file.open(model_path);
    if (!open_err.empty()) {
        std::cerr << "Failed to load model from " << model_path << ": " << open_err << std::endl;
        return false;
    }

    VisionConfig config;
    // The config is validated only if it was read; `err` holds the first failure.
    std::string err = read_vision_config(file.gguf(), config);
    if (err.empty()) {
        err = validate_vision_config(config);
    }
    if (!err.empty()) {
        std::cerr << err << std::endl;
        return false;
    }

    // Kept only when every step succeeds: a refused file or a failed check leaves no model.
    struct DropUnlessKept {
        // The pipeline's model pointer, reset when the guard is destroyed unless `keep` was set.
        std::unique_ptr<VelkanVisionModel>& model;
        bool keep = false;
        ~DropUnlessKept() {
            if (!keep) {
                model.reset();
            }
        }
    } guard{model};
    // The model gets the context pointer, so it must not outlive `ctx`.
    model = std::make_unique<VelkanVisionModel>(ctx.get(), config);

    // Each backend's context is sized for the metadata of all file tensors plus 10 spare; for
    // example, 300 tensors give room for 310.
    const int64_t n_tensors = file.n_tensors();
    for (const std::string& name : ctx->backend_names) {
        ctx->weight_ctxs[name] =
            make_unique_ggml_context(ggml_tensor_overhead() * static_cast<size_t>(n_tensors + 10), nullptr, true);
    }
    const TensorTable file_tensors = file_tensor_table(file);
    // Fills `weight_tensors_kv_map`, which `bind_weights` and `upload_weights` use to find each
    // slot by name.
    model->create_weight_tensors_map(ctx.get());

    if (!load_position_table(file, *model)) {
        return false;
    }
    // Everything goes to the primary backend.
    std::map<std::string, std::string> placement;
    for (const auto& entry : file_tensors) {
        placement[entry.first] = ctx->backend_names.front();
    }
    // Order matters: binding creates the tensors, allocation gives them memory, and upload fills
    // them. The chain stops at the first failure, and the guard then drops the model.
    if (!bind_weights(file_tensors, placement, *ctx, *model) || !allocate_weight_buffers(*ctx) ||
        !upload_weights(file, file_tensors, *model)) {
        return false;
    }

    // Also counts the position table marked in `load_position_table`.
    CHECK(model->check_weight_set()) << "Failed to load all weight tensors";
    guard.keep = true;
    return true;
}

InferenceResult PipelineImpl::run(const xt::xarray<float>& pixel_values, const xt::xarray<int>& grid_thw) {
    if (!model || !ctx) {
        std::cerr << "Model not loaded" << std::endl;
        // An empty `InferenceResult` signals every failure in `run`.
        return {};
    }
    const std::string err = validate_inputs(model->config, pixel_values, grid_thw);
    if (!err.empty()) {
        std::cerr << err << std::endl;
        return {};
    }

    // A new graph is built on each call, because the input shapes depend on `grid_thw`.
    ctx->gf = ctx->graph_init();
    if (ctx->gf == nullptr) {
        std::cerr << "Failed to initialize graph" << std::endl;
        return {};
    }

    // Both tables are computed on the CPU and come in as graph inputs.
    const xt::xarray<float> pos_embeds = model->fast_pos_embed_interpolate(grid_thw);
    const auto cos_sin = model->rot_pos_emb(grid_thw);
    const xt::xarray<float>& cos = cos_sin.first;
    const xt::xarray<float>& sin = cos_sin.second;

    ggml_context* c = ctx->ctx_compute.get();
    using kavri::ggml_ne;
    // These tensor names are the keys later used by `ggml_graph_get_tensor` and `set_input`.
    ggml_tensor* pixel_in = kavri::new_input(c, GGML_TYPE_F32, ggml_ne(pixel_values.shape()), "pixel_values");
    ggml_tensor* cos_in = kavri::new_input(c, GGML_TYPE_F32, ggml_ne(cos.shape()), "cos_emb");
    ggml_tensor* sin_in = kavri::new_input(c, GGML_TYPE_F32, ggml_ne(sin.shape()), "sin_emb");
    ggml_tensor* pos_in = kavri::new_input(c, GGML_TYPE_F32, ggml_ne(pos_embeds.shape()), "pos_embeds");

    // Ordered from the backend names, with the primary backend first, which is where the inputs
    // are allocated below.
    const std::vector<ggml_backend_t> backend_list = kavri::ordered(ctx->backend_names, ctx->backends);
    unique_ggml_sched_t sched = kavri::make_scheduler(backend_list, 8192);
    if (!sched) {
        std::cerr << "Failed to create the backend scheduler" << std::endl;
        return {};
    }

    // Inputs get buffers of their own on the primary backend, so the scheduler leaves them there.
    InputBuffers input_buffers;
    for (ggml_tensor* t : {pixel_in, cos_in, sin_in, pos_in}) {
        kavri_allocate_tensor_memory(backend_list.front(), t);
        if (t->buffer == nullptr) {
            // Buffers already pushed into `input_buffers` are freed on this return.
            return {};
        }
        input_buffers.tensors.push_back(t);
    }

    ggml_tensor* output = model->forward(ctx.get(), pixel_in, cos_in, sin_in, pos_in);
    if (output == nullptr) {
        std::cerr << "Failed to get output tensor" << std::endl;
        return {};
    }
    // Marking it as output keeps its data readable after the scheduler computes.
    ggml_set_name(output, "output");
    ggml_set_output(output);
    ggml_build_forward_expand(ctx->gf, output);

    // Sizes the compute buffers for this graph; the error reports the patch count, since that
    // drives the size.
    if (!ggml_backend_sched_reserve(sched.get(), ctx->gf)) {
        std::cerr << "Failed to reserve compute buffers for " << pixel_values.shape()[0] << " patches" << std::endl;
        return {};
    }

    const char* input_names[] = {"pixel_values", "cos_emb", "sin_emb", "pos_embeds"};
    const xt::xarray<float>* input_data[] = {&pixel_values, &cos, &sin, &pos_embeds};
    // All four names are checked before any data is written, so a missing input leaves nothing
    // half-set.
    for (int i = 0; i < 4; i++) {
        if (ggml_graph_get_tensor(ctx->gf, input_names[i]) == nullptr) {
            std::cerr << "Failed to get input tensors" << std::endl;
            return {};
        }
    }
    for (int i = 0; i < 4; i++) {
        // Copies each CPU array into the input tensor of the same name.
        kavri::set_input(ctx->gf, input_names[i], input_data[i]->data(), input_data[i]->size());
    }

    // The scheduler is reset before computing the graph that was reserved above.
    ggml_backend_sched_reset(sched.get());
    const kavri::BarrierWait barrier_wait;
    const ggml_status status = ggml_backend_sched_graph_compute(sched.get(), ctx->gf);
    if (status != GGML_STATUS_SUCCESS) {
        std::cerr << "Failed to compute the vision graph: " << ggml_status_to_string(status) << std::endl;
        return {};
    }

    InferenceResult result;
    // Outputs are looked up by name as `deepstack_0` up to one less than the merger count; a
    // single missing one fails the whole result.
    const size_t n_deepstack = model->deepstack_merger_list.size();
    for (size_t k = 0; k < n_deepstack; k++) {
        ggml_tensor* t = ggml_graph_get_tensor(ctx->gf, ("deepstack_" + std::to_string(k)).c_str());
        if (t == nullptr) {
            std::cerr << "Failed to get output tensor deepstack_" << k << std::endl;
            return {};
        }
        result.deepstack_image_embeds.push_back(kavri::read_output(t));
    }
    // Read last; the input buffers are still alive until the function returns.
    result.image_embeds = kavri::read_output(output);
    return result;
}

}  // namespace velkan_vision
