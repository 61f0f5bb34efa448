/*
 * Holds the runtime pieces both OCR pipelines share: a ggml log sink, helpers for failed results
 * and shape text, a printer that summarizes a result, weight binding from a model file and the
 * evaluation of one graph. Binding works in three passes. First each file tensor that has a named
 * slot is duplicated into the weight context and stored through the slot. Then the backend weight
 * buffer is allocated, and finally everything is uploaded at once and each uploaded name is
 * marked. compute_graph reuses the context's allocator, builds a fresh graph from the caller's
 * builder, allocates it, writes the inputs and epsilon, computes, reads back the tensor named
 * "output" and adds each phase's time to the context's GraphTimes.
 */
#include "ocr-runtime.h"

#include "compute-wait.h"
#include "graph-io.h"

#include <algorithm>
#include <chrono>
#include <iomanip>


namespace pellan_ocr {

namespace {
// Written into the eps graph tensor on every run, so every batch norm in the graph reads this
// single value.
constexpr float kBatchNormEps = 1e-5f;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
}

void print_ggml_log(ggml_log_level level, const char* text, void* /*user_data*/) {
    // Only levels whose enum value lies from DEBUG through ERROR are printed; any other value is
    // dropped silently.
    if (level < GGML_LOG_LEVEL_DEBUG || level > GGML_LOG_LEVEL_ERROR) {
        return;
    }
    // A null text prints as an empty line; trailing newlines and carriage returns are stripped
    // because std::endl adds one.
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    // Every accepted level, errors included, goes to stdout.
    std::cout << s << std::endl;
}

void setup_ggml_logging() { ggml_log_set(print_ggml_log, nullptr); }

// The default InferenceResult is zero-dimensional, so valid() is false for what this returns.
InferenceResult failed_run(const std::string& why) {
    std::cerr << why << std::endl;
    InferenceResult r;
    r.error = why;
    return r;
}

// Example: a shape of (2, 3) gives "{2, 3}"; a zero-dimensional array gives "{}".
std::string shape_text(const xt::xarray<float>& a) {
    std::string s = "{";
    for (size_t i = 0; i < a.dimension(); i++) {
        s += (i ? ", " : "") + std::to_string(a.shape()[i]);
    }
    return s + "}";
}

void print_inference_result(const InferenceResult& r) {
    const auto& a = r.output;
    std::cout << std::fixed << std::setprecision(8);
    std::cout << "Result shape: [";
    for (size_t i = 0; i < a.dimension(); i++) {
        std::cout << (i ? ", " : "") << a.shape()[i];
    }
    std::cout << "]" << std::endl;
    // With an empty array min, max and mean print as 0 instead of dereferencing end().
    float mn = 0.0f, mx = 0.0f;
    double sum = 0.0;
    if (a.size() > 0) {
        mn = *std::min_element(a.begin(), a.end());
        mx = *std::max_element(a.begin(), a.end());
        for (float v : a) sum += v;
    }
    std::cout << "Result min: " << mn << std::endl;
    std::cout << "Result max: " << mx << std::endl;
    std::cout << "Result mean: " << (a.size() ? static_cast<float>(sum / a.size()) : 0.0f) << std::endl;
    std::cout << "Result first 10 values: ";
    // No newline follows the values, so the caller's next output continues on the same line.
    for (size_t i = 0; i < std::min<size_t>(10, a.size()); i++) {
        std::cout << a.data()[i] << " ";
    }
}

bool check_all_weights_set(const WeightMap& map, const WeightSetMap& set_map) {
    // Stops at the first missing or false name; entries of set_map that map lacks are never looked
    // at.
    for (const auto& entry : map) {
        auto it = set_map.find(entry.first);
        if (it == set_map.end() || !it->second) {
            std::cerr << "Weight tensor " << entry.first << " not set" << std::endl;
            return false;
        }
    }
    return true;
}

bool bind_weights(ModelContext* model_ctx, const kavri::ModelFile& file, WeightMap& map, WeightSetMap& set_map) {
    for (ggml_tensor* t : file.tensors()) {
        const std::string name = ggml_get_name(t);
        auto slot = map.find(name);
        if (slot == map.end()) {
            std::cerr << "Unknown tensor in model file: " << name << std::endl;
            // A file tensor with no slot is reported and skipped; it is not an error.
            continue;
        }
        // The duplicate copies the file tensor's type and shape, and its storage comes from the
        // buffer allocated after this loop.
        ggml_tensor* w = ggml_dup_tensor(model_ctx->ctx_weights.get(), t);
        ggml_set_name(w, name.c_str());
        *slot->second = w;
    }
    std::string err;
    // Has to follow the loop, so that every duplicated tensor is already in ctx_weights when the
    // buffer is sized.
    model_ctx->buf_weights = kavri::alloc_weight_buffer(model_ctx->ctx_weights.get(), model_ctx->backend.get(), err);
    if (!model_ctx->buf_weights) {  // also when no file tensor has a slot
        std::cerr << "Failed to allocate backend memory for model tensors" << std::endl;
        return false;
    }
    std::vector<kavri::ModelFile::Copy> copies;
    std::vector<std::string> names;
    // A slot with no file tensor is reported but does not fail here; it is never marked, so the
    // set check after binding rejects it.
    for (const auto& [name, slot] : map) {
        ggml_tensor* source = file.find(name);
        if (source == nullptr) {
            std::cerr << "Unknown tensor created in model: " << name << std::endl;
            continue;
        }
        copies.emplace_back(source, *slot);
        names.push_back(name);
    }
    // Everything is uploaded in one call; if it fails, no name is marked.
    err = file.upload(copies);
    if (!err.empty()) {
        std::cerr << "Failed to load model from " << file.path() << ": " << err << std::endl;
        return false;
    }
    for (const std::string& name : names) {
        set_map[name] = true;
    }
    return true;
}

InferenceResult compute_graph(ModelContext* model_ctx, const std::vector<const xt::xarray<float>*>& inputs,
                              const GraphBuilder& build) {
    // The allocator keeps its compute buffer from run to run and grows it only when a graph
    // needs more: a fresh buffer each run page-faults in every page again.
    if (!model_ctx->allocr) {
        model_ctx->allocr.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(model_ctx->backend.get())));
    }
    auto t0 = Clock::now();
    GraphTimes& times = model_ctx->times;
    // Counted before anything can fail, so runs includes failed runs.
    times.runs++;
    model_ctx->reset_compute();
    ggml_context* c = model_ctx->ctx_compute.get();

    std::vector<ggml_tensor*> xs;
    for (size_t i = 0; i < inputs.size(); i++) {
        // Example: three inputs are named "input", "input_1" and "input_2".
        const std::string name = i == 0 ? "input" : "input_" + std::to_string(i);
        xs.push_back(kavri::new_input(c, GGML_TYPE_F32, kavri::ggml_ne(inputs[i]->shape()), name.c_str()));
    }
    ggml_tensor* eps = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);

    ggml_tensor* out = build(xs, eps);
    // A view or permuted result is first copied to a contiguous tensor, so the name "output" goes
    // on that copy.
    if (!ggml_is_contiguous(out)) {
        out = ggml_cont(c, out);
    }
    ggml_set_name(out, "output");
    ggml_set_output(out);
    ggml_build_forward_expand(model_ctx->gf, out);
    times.build_ms += ms_since(t0);

    t0 = Clock::now();
    if (!ggml_gallocr_alloc_graph(model_ctx->allocr.get(), model_ctx->gf)) {
        // A failed reservation may leave the allocator half planned: the next run starts anew.
        model_ctx->allocr.reset();
        return failed_run("Failed to allocate the compute buffer");
    }

    for (size_t i = 0; i < xs.size(); i++) {
        // An input the graph never reads gets no buffer from the allocator, so it is skipped
        // instead of written.
        if (xs[i]->buffer != nullptr) {
            kavri::set_input(xs[i], inputs[i]->data(), inputs[i]->size());
        }
    }
    if (eps->buffer != nullptr) {
        ggml_backend_tensor_set(eps, &kBatchNormEps, 0, sizeof(float));
    }

    times.alloc_ms += ms_since(t0);

    t0 = Clock::now();
    const kavri::BarrierWait barrier_wait;
    const ggml_status status = ggml_backend_graph_compute(model_ctx->backend.get(), model_ctx->gf);
    times.compute_ms += ms_since(t0);
    if (status != GGML_STATUS_SUCCESS) {
        return failed_run("Backend computation failed");
    }
    // Looked up by name in the graph rather than taken from out, and a missing tensor fails the
    // run.
    ggml_tensor* result = ggml_graph_get_tensor(model_ctx->gf, "output");
    if (result == nullptr) {
        return failed_run("Failed to get output tensor");
    }
    return InferenceResult(kavri::read_output(result));
}

}  // namespace pellan_ocr
