// The text recognizer network (backbone, sequence encoder, CTC head) and its pipeline.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ocr-backbone.h"
#include "ocr-runtime.h"

namespace pellan_ocr {

// The recognizer's defaults. load_network builds TextRecognizer from a default-constructed Config,
// so a loaded model always gets exactly these values.
struct TextRecognizerConfig {
    bool det = false;
    float scale = 0.95f;
    int conv_kxk_num = 4;
    // Six multipliers, each 1.0.
    std::vector<float> lr_mult_list = std::vector<float>(6, 1.0f);
    float lab_lr = 0.1f;
    int in_channels = 3;
    int dims = 120;
    int depth = 2;
    int hidden_dims = 120;
    // A (3, 1) pair, where EncoderWithSVTR and SequenceEncoder default to the single value 3;
    // IntOrPair accepts either form.
    IntOrPair kernel_size = std::tuple<int, int>{3, 1};
    bool use_guide = true;
    int head_in_channels = 480;
    int head_out_channels = 6625;
};

std::ostream& operator<<(std::ostream& os, const TextRecognizerConfig& config);

// Holds only a type and no weights, so it has no add_slots.
class Activation {
   public:
    enum Type { GELU = 0, SWISH = 1 };
    // SWISH by default, as in Mlp and Block.
    Type type = SWISH;

    Activation() = default;
    Activation(ModelContext* ctx, Type type);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// in_channels and out_channels stay -1 until the full constructor sets them, so a default-built
// layer carries no real sizes.
class ConvBNLayer2 {
   public:
    int in_channels = -1;
    int out_channels = -1;
    Conv2D conv;
    BatchNorm2d norm;
    Activation act;
    FoldedConv folded;  // conv with norm, once folded

    ConvBNLayer2() = default;
    ConvBNLayer2(ModelContext* ctx, int in_channels, int out_channels, IntOrPair kernel_size, IntOrPair stride,
                 IntOrPair padding, IntOrPair dilation, int groups, Activation::Type act, bool bias);

    // Registers this layer's weight slots under prefix; TextRecognizer::weight_slots gathers them
    // into the list that load_network checks.
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    // eps is the one-element graph tensor that compute_graph fills with 1e-5 on every run; it is
    // passed in rather than stored because each graph makes a new one.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
};

class Attention {
   public:
    int dim = 0;
    int num_heads = 1;
    int head_dim = 0;
    bool qkv_bias = true;
    float scale = 1.0f;
    Linear qkv;
    Linear proj;

    Attention() = default;
    Attention(ModelContext* ctx, int dim, int num_heads, bool qkv_bias, float qk_scale);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    // x: (dim, T, N); every column attends to every column of its own line.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

class Mlp {
   public:
    int in_features = 0;
    Activation::Type act_type = Activation::SWISH;
    Linear fc1;
    Linear fc2;
    Activation act;

    Mlp() = default;
    Mlp(ModelContext* ctx, int in_features, int hidden_features, int out_features, Activation::Type act);

    // The hidden width is the file's: fc1's weight, once bound, gives it.
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// The plain fields only configure; mixer, mlp and the two norms hold the weights that add_slots
// registers under prefix.
class Block {
   public:
    int dim = 0;
    int num_heads = 1;
    float qkv_bias = 1.0f;
    float qk_scale = -1.0f;
    Activation::Type act_type = Activation::SWISH;
    float eps = 1e-5f;
    bool prenorm = false;
    Attention mixer;
    Mlp mlp;
    LayerNorm norm1;
    LayerNorm norm2;

    Block() = default;
    Block(ModelContext* ctx, int dim, int num_heads, float mlp_ratio, float qkv_bias, float qk_scale,
          Activation::Type act, float eps, bool prenorm);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// Five conv-BN layers, a vector of blocks and a final norm; forward takes eps so it can pass it on
// to the conv-BN layers.
class EncoderWithSVTR {
   public:
    int in_channels = -1;
    int dims = 0;
    int depth = 0;
    int hidden_dims = 0;
    bool use_guide = true;
    int num_heads = 8;
    bool qkv_bias = true;
    float mlp_ratio = 2.0f;
    IntOrPair kernel_size = 3;
    float qk_scale = -1.0f;
    ConvBNLayer2 conv1, conv2, conv3, conv4, conv1x1;
    std::vector<Block> svtr_block;
    LayerNorm norm;

    EncoderWithSVTR() = default;
    EncoderWithSVTR(ModelContext* ctx, int in_channels, int dims, int depth, int hidden_dims, bool use_guide,
                    int num_heads, bool qkv_bias, float mlp_ratio, IntOrPair kernel_size, float qk_scale);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
};

class SequenceEncoder {
   public:
    // EncoderWithSVTR is the only encoder member, whatever encoder_type holds.
    std::string encoder_type = "encoder_with_svtr";
    int in_channels = -1;
    int unused_out = 0;
    int hidden_dims = 0;
    int dims = 0;
    int depth = 0;
    IntOrPair kernel_size = 3;
    bool use_guide = true;
    int out_channels = -1;
    EncoderWithSVTR encoder;

    SequenceEncoder() = default;
    SequenceEncoder(ModelContext* ctx, std::string encoder_type, int in_channels, int out, int hidden_dims, int dims,
                    int depth, IntOrPair kernel_size, bool use_guide);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    // The encoder followed by the map-to-sequence step: (C, W, N).
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
};

class Im2Seq {
   public:
    // Holds only a channel count: its forward is a reshape without weights, so it has no
    // add_slots.
    int in_channels = -1;

    Im2Seq() = default;
    Im2Seq(ModelContext* ctx, int in_channels);

    // (W, 1, C, N) -> (C, W, N).
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// fc holds the weight as loaded, and folded holds the padded form that fold_weights produces after
// binding.
class CTCHead {
   public:
    int in_channels = -1;
    int out_channels = -1;
    Linear fc;
    // fc over inputs widened with zero channels to a multiple of 16, once folded: ggml's
    // tiled matrix kernels need such product lengths.
    FoldedConv folded;

    CTCHead() = default;
    CTCHead(ModelContext* ctx, int in_channels, int out_channels);

    // The class count is the file's: fc's weight, once bound, gives it.
    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    // Class probabilities per column.
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x) const;
};

// Holds a sequence encoder and a CTC head; forward takes eps because the encoder's conv-BN layers
// need it.
class MultiHead {
   public:
    int in_channels = -1;
    int out_channels = -1;
    int dims = 0;
    int depth = 0;
    int hidden_dims = 0;
    IntOrPair kernel_size = 3;
    bool use_guide = true;
    int extra_in = 0;
    int extra_out = 0;
    SequenceEncoder ctc_encoder;
    CTCHead ctc_head;

    MultiHead() = default;
    MultiHead(ModelContext* ctx, int in_channels, int out_channels, int dims, int depth, int hidden_dims,
              IntOrPair kernel_size, bool use_guide, int extra_in, int extra_out);

    void add_slots(kavri::WeightSlots& slots, const std::string& prefix);

    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
};

// load_network drives this class in a fixed order: the constructor with a default Config,
// create_weight_tensors_map, bind_weights on the two maps, check_weight_set, check_bound_weights
// on weight_slots(), then fold_weights; any failure discards the model.
class TextRecognizer {
   public:
    using Config = TextRecognizerConfig;

    LCNetV3 backbone;
    MultiHead head;
    // Maps names to slots. Each value points at a tensor field inside this model, which
    // bind_weights overwrites with the duplicated file tensor, so the model must not move once the
    // map is made.
    WeightMap weight_tensors_kv_map;
    // bind_weights sets a name to true only after the single upload succeeds; names the file lacks
    // are never marked true.
    WeightSetMap weight_set_map;
    TextRecognizerConfig config;

    TextRecognizer(ModelContext* ctx, const TextRecognizerConfig& config);

    // x: (W, H, 3, N) with H reducing to one row; returns (classes, W/8, N).
    ggml_tensor* forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const;
    // Must run before bind_weights, which finds slots by name in weight_tensors_kv_map; a file
    // tensor without an entry is only reported and skipped.
    void create_weight_tensors_map(ModelContext* ctx);
    bool check_weight_set() const;
    // Every slot with the shape and kind the graph needs, under the map's names.
    kavri::WeightSlots weight_slots();
};

// The map keeps pointers to fields of each layer passed in, so each layer must outlive the map it
// was added to.
void map_ConvBNLayer2(WeightMap& map, const std::string& prefix, ConvBNLayer2& layer);
void map_Attention(WeightMap& map, const std::string& prefix, Attention& attn);
void map_Mlp(WeightMap& map, const std::string& prefix, Mlp& mlp);
void map_Block(WeightMap& map, const std::string& prefix, Block& block);
void map_EncoderWithSVTR(WeightMap& map, const std::string& prefix, EncoderWithSVTR& enc);
void map_SequenceEncoder(WeightMap& map, const std::string& prefix, SequenceEncoder& enc);
void map_CTCHead(WeightMap& map, const std::string& prefix, CTCHead& head);
void map_MultiHead(WeightMap& map, const std::string& prefix, MultiHead& head);

// load_model must succeed before run, since a failed load leaves the model empty.
class TextRecognizerPipeline {
   public:
    virtual ~TextRecognizerPipeline() = default;
    virtual bool load_model(const std::string& path) = 0;
    virtual InferenceResult run(const xt::xarray<float>& input) const = 0;
    virtual void print_model_info() const = 0;
    virtual void print_result(const InferenceResult& r) const = 0;
};

class TextRecognizerPipelineImpl : public TextRecognizerPipeline {
   public:
    // Declared before model, so model is destroyed first and never outlives the context its
    // tensors live in.
    std::unique_ptr<ModelContext> model_ctx;
    std::unique_ptr<TextRecognizer> model;

    ~TextRecognizerPipelineImpl() override;
    bool load_model(const std::string& path) override;
    // Input {N, 3, H, W} whose height reduces to one row; output {1, N, W/8, classes}.
    InferenceResult run(const xt::xarray<float>& input) const override;
    void print_model_info() const override;
    void print_result(const InferenceResult& r) const override;
};

// Returns the implementation behind the abstract interface; load_model has to succeed before run
// is called.
std::unique_ptr<TextRecognizerPipeline> create_text_recognizer_pipeline();

}  // namespace pellan_ocr
