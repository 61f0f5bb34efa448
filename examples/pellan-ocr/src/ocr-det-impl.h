// The text detector network (backbone, pyramid neck, binarization head) and its pipeline.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ocr-backbone.h"
#include "ocr-runtime.h"

namespace pellan_ocr {

struct TextDetectorConfig {
    bool det = true;
    float scale = 0.75f;
    int conv_kxk_num = 4;
    std::vector<float> lr_mult_list = std::vector<float>(6, 1.0f);
    float lab_lr = 0.1f;
    int in_channels = 3;
    std::vector<int> neck_in_channels = {12, 18, 42, 360};
    bool shortcut = true;
    int neck_out_channels = 96;
    float k = 50.0f;
    int head_in_channels = 96;
};

std::ostream& operator<<(std::ostream& os, const TextDetectorConfig& config);

// The backbone's squeeze-excitation with its gate input scaled by 1.2.
class SEModule : public SELayer {
   public:
    SEModule() = default;
    SEModule(ModelContext* ctx, int in_channels, int reduction);
};

class RSELayer {
   public:
    int in_channels = -1;
    int out_channels = -1;
    int kernel_size = 1;
    bool shortcut = true;
    Conv2D in_conv;
    SEModule se_block;
    FoldedConv folded;  // in_conv's inference route

    RSELayer() = default;
    RSELayer(ModelContext* ctx, int in_channels, int out_channels, int kernel_size, bool shortcut);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
    // The folded form on channels-innermost maps (C, W, H, N); `conv` replaces in_conv's.
    ggml_tensor* forward_cwhn(ModelContext* ctx, ggml_tensor* x, const FoldedConv* conv = nullptr) const;
};

class RSEFPN {
   public:
    std::vector<int> in_channels;
    int out_channels = -1;
    bool shortcut = true;
    bool unused_flag = false;
    std::vector<RSELayer> ins_conv;
    std::vector<RSELayer> inp_conv;
    // Per level, the backbone's narrowing 1x1 (layer_list) and ins_conv's as one product.
    std::vector<FoldedConv> ins_from_stages;

    RSEFPN() = default;
    RSEFPN(ModelContext* ctx, std::vector<int> in_channels, int out_channels, bool shortcut, bool flag);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    // Four maps, finest first; returns the fused map at the finest size.
    ggml_tensor* forward(ModelContext* ctx, std::vector<ggml_tensor*> features) const;
    // The same on channels-innermost maps through the folded layers (folded() must hold);
    // with `from_stages` the maps are the backbone stages' before layer_list.
    ggml_tensor* forward_cwhn(ModelContext* ctx, const std::vector<ggml_tensor*>& features,
                              bool from_stages = false) const;
    // The same fused map as two parts before their concatenation: the coarser levels'
    // concatenation at half size (to be enlarged twice), and the finest level.
    std::pair<ggml_tensor*, ggml_tensor*> forward_parts_cwhn(ModelContext* ctx, const std::vector<ggml_tensor*>& features,
                                                             bool from_stages = false) const;
    bool folded() const;
    bool stages_fused() const;
};

class Head {
   public:
    int in_channels = -1;
    Conv2D conv1;
    BatchNorm2d conv_bn1;
    ConvTranspose2d conv2;
    BatchNorm2d conv_bn2;
    ConvTranspose2d conv3;
    FoldedConv folded1;  // conv1 with conv_bn1
    FoldedConv folded2;  // conv2 with conv_bn2
    FoldedConv folded3;  // conv3

    Head() = default;
    Head(ModelContext* ctx, int in_channels);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    // The folded form: x (C, W, H, N) -> the probability (1, 4W, 4H, N) (folded() must hold).
    ggml_tensor* forward_cwhn(ModelContext* ctx, ggml_tensor* x) const;
    // The same on the neck's two parts (RSEFPN::forward_parts_cwhn).
    ggml_tensor* forward_parts_cwhn(ModelContext* ctx, ggml_tensor* coarse, ggml_tensor* fine) const;
    bool folded() const { return folded1.ready() && folded2.ready() && folded3.ready(); }

   private:
    // After the 3x3 convolution: batch norm's ReLU onwards.
    ggml_tensor* tail_cwhn(ModelContext* ctx, ggml_tensor* y) const;
};

class DBHead {
   public:
    float k = 50.0f;
    Head binarize;

    DBHead() = default;
    DBHead(ModelContext* ctx, int in_channels, float k);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    ggml_tensor* step_function(ModelContext* ctx, ggml_tensor* x, ggml_tensor* y) const;
};

class TextDetector {
   public:
    using Config = TextDetectorConfig;

    LCNetV3 backbone;
    RSEFPN neck;
    DBHead head;
    WeightMap weight_tensors_kv_map;
    WeightSetMap weight_set_map;
    TextDetectorConfig config;

    TextDetector(ModelContext* ctx, const TextDetectorConfig& config);

    // x: (W, H, 3, N) with W and H multiples of 32; returns the text probability (W, H, 1, N).
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    void create_weight_tensors_map(ModelContext* ctx);
    bool check_weight_set() const;
    // Every slot with the shape and kind the graph needs, under the map's names.
    kavri::WeightSlots weight_slots();
};

void map_RSELayer(WeightMap& map, const std::string& prefix, RSELayer& layer);
void map_RSEFPN(WeightMap& map, const std::string& prefix, RSEFPN& fpn);
void map_Head(WeightMap& map, const std::string& prefix, Head& head);
void map_DBHead(WeightMap& map, const std::string& prefix, DBHead& head);

class TextDetectorPipeline {
   public:
    virtual ~TextDetectorPipeline() = default;
    virtual bool load_model(const std::string& path) = 0;
    virtual InferenceResult run(const xt::xarray<float>& input) const = 0;
    virtual void print_model_info() const = 0;
    virtual void print_result(const InferenceResult& r) const = 0;
};

class TextDetectorPipelineImpl : public TextDetectorPipeline {
   public:
    std::unique_ptr<ModelContext> model_ctx;
    std::unique_ptr<TextDetector> model;

    ~TextDetectorPipelineImpl() override;
    bool load_model(const std::string& path) override;
    // Input {N, 3, H, W} with H and W positive multiples of 32; output {N, 1, H, W}.
    InferenceResult run(const xt::xarray<float>& input) const override;
    void print_model_info() const override;
    void print_result(const InferenceResult& r) const override;
};

std::unique_ptr<TextDetectorPipeline> create_text_detector_pipeline();

}  // namespace pellan_ocr
