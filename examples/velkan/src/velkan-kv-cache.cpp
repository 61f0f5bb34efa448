// KV-cache prefix files: the first tokens of every layer's key and value cache as one
// .npy array of F16 bits, shape [2 x layers, tokens, kv heads x head size].
#include <algorithm>
#include <fstream>
#include <iostream>

#include <xtensor/xbuilder.hpp>

#include "compute-wait.h"
#include "velkan-impl.h"
#include "velkan-npy.h"

namespace velkan {

namespace {

constexpr size_t kCopyGraphNodes = 8192;

// One small copy graph at a time: its metadata and the allocator for its tensors.
struct CopyGraphs {
    ggml_backend* backend;
    std::vector<no_init<char>> meta;
    unique_ggml_gallocr_t allocr;

    explicit CopyGraphs(ggml_backend* backend)
        : backend(backend),
          meta(ggml_tensor_overhead() * 8 + ggml_graph_overhead_custom(kCopyGraphNodes, false)),
          allocr(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend))) {}
};

// The cache's first n positions of every feature. Keys hold one row of features per
// position; values are transposed, one run of positions per feature, so their view is
// [n, row]. Strides come from the cache tensor, whose rows are padded past the context.
ggml_tensor* cache_view(ggml_context* c, ggml_tensor* cache, bool is_value, int64_t row, int64_t n) {
    if (!is_value) {
        return ggml_view_2d(c, cache, row, n, cache->nb[1], 0);
    }
    const size_t feature_stride = static_cast<size_t>(cache->ne[1]) * ggml_element_size(cache);
    return ggml_view_2d(c, cache, n, row, feature_stride, 0);
}

void compute(CopyGraphs& graphs, ggml_cgraph* gf) {
    const kavri::BarrierWait barrier_wait;
    if (ggml_backend_graph_compute(graphs.backend, gf) != GGML_STATUS_SUCCESS) {
        std::cerr << "Backend computation failed" << std::endl;
    }
}

// Copies the cache's entry into `out`: n x row values in the file's order of that entry.
void save_kv_tensor(CopyGraphs& graphs, ggml_tensor* cache, bool is_value, int64_t row, int64_t n, uint16_t* out) {
    unique_ggml_context_t c = make_unique_ggml_context(graphs.meta.size(), graphs.meta.data(), true);
    ggml_cgraph* gf = ggml_new_graph_custom(c.get(), kCopyGraphNodes, false);
    ggml_tensor* view = cache_view(c.get(), cache, is_value, row, n);
    ggml_tensor* dst = ggml_dup_tensor(c.get(), view);
    ggml_set_output(dst);
    ggml_build_forward_expand(gf, ggml_cpy(c.get(), view, dst));
    unique_ggml_gallocr_t& allocr = graphs.allocr;
    CHECK(ggml_gallocr_alloc_graph(allocr.get(), gf));
    compute(graphs, gf);
    ggml_backend_tensor_get(dst, out, 0, ggml_nbytes(dst));
}

// Writes `values` (n x row, in the file's order of the entry) into the cache's first n positions.
void load_kv_tensor(CopyGraphs& graphs, ggml_tensor* cache, bool is_value, int64_t row, int64_t n,
                    const uint16_t* values) {
    unique_ggml_context_t c = make_unique_ggml_context(graphs.meta.size(), graphs.meta.data(), true);
    ggml_cgraph* gf = ggml_new_graph_custom(c.get(), kCopyGraphNodes, false);
    ggml_tensor* view = cache_view(c.get(), cache, is_value, row, n);
    ggml_tensor* src = ggml_new_tensor_2d(c.get(), kv_cache_type, view->ne[0], view->ne[1]);
    ggml_set_input(src);
    ggml_build_forward_expand(gf, ggml_cpy(c.get(), src, view));
    unique_ggml_gallocr_t& allocr = graphs.allocr;
    CHECK(ggml_gallocr_alloc_graph(allocr.get(), gf));
    ggml_backend_tensor_set(src, values, 0, ggml_nbytes(src));
    compute(graphs, gf);
}

}  // namespace

bool PipelineImpl::kv_cache_ready(const char* verb, int n_tokens) const {
    if (!language_model || !ctx) {
        std::cerr << "Model not loaded\n";
        return false;
    }
    if (ctx->backend_primary == nullptr) {
        std::cerr << "No backend for KV cache\n";
        return false;
    }
    const int context_length = language_model->config.context_length;
    if (context_length <= 0) {
        std::cerr << "Context length is set to " << context_length << ", didn't " << verb << " the kv_cache\n";
        return false;
    }
    if (n_tokens < 1) {
        std::cerr << "A KV-cache prefix needs at least 1 token, got " << n_tokens << "\n";
        return false;
    }
    return true;
}

void PipelineImpl::save_kv_cache(const std::string& path, int n_tokens) {
    if (!kv_cache_ready("save", n_tokens)) {
        return;
    }
    const ModelConfig& config = language_model->config;
    const size_t layers = static_cast<size_t>(config.num_hidden_layers);
    const size_t row = static_cast<size_t>(config.head_dim) * config.num_key_value_heads;
    const size_t n = static_cast<size_t>(std::min(config.context_length, n_tokens));

    xt::xarray<uint16_t> values = xt::zeros<uint16_t>({2 * layers, n, row});
    CopyGraphs graphs(ctx->backend_primary);
    for (size_t j = 0; j < layers; j++) {
        const VelkanAttention& attn = language_model->layers[j].self_attn;
        save_kv_tensor(graphs, attn.k_cache, false, row, n, values.data() + (2 * j) * n * row);
        save_kv_tensor(graphs, attn.v_cache, true, row, n, values.data() + (2 * j + 1) * n * row);
    }
    write_npy_u16(path, values);  // throws when the file cannot be written whole
    std::cout << "KV-cache prefix (" << n << " tokens) saved to " << path << "\n";
}

void PipelineImpl::load_kv_cache(const std::string& path, int n_tokens) {
    if (!kv_cache_ready("load", n_tokens)) {
        return;
    }
    const ModelConfig& config = language_model->config;
    const size_t layers = static_cast<size_t>(config.num_hidden_layers);
    const size_t row = static_cast<size_t>(config.head_dim) * config.num_key_value_heads;

    // Everything about the file is checked before the cache is touched.
    xt::xarray<uint16_t> values;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + path);
        }
        const NpyHeader header = read_npy_header(in);
        check_npy_u16(header);
        const auto& s = header.shape;
        if (s.size() != 3 || s[0] != 2 * layers || s[1] < 1 || s[1] > static_cast<size_t>(config.context_length) ||
            s[2] != row) {
            std::cerr << "KV-cache file has incompatible shape\n";
            return;
        }
        values = read_npy_u16(in, header);
    } catch (const std::exception& e) {
        std::cerr << "Failed to load KV-cache file: " << e.what() << "\n";
        return;
    }

    const size_t d = values.shape()[1];
    const size_t n = std::min(d, static_cast<size_t>(n_tokens));
    std::vector<uint16_t> block(n * row);
    CopyGraphs graphs(ctx->backend_primary);
    for (size_t j = 0; j < layers; j++) {
        const VelkanAttention& attn = language_model->layers[j].self_attn;
        const uint16_t* keys = values.data() + (2 * j) * d * row;
        load_kv_tensor(graphs, attn.k_cache, false, row, n, keys);  // positions 0 .. n-1 lead the entry
        const uint16_t* vals = values.data() + (2 * j + 1) * d * row;
        for (size_t f = 0; f < row; f++) {
            std::copy(vals + f * d, vals + f * d + n, block.begin() + f * n);
        }
        load_kv_tensor(graphs, attn.v_cache, true, row, n, block.data());
    }
    std::cout << "Loaded KV-cache prefix (" << n << " tokens) from " << path << "\n";
}

}  // namespace velkan
