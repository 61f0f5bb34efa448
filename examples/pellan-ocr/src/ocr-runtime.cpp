#include "ocr-runtime.h"

#include <algorithm>
#include <iomanip>

#include "gguf.h"

namespace pellan_ocr {

namespace {
constexpr float kBatchNormEps = 1e-5f;
}

void print_ggml_log(ggml_log_level level, const char* text, void* /*user_data*/) {
    if (level < GGML_LOG_LEVEL_DEBUG || level > GGML_LOG_LEVEL_ERROR) {
        return;
    }
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    std::cout << s << std::endl;
}

void setup_ggml_logging() { ggml_log_set(print_ggml_log, nullptr); }

void print_inference_result(const InferenceResult& r) {
    const auto& a = r.output;
    std::cout << std::fixed << std::setprecision(8);
    std::cout << "Result shape: [";
    for (size_t i = 0; i < a.dimension(); i++) {
        std::cout << (i ? ", " : "") << a.shape()[i];
    }
    std::cout << "]" << std::endl;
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
    for (size_t i = 0; i < std::min<size_t>(10, a.size()); i++) {
        std::cout << a.data()[i] << " ";
    }
}

bool check_all_weights_set(const WeightMap& map, const WeightSetMap& set_map) {
    for (const auto& entry : map) {
        auto it = set_map.find(entry.first);
        if (it == set_map.end() || !it->second) {
            std::cerr << "Weight tensor " << entry.first << " not set" << std::endl;
            return false;
        }
    }
    return true;
}

void GgufFile::gguf_deleter::operator()(gguf_context* g) const { gguf_free(g); }

bool GgufFile::open(const std::string& path) {
    ggml_context* ctx = nullptr;
    gguf_init_params params = {false, &ctx};
    gguf.reset(gguf_init_from_file(path.c_str(), params));
    data.reset(ctx);
    if (!gguf) {
        std::cerr << "Failed to load model from " << path << std::endl;
        return false;
    }
    const int64_t n = gguf_get_n_tensors(gguf.get());
    for (int64_t i = 0; i < n; i++) {
        const char* name = gguf_get_tensor_name(gguf.get(), i);
        ggml_tensor* t = ggml_get_tensor(data.get(), name);
        if (t == nullptr) {
            std::cerr << "Failed to find tensor " << name << std::endl;
            continue;
        }
        tensors[name] = t;
    }
    return true;
}

bool bind_weights(ModelContext* model_ctx, const GgufFile& file, WeightMap& map, WeightSetMap& set_map) {
    for (const auto& [name, t] : file.tensors) {
        auto slot = map.find(name);
        if (slot == map.end()) {
            std::cerr << "Unknown tensor in model file: " << name << std::endl;
            continue;
        }
        ggml_tensor* w = ggml_dup_tensor(model_ctx->ctx_weights.get(), t);
        ggml_set_name(w, name.c_str());
        *slot->second = w;
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(model_ctx->ctx_weights.get(), model_ctx->backend.get());
    if (buf == nullptr) {
        std::cerr << "Failed to allocate backend memory for model tensors" << std::endl;
        return false;
    }
    model_ctx->buf_weights.reset(buf);
    for (const auto& [name, slot] : map) {
        auto it = file.tensors.find(name);
        if (it == file.tensors.end()) {
            std::cerr << "Unknown tensor created in model: " << name << std::endl;
            continue;
        }
        ggml_tensor* weight_tensor = *slot;
        ggml_tensor* tmp_tensor = it->second;
        CHECK(ggml_nbytes(weight_tensor) == ggml_nbytes(tmp_tensor));
        ggml_backend_tensor_set(weight_tensor, ggml_get_data(tmp_tensor), 0, ggml_nbytes(tmp_tensor));
        set_map[name] = true;
    }
    return true;
}

InferenceResult compute_graph(ModelContext* model_ctx, const std::vector<xt::xarray<float>>& inputs,
                              const GraphBuilder& build) {
    // The allocator keeps its compute buffer from run to run and grows it only when a graph
    // needs more: a fresh buffer each run page-faults in every page again.
    if (!model_ctx->allocr) {
        model_ctx->allocr.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(model_ctx->backend.get())));
    }
    model_ctx->reset_compute();
    ggml_context* c = model_ctx->ctx_compute.get();

    std::vector<ggml_tensor*> xs;
    for (size_t i = 0; i < inputs.size(); i++) {
        const auto& shape = inputs[i].shape();
        int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
        const size_t rank = shape.size();
        for (size_t d = 0; d < rank; d++) {
            ne[d] = static_cast<int64_t>(shape[rank - 1 - d]);
        }
        ggml_tensor* x = ggml_new_tensor(c, GGML_TYPE_F32, static_cast<int>(std::max<size_t>(rank, 1)), ne);
        ggml_set_name(x, i == 0 ? "input" : ("input_" + std::to_string(i)).c_str());
        ggml_set_input(x);
        xs.push_back(x);
    }
    ggml_tensor* eps = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);

    ggml_tensor* out = build(xs, eps);
    if (!ggml_is_contiguous(out)) {
        out = ggml_cont(c, out);
    }
    ggml_set_name(out, "output");
    ggml_set_output(out);
    ggml_build_forward_expand(model_ctx->gf, out);

    if (!ggml_gallocr_alloc_graph(model_ctx->allocr.get(), model_ctx->gf)) {
        // A failed reservation may leave the allocator half planned: the next run starts anew.
        model_ctx->allocr.reset();
        std::cerr << "Failed to allocate the compute buffer" << std::endl;
        return InferenceResult();
    }

    for (size_t i = 0; i < xs.size(); i++) {
        if (xs[i]->buffer != nullptr) {
            ggml_backend_tensor_set(xs[i], inputs[i].data(), 0, inputs[i].size() * sizeof(float));
        }
    }
    if (eps->buffer != nullptr) {
        ggml_backend_tensor_set(eps, &kBatchNormEps, 0, sizeof(float));
    }

    if (ggml_backend_graph_compute(model_ctx->backend.get(), model_ctx->gf) != GGML_STATUS_SUCCESS) {
        std::cerr << "Backend computation failed" << std::endl;
        return InferenceResult();
    }
    ggml_tensor* result = ggml_graph_get_tensor(model_ctx->gf, "output");
    if (result == nullptr) {
        std::cerr << "Failed to get output tensor" << std::endl;
        return InferenceResult();
    }
    xt::xarray<float> output =
        xt::zeros<float>({static_cast<size_t>(result->ne[3]), static_cast<size_t>(result->ne[2]),
                          static_cast<size_t>(result->ne[1]), static_cast<size_t>(result->ne[0])});
    ggml_backend_tensor_get(result, output.data(), 0, ggml_nbytes(result));
    return InferenceResult(output);
}

}  // namespace pellan_ocr
