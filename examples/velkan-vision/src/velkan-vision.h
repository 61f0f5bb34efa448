// Vision encoder: image patches in, merged visual embeddings and deepstack features out.
// The decoder library compiles these declarations too: it constructs PipelineImpl inline
// and calls free, load_model, run and print_model_info, which this library exports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <xtensor/xarray.hpp>

#include "kavri-common.h"
#include "kavriml.h"

#define VELKAN_VISION_API __attribute__((visibility("default")))

namespace velkan_vision {

// Every ggml object of one loaded vision model.
struct VELKAN_VISION_API ModelContext {
    std::vector<no_init<char>> buf_compute_meta;  // memory of ctx_compute: descriptions only
    std::unordered_map<std::string, unique_ggml_context_t> weight_ctxs;  // per backend name
    unique_ggml_context_t ctx_data;
    unique_ggml_context_t ctx_compute;  // re-created for every graph
    ggml_cgraph* gf = nullptr;          // lives in ctx_compute
    std::unordered_map<std::string, unique_ggml_backend_t> backends;  // by device name
    std::vector<std::string> backend_names;  // backend order; the CPU is last
    std::unordered_map<std::string, unique_ggml_buffer_t> weight_buffers;  // per backend name
    unique_ggml_buffer_t buf_data;
    int n_threads = 0;
    std::vector<std::pair<ggml_backend*, void (*)(ggml_backend*, int)>> set_n_threads_fns;
    // Chosen per graph from the shapes unless set; the benchmark compares the routes.
    kavriml::AttentionRoute attention_route = kavriml::AttentionRoute::automatic;

    // Throws through CHECK when no backend can be initialised.
    ModelContext();
    ~ModelContext();
    ModelContext(const ModelContext&) = delete;
    ModelContext& operator=(const ModelContext&) = delete;

    // A fresh compute context over buf_compute_meta; the caller stores the graph in gf.
    ggml_cgraph* graph_init();
};

struct VELKAN_VISION_API VisionConfig {
    int depth;
    int hidden_size;
    std::string hidden_act;
    int intermediate_size;
    int num_heads;
    int head_dim;
    int in_channels;
    int patch_size;
    int spatial_merge_size;
    int spatial_merge_unit;
    int temporal_patch_size;
    int out_hidden_size;
    int num_position_embeddings;
    int num_grid_per_side;
    float initializer_range;
    std::vector<int> deepstack_visual_indexes;

    VisionConfig(int depth = 24, int hidden_size = 1024, std::string hidden_act = "gelu_pytorch_tanh",
                 int intermediate_size = 4096, int num_heads = 16, int in_channels = 3, int patch_size = 16,
                 int spatial_merge_size = 2, int temporal_patch_size = 2, int out_hidden_size = 2560,
                 int num_position_embeddings = 2304, float initializer_range = 0.02f);

    // head_dim, spatial_merge_unit and num_grid_per_side from the stored fields.
    void compute_derived();
    // Values in one flattened patch: in_channels x temporal_patch_size x patch_size^2.
    int patch_vector_size() const { return in_channels * temporal_patch_size * patch_size * patch_size; }
};

using LayerNorm = kavriml::LayerNorm<ModelContext>;
using Linear = kavriml::Linear<ModelContext>;

class VELKAN_VISION_API VelkanVisionPatchEmbed {
   public:
    int32_t patch_size;
    int32_t temporal_patch_size;
    int32_t in_channels;
    int32_t embed_width;
    Linear proj;

    VelkanVisionPatchEmbed(ModelContext* ctx, const VisionConfig& config);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
};

class VELKAN_VISION_API VelkanVisionAttention {
   public:
    int32_t dim;
    int32_t num_heads;
    int32_t head_dim;
    float scale;
    Linear q_proj;
    Linear k_proj;
    Linear v_proj;
    Linear proj;

    VelkanVisionAttention(ModelContext* ctx, const VisionConfig& config);
    // x [dim, N]; cos_emb, sin_emb [head_dim, 1, N] or null (no rotation).
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos_emb, ggml_tensor* sin_emb) const;
    // x [head_dim, heads, N] -> x*cos + (-x2, x1)*sin.
    ggml_tensor* apply_rotary_pos_emb_vision(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos,
                                             ggml_tensor* sin) const;
    ggml_tensor* ggml_rotate_half(ModelContext* ctx, ggml_tensor* x) const;
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
};

class VELKAN_VISION_API VelkanVisionMLP {
   public:
    int32_t hidden_size;
    int32_t intermediate_size;
    Linear linear_fc1;
    Linear linear_fc2;

    VelkanVisionMLP(ModelContext* ctx, const VisionConfig& config);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
};

class VELKAN_VISION_API VelkanVisionBlock {
   public:
    int32_t layer_idx;
    LayerNorm norm1;
    LayerNorm norm2;
    VelkanVisionAttention attn;
    VelkanVisionMLP mlp;

    VelkanVisionBlock(ModelContext* ctx, const VisionConfig& config, int layer_idx);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* cos_emb, ggml_tensor* sin_emb) const;
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
};

// Folds each window of spatial_merge_unit consecutive patch rows into one output token.
class VELKAN_VISION_API VelkanVisionPatchMerger {
   public:
    int32_t hidden_size;      // spatial_merge_unit x the model's hidden size
    int32_t out_hidden_size;
    bool norm_after_merge;    // deepstack mergers normalise the regrouped row
    int32_t norm_size;        // hidden_size when norm_after_merge, else one patch's width
    LayerNorm norm;
    Linear linear_fc1;
    Linear linear_fc2;

    VelkanVisionPatchMerger(ModelContext* ctx, const VisionConfig& config, bool norm_after_merge);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
};

class VELKAN_VISION_API VelkanVisionRotaryEmbedding {
   public:
    int dim = 0;
    float theta = 0.0f;
    xt::xarray<float> inv_freq;

    VelkanVisionRotaryEmbedding() = default;
    VelkanVisionRotaryEmbedding(ModelContext* ctx, int dim, float theta);
    VelkanVisionRotaryEmbedding(VelkanVisionRotaryEmbedding&&) = default;
    VelkanVisionRotaryEmbedding& operator=(VelkanVisionRotaryEmbedding&&) = default;
    ~VelkanVisionRotaryEmbedding() = default;

    // {seqlen, dim / 2}: position p times inv_freq.
    xt::xarray<float> forward(int seqlen) const;
};

class VELKAN_VISION_API VelkanVisionModel {
   public:
    VisionConfig config;
    int32_t spatial_merge_size;
    int32_t patch_size;
    int32_t spatial_merge_unit;
    int32_t num_grid_per_side;
    VelkanVisionPatchEmbed patch_embed;
    VelkanVisionRotaryEmbedding rotary_embedding;
    std::vector<VelkanVisionBlock> blocks;
    VelkanVisionPatchMerger merger;
    std::vector<VelkanVisionPatchMerger> deepstack_merger_list;
    xt::xarray<float> pos_embed_array;  // {num_position_embeddings, hidden_size}, on the CPU
    std::unordered_map<std::string, ggml_tensor**> weight_tensors_kv_map;
    std::unordered_map<std::string, bool> weight_set_map;

    VelkanVisionModel(ModelContext* ctx, const VisionConfig& config);
    // The maps point into this object.
    VelkanVisionModel(const VelkanVisionModel&) = delete;
    VelkanVisionModel& operator=(const VelkanVisionModel&) = delete;

    // Every weight slot with its GGUF name, shape and kind, in model order.
    kavri::WeightSlots weight_slots();
    void create_weight_tensors_map(ModelContext* ctx);
    bool check_weight_set() const;

    // pixel_values [patch vector, N], cos_emb/sin_emb [head_dim, 1, N], pos_embeds [hidden, N];
    // returns [out_hidden_size, N / spatial_merge_unit] and adds the outputs "deepstack_<k>".
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* pixel_values, ggml_tensor* cos_emb, ggml_tensor* sin_emb,
                         ggml_tensor* pos_embeds) const;

    // (cos, sin), each {N, 1, 4 * (dim / 2)}, rows in merge-window order.
    std::pair<xt::xarray<float>, xt::xarray<float>> rot_pos_emb(const xt::xarray<int>& grid_thw) const;
    // {N, hidden_size}: the position table resampled to each image's grid, merge-window order.
    xt::xarray<float> fast_pos_embed_interpolate(const xt::xarray<int>& grid_thw) const;
};

struct VELKAN_VISION_API InferenceResult {
    xt::xarray<float> image_embeds;                      // {1, 1, merged tokens, out_hidden_size}
    std::vector<xt::xarray<float>> deepstack_image_embeds;  // each shaped like image_embeds

    // A failed run returns a default result: its zero-dimensional array still has one
    // element, so emptiness is told by the dimension.
    bool empty() const { return image_embeds.dimension() == 0; }
    void print() const;
};

class VELKAN_VISION_API Pipeline {
   public:
    virtual void free() = 0;
    virtual ~Pipeline() {}
    virtual void print_model_info() const = 0;
    virtual bool load_model(const std::string& model_path) = 0;
    virtual InferenceResult run(const xt::xarray<float>& pixel_values, const xt::xarray<int>& grid_thw) = 0;
};

class VELKAN_VISION_API PipelineImpl : public Pipeline {
   public:
    std::unique_ptr<ModelContext> ctx;
    std::unique_ptr<VelkanVisionModel> model;

    PipelineImpl() {}
    ~PipelineImpl() override { free(); }
    PipelineImpl(const PipelineImpl&) = delete;
    PipelineImpl& operator=(const PipelineImpl&) = delete;

    // Releases the model before the context its weights live in.
    void free() override;
    void print_model_info() const override;
    // False with a message when the file cannot be read or is refused; throws through
    // CHECK when weights are missing or the position table is not F32.
    bool load_model(const std::string& model_path) override;
    // A default (empty) result with a message on any failure.
    InferenceResult run(const xt::xarray<float>& pixel_values, const xt::xarray<int>& grid_thw) override;
};

VELKAN_VISION_API Pipeline* create_pipeline();

VELKAN_VISION_API const char* print_system_info();

}  // namespace velkan_vision
