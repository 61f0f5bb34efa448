// Cutting a request into text and image chunks and evaluating each chunk's graph.
#include <cmath>
#include <iostream>
#include <limits>
#include <sstream>

#include <xtensor/xbuilder.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xview.hpp>

#include "graph-io.h"
#include "velkan-impl.h"

namespace velkan {

// Returns inclusive (first, last) index pairs for each maximal run of token. For example, ids {5,
// 9, 9, 7, 9} with token 9 give (1, 2) and (4, 4). Two images with no other token between them
// fall into a single run.
std::vector<std::pair<size_t, size_t>> find_token_runs(const xt::xarray<int>& ids, int token) {
    std::vector<std::pair<size_t, size_t>> runs;
    const size_t n = ids.size();
    for (size_t i = 0; i < n; i++) {
        if (ids.data()[i] != token) continue;
        const size_t first = i;
        while (i + 1 < n && ids.data()[i + 1] == token) i++;
        runs.emplace_back(first, i);
    }
    return runs;
}

// Row i may see columns 0 to n_past + i; every later column, including the padding, is -inf. For
// example, n_past 2 and n_tokens 2 leave row 0 seeing columns 0 to 2 and row 1 seeing columns 0 to
// 3.
xt::xarray<float> make_kq_mask(int n_past, int n_tokens) {
    const size_t cols = static_cast<size_t>(pad32(int64_t(n_past) + n_tokens));
    xt::xarray<float> mask = xt::zeros<float>({static_cast<size_t>(n_tokens), cols});
    const float neg_inf = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n_tokens; i++) {
        for (size_t j = static_cast<size_t>(n_past + i) + 1; j < cols; j++) mask(i, j) = neg_inf;
    }
    return mask;
}

namespace {

// Three equal streams first, first + 1, ...: {3, 1, n}.
xt::xarray<int> plain_positions(size_t n, int first) {
    // For example, n 3 and first 7 give three identical rows {7, 8, 9}.
    const xt::xarray<int> row = xt::arange<int>(static_cast<int>(n)) + first;
    return xt::broadcast(xt::reshape_view(row, {size_t(1), size_t(1), n}), {size_t(3), size_t(1), n});
}

// The first axis of a {3, 1, N} position array at row 0, over [begin, end).
xt::xarray<int> first_stream(const xt::xarray<int>& positions, size_t begin, size_t end) {
    // Text chunks feed only this single stream as their input_pos.
    return xt::view(positions, 0, 0, xt::range(begin, end));
}

void make_text_chunks(std::vector<MMChunk>& chunks, const xt::xarray<int>& ids, const xt::xarray<int>& positions,
                      size_t begin, size_t end, size_t max_len) {
    // Ceiling division. For example, begin 0, end 10 and max_len 4 give three chunks: [0,4), [4,8)
    // and [8,10). An empty range gives none.
    const size_t count = (end + max_len - begin - 1) / max_len;
    for (size_t k = 0; k < count; k++) {
        const size_t a = begin + k * max_len;
        const size_t b = std::min(end, begin + (k + 1) * max_len);
        chunks.emplace_back(xt::xarray<int>(xt::view(ids, xt::range(a, b))), first_stream(positions, a, b));
    }
}

void make_image_chunk(std::vector<MMChunk>& chunks, const xt::xarray<int>& ids, const xt::xarray<float>& cos,
                      const xt::xarray<float>& sin, size_t begin, size_t end,
                      const velkan_vision::InferenceResult& vision_result) {
    // cos and sin are sliced along their middle (token) axis. The whole run becomes one chunk,
    // however long it is compared with max_chunk_len.
    chunks.emplace_back(xt::xarray<int>(xt::view(ids, xt::range(begin, end))),
                        xt::xarray<float>(xt::view(cos, xt::all(), xt::range(begin, end), xt::all())),
                        xt::xarray<float>(xt::view(sin, xt::all(), xt::range(begin, end), xt::all())), vision_result);
}

// The vision output must hold one row of hidden_size values per image token of its run.
void check_vision_result(const velkan_vision::InferenceResult& r, size_t image, size_t run_len, int hidden) {
    // Expects shape {1, 1, run_len, hidden}: the merged token count must equal the run length, and
    // the vision output width must equal the decoder's hidden size.
    auto fits = [&](const xt::xarray<float>& a) {
        return a.dimension() == 4 && a.shape()[0] == 1 && a.shape()[1] == 1 && a.shape()[2] == run_len &&
               a.shape()[3] == static_cast<size_t>(hidden);
    };
    if (!fits(r.image_embeds)) {
        throw std::invalid_argument("Vision embeddings of image " + std::to_string(image) + " do not fit its " +
                                    std::to_string(run_len) + " image tokens");
    }
    for (const auto& d : r.deepstack_image_embeds) {
        if (!fits(d)) {
            throw std::invalid_argument("Deepstack features of image " + std::to_string(image) +
                                        " do not fit its image tokens");
        }
    }
}

bool has_pixels(const mm_process::BatchFeatures& f) { return !is_empty(f.pixel_values); }

}  // namespace

void PipelineImpl::init_kq_mask_buffer_xt(const ModelConfig& /*config*/) {
    // Built per chunk (build_kq_mask): n_tokens x pad32(n_past + n_tokens) floats.
    kq_mask_buffer = xt::xarray<float>::from_shape({0, 0});
}

void PipelineImpl::build_kq_mask(int past, int n_tokens) { kq_mask_buffer = make_kq_mask(past, n_tokens); }

void PipelineImpl::check_image_inputs(const mm_process::BatchFeatures& features) const {
    // Checks run in order: vision model loaded, pixel row width, grid shape, then the total patch
    // count.
    if (!vision_pipeline || !vision_pipeline->model) {
        throw std::invalid_argument("Request has images but no vision model is loaded");
    }
    const auto& pixels = features.pixel_values;
    const auto& grid = features.image_grid_thw;
    const size_t patch_size = static_cast<size_t>(vision_pipeline->model->config.patch_vector_size());
    if (pixels.dimension() != 2 || pixels.shape()[1] != patch_size) {
        throw std::invalid_argument("pixel_values must hold one patch of " + std::to_string(patch_size) +
                                    " values per row");
    }
    if (grid.dimension() != 2 || grid.shape()[1] != 3 || grid.shape()[0] == 0) {
        throw std::invalid_argument("image_grid_thw must hold one (t, h, w) row per image");
    }
    // Each image's t * h * w patch rows, counted without overflow.
    const uint64_t rows = pixels.shape()[0];
    uint64_t total = 0;
    bool more = false;
    for (size_t i = 0; i < grid.shape()[0] && !more; i++) {
        uint64_t patches = 1;
        for (size_t a = 0; a < 3; a++) {
            const uint64_t v = grid(i, a);
            // Each of t, h and w must lie in 1 to INT_MAX, so the int cast in encode_images keeps
            // every value.
            if (v == 0 || v > uint64_t(std::numeric_limits<int>::max())) {
                throw std::invalid_argument("image grid row " + std::to_string(i) + " is out of range");
            }
            // v > rows / patches means patches * v would exceed rows. It is tested before
            // multiplying, so nothing overflows, and once more is set the product stops growing.
            // For example, rows 100, patches 8 and v 13 give 100 / 8 = 12, which is less than 13,
            // so more is set.
            more = more || v > rows / patches;
            patches = more ? patches : patches * v;
        }
        total += patches;
        // total stays at most rows after each image, so adding to it cannot overflow.
        more = more || total > rows;
    }
    // The counts must match exactly. For example, grids (1, 4, 4) and (1, 2, 2) need 16 + 4 = 20
    // patch rows.
    if (more || total != rows) {
        throw std::invalid_argument("pixel_values has " + std::to_string(rows) + " patch rows, the image grid asks for " +
                                    (more ? std::string("more") : std::to_string(total)));
    }
}

std::vector<velkan_vision::InferenceResult> PipelineImpl::encode_images(const mm_process::BatchFeatures& features) {
    const xt::xarray<int> grid = xt::cast<int>(features.image_grid_thw);
    std::vector<velkan_vision::InferenceResult> results;
    size_t offset = 0;
    for (size_t i = 0; i < grid.shape()[0]; i++) {
        const xt::xarray<int> thw = xt::view(grid, xt::range(i, i + 1), xt::all());
        // Image i takes the next t * h * w rows after the earlier images; the row layout is the
        // one check_image_inputs accepted.
        const size_t patches = static_cast<size_t>(grid(i, 0)) * grid(i, 1) * grid(i, 2);
        const xt::xarray<float> pixels =
            xt::view(features.pixel_values, xt::range(offset, offset + patches), xt::all());
        results.push_back(vision_pipeline->run(pixels, thw));
        // A failed run returns a default result whose array has dimension 0.
        if (results.back().image_embeds.dimension() == 0) {
            throw std::invalid_argument("Vision encoder returned no embeddings for image " + std::to_string(i));
        }
        offset += patches;
    }
    return results;
}

// Splits the request, in token order, into text chunks of at most max_chunk_len tokens and one
// chunk per image token run. Positions start at n_past plus the stored rope delta.
std::vector<MMChunk> PipelineImpl::create_chunks_from_batch_features(const mm_process::BatchFeatures& features) {
    const ModelConfig& config = language_model->config;
    const xt::xarray<int> ids = xt::flatten(features.input_ids);
    const size_t n = ids.size();
    std::vector<MMChunk> chunks;
    const size_t max_len = static_cast<size_t>(max_chunk_len);

    if (!has_pixels(features)) {
        // Text only: plain positions shifted by the first element of rope_deltas.
        make_text_chunks(chunks, ids, plain_positions(n, n_past + rope_deltas.data()[0]), 0, n, max_len);
        return chunks;
    }

    check_image_inputs(features);
    const auto runs = find_token_runs(ids, config.image_token_id);
    const size_t n_images = features.image_grid_thw.shape()[0];
    // Fewer runs than grid rows is accepted; every grid row is still encoded, but images past the
    // last run feed no chunk.
    if (runs.size() > n_images) {
        throw std::invalid_argument("Request has " + std::to_string(runs.size()) + " image token runs but " +
                                    std::to_string(n_images) + " image grid rows");
    }
    const std::vector<velkan_vision::InferenceResult> results = encode_images(features);
    const xt::xarray<int> grid = xt::cast<int>(features.image_grid_thw);

    const xt::xarray<int> base = n_past + rope_deltas;
    xt::xarray<int> positions;
    if (!is_empty(features.attention_mask)) {
        // With a mask, get_rope_index computes multimodal positions and a delta. The delta is
        // added to rope_deltas for later requests, and StateGuard in evaluate_request undoes it if
        // the request fails.
        auto [p, d] = language_model->get_rope_index(ids, grid, xt::xarray<int>(), xt::xarray<int>(features.attention_mask));
        rope_deltas = rope_deltas + d;
        positions = p + base;
    } else {
        // Without a mask, image tokens get consecutive positions just like text.
        positions = plain_positions(n, base.data()[0]);
    }
    // Tables are built for every token, but only image chunks use them.
    const auto [cos, sin] = language_model->prepare_cos_sin(positions);

    size_t pos = 0;
    for (size_t k = 0; k < runs.size(); k++) {
        const auto [first, last] = runs[k];
        if (pos < first) make_text_chunks(chunks, ids, positions, pos, first, max_len);
        // Run k pairs with image k, so the run length must equal that image's merged token count.
        check_vision_result(results[k], k, last + 1 - first, config.hidden_size);
        make_image_chunk(chunks, ids, cos, sin, first, last + 1, results[k]);
        pos = last + 1;
    }
    // Trailing text after the last image run.
    if (pos < n) make_text_chunks(chunks, ids, positions, pos, n, max_len);
    return chunks;
}

ggml_tensor* PipelineImpl::forward_graph_compute(const MMChunk& chunk, int past) {
    const int n = static_cast<int>(chunk.input_ids.size());
    if (!language_model || !ctx) {
        std::cerr << "Model not loaded" << std::endl;
        return nullptr;
    }
    const ModelConfig& config = language_model->config;
    // The sum is taken in int64_t so a large past cannot overflow int.
    if (n == 0 || past < 0 || int64_t(past) + n > config.context_length) {
        std::cerr << "Chunk of " << n << " tokens at position " << past << " does not fit the context length "
                  << config.context_length << std::endl;
        return nullptr;
    }
    // Image chunks feed no input_ids tensor, so their ids are not checked against the vocabulary.
    if (!chunk.is_image) {
        for (int i = 0; i < n; i++) {
            const int id = chunk.input_ids.data()[i];
            if (id < 0 || id >= config.vocab_size) {
                std::cerr << "Token id " << id << " is outside the vocabulary of " << config.vocab_size << " tokens"
                          << std::endl;
                return nullptr;
            }
        }
    }

    // Resets the scheduler before a new graph is built and allocated.
    ggml_backend_sched_reset(ctx->sched.get());
    const int64_t t0 = ggml_time_us();
    ggml_cgraph* gf = ctx->graph_init();
    if (gf == nullptr) {
        std::cerr << "Failed to initialize graph" << std::endl;
        return nullptr;
    }
    // Stored before building, because layer code expands its nodes into ctx->gf.
    ctx->gf = gf;
    ggml_tensor* out = chunk.is_image ? ctx->graph_build(gf, n, past, chunk.vision_result) : ctx->graph_build(gf, n, past);
    if (out == nullptr) {
        std::cerr << "Failed to build graph" << std::endl;
        return nullptr;
    }
    // Timings accumulate only for single-token chunks.
    if (n == 1) t_graph_build_us += ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    if (!ggml_backend_sched_alloc_graph(ctx->sched.get(), gf)) {
        std::cerr << "Failed to allocate graph" << std::endl;
        return nullptr;
    }
    if (n == 1) t_graph_alloc_us += ggml_time_us() - t1;

    const int64_t t2 = ggml_time_us();
    // Every input but the deepstack features past the layer count (they feed nothing) must be in the graph.
    auto fill = [&](const char* name, const auto& data) {
        if (!kavri::set_input(gf, name, data.data(), data.size())) {
            std::cerr << "Failed to get " << name << " tensor" << std::endl;
            return false;
        }
        return true;
    };
    if (chunk.is_image) {
        // Image chunks take cos/sin tables in place of input_ids and input_pos.
        if (!fill("cos", chunk.cos) || !fill("sin", chunk.sin) || !fill("vision_embeds", chunk.vision_result.image_embeds)) {
            return nullptr;
        }
        const auto& deepstack_image_embeds = chunk.vision_result.deepstack_image_embeds;
        for (size_t j = 0; j < deepstack_image_embeds.size(); j++) {
            const std::string name = "deepstack_image_embeds_" + std::to_string(j);
            // The result is ignored, because deepstack inputs past the layer count are not in the
            // graph.
            kavri::set_input(gf, name.c_str(), deepstack_image_embeds[j].data(), deepstack_image_embeds[j].size());
        }
    } else if (!fill("input_ids", chunk.input_ids) || !fill("input_pos", chunk.input_pos)) {
        return nullptr;
    }
    // The mask is filled only when the graph has one, and is rebuilt for this chunk's past and
    // length.
    if (ggml_tensor* kq_mask = ggml_graph_get_tensor(gf, "kq_mask")) {
        build_kq_mask(past, n);
        kavri::set_input(kq_mask, kq_mask_buffer.data(), kq_mask_buffer.size());
    }
    if (n == 1) t_graph_set_input_us += ggml_time_us() - t2;

    const int64_t t3 = ggml_time_us();
    const ggml_status status = ctx->graph_compute();
    if (status != GGML_STATUS_SUCCESS) {
        std::cerr << "graph_compute failed with error " << static_cast<int>(status) << std::endl;
        return nullptr;
    }
    if (n == 1) t_graph_compute_us += ggml_time_us() - t3;
    return out;
}

// Returns the first problem found as a message, or an empty string when the request can run.
std::string PipelineImpl::check_request(const mm_process::BatchFeatures& features) const {
    if (!language_model || !ctx) {
        return "Model not loaded";
    }
    const ModelConfig& config = language_model->config;
    if (features.input_ids.dimension() > 1) {
        return "input_ids must be a single sequence of token ids";
    }
    // A zero-dimensional array counts as empty even though it holds one element.
    const size_t n = features.input_ids.dimension() == 0 ? 0 : features.input_ids.size();
    if (n == 0) {
        return "Request holds no tokens";
    }
    if (!is_empty(features.attention_mask) && features.attention_mask.size() != n) {
        return "attention_mask must have one entry per token";
    }
    for (size_t i = 0; i < n; i++) {
        const int id = features.input_ids.data()[i];
        if (id < 0 || id >= config.vocab_size) {
            return "Token id " + std::to_string(id) + " at index " + std::to_string(i) +
                   " is outside the vocabulary of " + std::to_string(config.vocab_size) + " tokens";
        }
    }
    if (n_past < 0 || int64_t(n_past) + int64_t(n) > config.context_length) {
        return "Request of " + std::to_string(n) + " tokens at position " + std::to_string(n_past) +
               " does not fit the context length " + std::to_string(config.context_length);
    }
    return {};
}

bool PipelineImpl::copy_logits(ggml_tensor* out) {
    // The output must hold exactly as many floats as logits.
    if (ggml_nbytes(out) != logits.size() * sizeof(float)) {
        std::cerr << "Output holds " << ggml_nelements(out) << " logits, expected " << logits.size() << std::endl;
        return false;
    }
    // Reads asynchronously on the backend that owns out, then synchronizes. If the scheduler
    // reports no backend, it reads synchronously after the sync.
    ggml_backend_t backend = ggml_backend_sched_get_tensor_backend(ctx->sched.get(), out);
    if (backend != nullptr) {
        ggml_backend_tensor_get_async(backend, out, logits.data(), 0, ggml_nbytes(out));
    }
    ggml_backend_sched_synchronize(ctx->sched.get());
    if (backend == nullptr) {
        ggml_backend_tensor_get(out, logits.data(), 0, ggml_nbytes(out));
    }
    return true;
}

bool PipelineImpl::evaluate_request(const mm_process::BatchFeatures& features) {
    const std::string problem = check_request(features);
    if (!problem.empty()) {
        std::cerr << problem << std::endl;
        return false;
    }
    // Whatever ends the request early, the conversation state stays as it was.
    struct StateGuard {
        PipelineImpl& p;
        int n_past;
        xt::xarray<int> rope_deltas;
        bool done = false;
        // Restores n_past and rope_deltas on every exit until done is set, including exceptions
        // that pass through.
        ~StateGuard() {
            if (!done) {
                p.n_past = n_past;
                p.rope_deltas = rope_deltas;
            }
        }
    } guard{*this, n_past, rope_deltas};

    std::vector<MMChunk> chunks;
    try {
        // Only invalid_argument is caught here; other exceptions propagate, and the guard still
        // restores the state.
        chunks = create_chunks_from_batch_features(features);
    } catch (const std::invalid_argument& e) {
        std::cerr << e.what() << std::endl;
        return false;
    }
    ggml_tensor* out = nullptr;
    for (const MMChunk& chunk : chunks) {
        // Each chunk starts where the previous ones ended. Only the last chunk's output is kept
        // for the logits.
        out = forward_graph_compute(chunk, n_past);
        if (out == nullptr) {
            break;
        }
        n_past += static_cast<int>(chunk.input_ids.size());
    }
    // A failed chunk or a size mismatch leaves n_past and rope_deltas restored by the guard.
    if (out == nullptr || !copy_logits(out)) {
        return false;
    }
    guard.done = true;
    return true;
}

void PipelineImpl::prepare_graph() {
    const int L = language_model->config.context_length;
    const int half = L / 2;
    // Prompt-sized reservation. For example, L 4096 gives half 2048 and pp = min(2047, 512) = 512.
    unsigned pp = std::min(static_cast<unsigned>(L - half - 1), 512u);
    // pp is clamped to at least 1 and at most max_chunk_len.
    pp = std::max(1u, std::min(pp, static_cast<unsigned>(max_chunk_len)));
    if (ctx->graph_reserve(pp, half) == nullptr) {
        throw std::runtime_error("failed to allocate compute pp buffers");
    }
    if (ctx->graph_reserve(1, half) == nullptr) {
        throw std::runtime_error("failed to allocate compute tg buffers");
    }
    if (ctx->graph_reserve(pp, half) == nullptr) {
        throw std::runtime_error("failed to allocate compute pp buffers");
    }
}

}  // namespace velkan
