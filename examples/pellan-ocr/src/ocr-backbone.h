// The convolutional backbone shared by the detector and the recognizer, in two variants.
#pragma once

#include <vector>

#include "ocr-layers.h"

namespace pellan_ocr {

struct LCNetV3Config {
    struct BlockConfig {
        int kernel_size;
        int in_channels;
        int out_channels;
        IntOrPair stride;
        bool use_se;
    };
    std::vector<BlockConfig> blocks2, blocks3, blocks4, blocks5, blocks6;

    // The five stages in order.
    std::vector<const std::vector<BlockConfig>*> stages() const {
        return {&blocks2, &blocks3, &blocks4, &blocks5, &blocks6};
    }
};

extern const LCNetV3Config kDetectionBlocks;
extern const LCNetV3Config kRecognitionBlocks;

int make_divisible(float v, int divisor, int min_value);

class LearnableRepLayer {
   public:
    IntOrPair stride = -1;
    BatchNorm2d identity;
    std::vector<ConvBNLayer> conv_kxk;
    ConvBNLayer conv_1x1;
    LearnableAffineBlock lab;
    Act act;
    // Once folded: every branch, the identity and `lab` as one convolution, and the values
    // of `act`'s affine block.
    FoldedConv folded;
    AffineValues act_affine;

    LearnableRepLayer() = default;
    LearnableRepLayer(ModelContext* ctx, int in_channels, int out_channels, int kernel_size, IntOrPair stride,
                      int groups, int num_conv_branches, float lr_mult, float lab_lr);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    // The folded layer on a channels-innermost map (C, W, H, N).
    ggml_tensor* forward_cwhn(ModelContext* ctx, ggml_tensor* x) const;
};

// Squeeze-excitation: x times a per-channel gate hardsigmoid(gate_scale * conv2(relu(conv1(mean of x)))).
// The backbone's gate scale is 1; the detector neck's SEModule is the same layer with 1.2.
class SELayer {
   public:
    int channel = -1;
    int reduction = 4;
    AdaptivePool2d pool;
    Conv2D conv1;
    Conv2D conv2;
    float gate_scale = 1.0f;

    SELayer() = default;
    SELayer(ModelContext* ctx, int channel, int reduction, float lr_mult);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
    // The same on a channels-innermost map (C, W, H, N).
    ggml_tensor* forward_cwhn(ModelContext* ctx, ggml_tensor* x) const;

   private:
    // mean: [C, N] -> the gate [C, N]. The 1x1 convolutions of a pooled map are matrix products.
    ggml_tensor* gate(ModelContext* ctx, ggml_tensor* mean) const;
};

class LCNetV3Block {
   public:
    bool use_se = false;
    LearnableRepLayer dw_conv;
    SELayer se;
    LearnableRepLayer pw_conv;

    LCNetV3Block() = default;
    LCNetV3Block(ModelContext* ctx, int in_channels, int out_channels, IntOrPair stride, int dw_size, bool use_se,
                 int conv_kxk_num, float lr_mult, float lab_lr);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    ggml_tensor* forward_cwhn(ModelContext* ctx, ggml_tensor* x) const;
};

class LCNetV3 {
   public:
    bool det = false;
    LCNetV3Config net_config;
    std::vector<int> out_channels;
    ConvBNLayer conv1;
    std::vector<LCNetV3Block> blocks2, blocks3, blocks4, blocks5, blocks6;
    std::vector<Conv2D> layer_list;
    std::vector<FoldedConv> layer_list_folded;  // filled when the weights are folded

    LCNetV3() = default;
    LCNetV3(ModelContext* ctx, float scale, int conv_kxk_num, const std::vector<float>& lr_mult_list, float lab_lr,
            bool det);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    // Detection: four maps, finest first. Recognition: one map pooled to a single row.
    std::vector<ggml_tensor*> forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    // The same through the folded layers (folded() must hold), x (W, H, C, N); detection maps
    // come in `layout`, the recognition map in (W, H, C, N). Without `narrowed` the detection
    // maps are the stages' outputs before layer_list.
    std::vector<ggml_tensor*> forward_folded(ModelContext* ctx, ggml_tensor* x, FoldedConv::Layout layout,
                                             bool narrowed = true) const;
    bool folded() const { return conv1.folded.ready(); }

    std::vector<const std::vector<LCNetV3Block>*> stages() const {
        return {&blocks2, &blocks3, &blocks4, &blocks5, &blocks6};
    }
    // Extent of the output along the width (false) or height (true) for an input extent.
    int64_t output_extent(int64_t in, bool height) const;
};

void map_LearnableRepLayer(WeightMap& map, const std::string& prefix, LearnableRepLayer& layer);
void map_LCNetV3Block(WeightMap& map, const std::string& prefix, LCNetV3Block& block);
void map_LCNetV3(WeightMap& map, const std::string& prefix, LCNetV3& net);

}  // namespace pellan_ocr
