// ggml state of one OCR network and the small layers both networks are built from.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kavri-common.h"
#include "kavriml.h"
#include "ocr-folded-conv.h"
#include "weight-binding.h"

namespace pellan_ocr {

// Node and tensor capacity of one network graph.
inline constexpr size_t kMaxGraphNodes = 8192;

// Time spent in compute_graph, summed over runs until reset: building the graph,
// planning and allocating its tensors, and computing it.
struct GraphTimes {
    double build_ms = 0.0, alloc_ms = 0.0, compute_ms = 0.0;
    int runs = 0;
};

struct ModelContext {
    std::vector<no_init<char>> buf_compute_meta;
    unique_ggml_context_t ctx_weights;
    unique_ggml_context_t ctx_data;
    unique_ggml_context_t ctx_compute;
    unique_ggml_context_t ctx_folded;  // the inference form's kernels (ocr-fold.h)
    ggml_cgraph* gf = nullptr;
    unique_ggml_backend_t backend;
    unique_ggml_gallocr_t allocr;
    unique_ggml_buffer_t buf_weights;
    unique_ggml_buffer_t buf_folded;
    GraphTimes times;

    // Takes the best of the backends already registered (the plug-in loads them from its own
    // folder; nothing is searched for here); throws when there is none.
    ModelContext();
    // Fresh graph metadata over buf_compute_meta, for the next graph build.
    void reset_compute();
};

using IntOrPair = kavriml::IntOrPair;
using Conv2D = kavriml::Conv2D<ModelContext>;
using LayerNorm = kavriml::LayerNorm<ModelContext>;
using Linear = kavriml::Linear<ModelContext>;
using WeightMap = std::unordered_map<std::string, ggml_tensor**>;

using kavri::join_name;

class BatchNorm2d {
   public:
    int num_features = -1;  // -1: absent
    ggml_tensor* running_mean = nullptr;
    ggml_tensor* running_var = nullptr;
    ggml_tensor* weight = nullptr;
    ggml_tensor* bias = nullptr;

    BatchNorm2d() = default;
    BatchNorm2d(ModelContext* ctx, int num_features);

    bool present() const { return num_features != -1; }
    // None when absent.
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
};

class ConvBNLayer {
   public:
    Conv2D conv;
    BatchNorm2d bn;
    FoldedConv folded;  // conv and bn as one, once the weights are folded

    ConvBNLayer() = default;
    ConvBNLayer(ModelContext* ctx, int in_channels, int out_channels, int kernel_size, IntOrPair stride, int groups,
                float lr_mult);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
};

class ConvTranspose2d {
   public:
    int in_channels = -1;
    int out_channels = -1;
    int kernel_size = 0;
    int stride = 1;
    int padding = 0;
    int output_padding = 0;
    int groups = 1;
    int dilation = 1;
    bool use_bias = false;
    ggml_tensor* weight = nullptr;  // [k, k, out, in]
    ggml_tensor* bias = nullptr;

    ConvTranspose2d() = default;
    ConvTranspose2d(ModelContext* ctx, int in_channels, int out_channels, int kernel_size, int stride, int padding,
                    int output_padding, int groups, int dilation, bool bias);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

class AdaptivePool2d {
   public:
    ggml_op_pool op = GGML_OP_POOL_AVG;
    int W_out = 1;
    int H_out = 1;

    AdaptivePool2d() = default;
    AdaptivePool2d(ModelContext* ctx, ggml_op_pool op, int W_out, int H_out);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

class LearnableAffineBlock {
   public:
    ggml_tensor* scale = nullptr;  // [1]
    ggml_tensor* bias = nullptr;   // [1]

    LearnableAffineBlock() = default;
    LearnableAffineBlock(ModelContext* ctx, float scale_value, float bias_value);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

class Act {
   public:
    enum ActType { HARDSWISH = 0, RELU = 1 };

    ActType act_type = HARDSWISH;
    LearnableAffineBlock lab;

    Act() = default;
    Act(ModelContext* ctx, ActType type, float scale_value, float bias_value);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// The map functions bind what the layer's add_slots gives: a name bound twice keeps the later slot.
void map_Conv2D(WeightMap& map, const std::string& prefix, Conv2D& conv);
void map_BatchNorm2d(WeightMap& map, const std::string& prefix, BatchNorm2d& bn);
void map_ConvBNLayer(WeightMap& map, const std::string& prefix, ConvBNLayer& layer);
void map_ConvTranspose2d(WeightMap& map, const std::string& prefix, ConvTranspose2d& conv);
void map_LayerNorm(WeightMap& map, const std::string& prefix, LayerNorm& norm);
void map_Linear(WeightMap& map, const std::string& prefix, Linear& linear);

template <typename Layer>
void bind_slots(WeightMap& map, const std::string& prefix, Layer& layer) {
    kavri::WeightSlots slots;
    layer.add_slots(slots, prefix);
    for (const kavri::WeightSlot& slot : slots) {
        map[slot.name] = slot.slot;
    }
}

// Every bound weight has the shape and element type its graph needs, checked before any
// graph uses it: ggml aborts the process on a mismatch. Writes one message to std::cerr at
// the first problem and returns false.
bool check_bound_weights(const kavri::WeightSlots& slots);

// Output extent of a convolution or pooling window along one axis (ggml's formula).
int64_t conv_output_size(int64_t in, int kernel, int stride, int padding, int dilation = 1);

}  // namespace pellan_ocr
