// What the detector and recognizer pipelines share: results, the ggml log printer, weight
// binding from a GGUF file and the evaluation of one graph.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>
#include <xtensor/xarray.hpp>

#include "model-file.h"
#include "ocr-fold.h"
#include "ocr-layers.h"

namespace pellan_ocr {

struct InferenceResult {
    xt::xarray<float> output;
    std::string error;  // why a failed run failed

    // The empty result of a failed run: zero-dimensional, holding 0.
    InferenceResult() : output(0.0f) {}
    explicit InferenceResult(xt::xarray<float> output) : output(std::move(output)) {}

    bool valid() const { return output.dimension() != 0; }
};

// A failed run's result carrying `why`, which is also written to std::cerr.
InferenceResult failed_run(const std::string& why);
// An array's shape as "{a, b, ...}", for messages.
std::string shape_text(const xt::xarray<float>& a);

void print_ggml_log(ggml_log_level level, const char* text, void* user_data);
void setup_ggml_logging();

void print_inference_result(const InferenceResult& r);

using WeightSetMap = std::unordered_map<std::string, bool>;

// Reports the first name of `map` not marked in `set_map` and returns false.
bool check_all_weights_set(const WeightMap& map, const WeightSetMap& set_map);

// Duplicates the file tensors into the context's weight context, binds them to the slots
// of `map`, streams them from the file into the backend and marks them in `set_map`.
bool bind_weights(ModelContext* model_ctx, const kavri::ModelFile& file, WeightMap& map, WeightSetMap& set_map);

// Loads a network's weights: a new context (the old model is released first, since it
// points into the old context), the network with its default configuration, the bound
// weights and their checks, then the inference form (ocr-fold.h). On failure `model` is left empty.
template <typename Net>
bool load_network(const std::string& path, std::unique_ptr<ModelContext>& model_ctx, std::unique_ptr<Net>& model) {
    model.reset();
    model_ctx.reset();
    model_ctx = std::make_unique<ModelContext>();
    kavri::ModelFile file;
    const std::string err = file.open(path);
    if (!err.empty()) {
        std::cerr << "Failed to load model from " << path << ": " << err << std::endl;
        return false;
    }
    const int64_t n = file.n_tensors();
    model_ctx->ctx_weights = make_unique_ggml_context(ggml_tensor_overhead() * (n + 10), nullptr, true);
    model = std::make_unique<Net>(model_ctx.get(), typename Net::Config());
    model->create_weight_tensors_map(model_ctx.get());
    if (!bind_weights(model_ctx.get(), file, model->weight_tensors_kv_map, model->weight_set_map) ||
        !model->check_weight_set() || !check_bound_weights(model->weight_slots()) ||
        !fold_weights(model_ctx.get(), *model)) {
        model.reset();
        return false;
    }
    return true;
}

// Builds the graph `build` returns over fresh graph metadata, feeds one input tensor per
// array (array shape {.., b, a} becomes ne (a, b, ..)), writes the batch-norm epsilon and
// evaluates. The first input is named "input". The arrays are read in place: a page-sized
// copy would cost fresh memory every run. The result has shape {ne3, ne2, ne1, ne0}; a
// backend failure gives the empty result.
using GraphBuilder = std::function<ggml_tensor*(const std::vector<ggml_tensor*>& inputs, ggml_tensor* eps)>;
InferenceResult compute_graph(ModelContext* model_ctx, const std::vector<const xt::xarray<float>*>& inputs,
                              const GraphBuilder& build);

}  // namespace pellan_ocr
