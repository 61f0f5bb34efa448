/*
 * Builds the text recognizer network and runs it. An LCNetV3 backbone turns a batch of line images
 * into one feature map, MultiHead's SVTR encoder mixes that map with convolutions and attention
 * blocks, Im2Seq makes one token per image column, and CTCHead gives per-token class probabilities
 * through a softmax. Each layer's add_slots names its weights under its parent's prefix, and the
 * map_* functions bind those names into weight_tensors_kv_map; the Mlp hidden width and the CTC
 * class count come from the bound weights, not from the config. The pipeline checks the input
 * shape before building a graph, because the graph code asserts on shapes it cannot handle.
 */
#include "ocr-rec-impl.h"

#include <cmath>
#include <iostream>

#include "gelu-erf.h"

namespace pellan_ocr {

namespace {
// Epsilon of the encoder's final LayerNorm; kBlockNormEps is used in each Block's two norms.
constexpr float kEncoderNormEps = 1e-6f;
constexpr float kBlockNormEps = 1e-5f;
// Head count of every encoder Block, passed down through SequenceEncoder.
constexpr int kEncoderHeads = 8;
}  // namespace

std::ostream& operator<<(std::ostream& os, const TextRecognizerConfig& config) {
    os << "Det: " << config.det << std::endl;
    os << "Backbone scale: " << config.scale << std::endl;
    os << "Backbone conv kxk num: " << config.conv_kxk_num << std::endl;
    os << "Backbone lab lr: " << config.lab_lr << std::endl;
    os << "Backbone in channels: " << config.in_channels << std::endl;
    os << "Neck dims: " << config.dims << std::endl;
    os << "Neck depth: " << config.depth << std::endl;
    os << "Neck hidden dims: " << config.hidden_dims << std::endl;
    os << "Neck use guide: " << config.use_guide << std::endl;
    os << "Head in channels: " << config.head_in_channels << std::endl;
    os << "Head out channels: " << config.head_out_channels << std::endl;
    return os;
}

// ---- layers ----

Activation::Activation(ModelContext* /*ctx*/, Type type) : type(type) {}

ggml_tensor* Activation::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    switch (type) {
        case GELU:
            return kavri::gelu_erf(c, x);
        case SWISH:
            return ggml_mul(c, x, ggml_sigmoid(c, x));
    }
    // Reached only for a type value outside the enum; GGML_ASSERT aborts, so the return below is
    // never used.
    GGML_ASSERT(false && "Unsupported activation type");
    return nullptr;
}

ConvBNLayer2::ConvBNLayer2(ModelContext* ctx, int in_channels, int out_channels, IntOrPair kernel_size,
                           IntOrPair stride, IntOrPair padding, IntOrPair dilation, int groups, Activation::Type act,
                           bool bias)
    : in_channels(in_channels),
      out_channels(out_channels),
      conv(ctx, in_channels, out_channels, kernel_size, stride, padding, dilation, groups, bias),
      norm(ctx, out_channels),
      act(ctx, act) {}

ggml_tensor* ConvBNLayer2::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    // Once folded, the conv and batch norm run as one kernel and eps is unused; the activation is
    // applied on both paths.
    if (folded.ready()) {
        return act.forward(ctx, folded.forward(ctx, x));
    }
    return act.forward(ctx, norm.forward(ctx, conv.forward(ctx, x), eps));
}

Attention::Attention(ModelContext* ctx, int dim, int num_heads, bool qkv_bias, float qk_scale)
    : dim(dim),
      num_heads(num_heads),
      head_dim(dim / num_heads),
      qkv_bias(qkv_bias),
      scale(qk_scale == -1.0f ? 1.0f / std::sqrt(static_cast<float>(dim / num_heads)) : qk_scale),
      qkv(ctx, dim, 3 * dim, true),
      proj(ctx, dim, dim, true) {}

ggml_tensor* Attention::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t T = x->ne[1];
    const int64_t N = x->ne[2];
    ggml_tensor* t = qkv.forward(ctx, x);
    // Each token's qkv output of 3*dim values is split into 3*num_heads groups of head_dim. With
    // dim 64 and 8 heads that is (8, 24, T, N).
    t = ggml_reshape_4d(c, t, head_dim, 3 * num_heads, T, N);
    // q, k and v are the first, second and third dim values of each token's vector.
    auto part = [&](int i) {  // (head_dim, heads, T, N)
        // The view keeps t's strides and starts i*dim elements in. With dim 64 and head_dim 8,
        // part(1) begins at group 8, so k takes groups 8 to 15 of every token.
        return ggml_view_4d(c, t, head_dim, num_heads, T, N, t->nb[1], t->nb[2], t->nb[3],
                            static_cast<size_t>(i) * dim * ggml_element_size(t));
    };
    ggml_tensor* o = kavriml::full_attention(ctx, part(0), part(1), part(2), 1.0f / sqrtf(static_cast<float>(head_dim)));
    return proj.forward(ctx, o);
}

// The hidden width is not taken from these arguments: fc1 and fc2 are built with width 0, and
// add_slots sets it from the bound fc1 weight.
Mlp::Mlp(ModelContext* ctx, int in_features, int /*hidden_features*/, int /*out_features*/, Activation::Type act)
    : in_features(in_features),
      act_type(act),
      fc1(ctx, in_features, 0, true),
      fc2(ctx, 0, in_features, true),
      act(ctx, act) {}

ggml_tensor* Mlp::forward(ModelContext* ctx, ggml_tensor* x) const {
    return fc2.forward(ctx, act.forward(ctx, fc1.forward(ctx, x)));
}

Block::Block(ModelContext* ctx, int dim, int num_heads, float /*mlp_ratio*/, float qkv_bias, float qk_scale,
             Activation::Type act, float eps, bool prenorm)
    : dim(dim),
      num_heads(num_heads),
      qkv_bias(qkv_bias),
      qk_scale(qk_scale),
      act_type(act),
      eps(eps),
      prenorm(prenorm),
      mixer(ctx, dim, num_heads, qkv_bias != 0.0f, qk_scale),
      mlp(ctx, dim, 0, dim, act),
      norm1(ctx, dim, eps),
      norm2(ctx, dim, eps) {}

// With prenorm false each branch sees the normalized input and adds to the raw residual; with
// prenorm true the norm is applied after each residual add.
ggml_tensor* Block::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    if (!prenorm) {
        ggml_tensor* h = ggml_add(c, x, mixer.forward(ctx, norm1.forward(ctx, x)));
        return ggml_add(c, h, mlp.forward(ctx, norm2.forward(ctx, h)));
    }
    ggml_tensor* h = norm1.forward(ctx, ggml_add(c, x, mixer.forward(ctx, x)));
    return norm2.forward(ctx, ggml_add(c, h, mlp.forward(ctx, h)));
}

EncoderWithSVTR::EncoderWithSVTR(ModelContext* ctx, int in_channels, int dims, int depth, int hidden_dims,
                                 bool use_guide, int num_heads, bool qkv_bias, float mlp_ratio, IntOrPair kernel_size,
                                 float qk_scale)
    : in_channels(in_channels),
      dims(dims),
      depth(depth),
      hidden_dims(hidden_dims),
      use_guide(use_guide),
      num_heads(num_heads),
      qkv_bias(qkv_bias),
      mlp_ratio(mlp_ratio),
      kernel_size(kernel_size),
      qk_scale(qk_scale) {
    // IntOrPair must hold an int or a pair; any other alternative aborts here instead of failing
    // later in to_pair.
    GGML_ASSERT(
        (std::holds_alternative<int>(kernel_size) || std::holds_alternative<std::tuple<int, int>>(kernel_size)) &&
        "Invalid kernel size");
    const auto k = kavriml::to_pair(kernel_size);
    // Half the kernel on each axis: kernel (1, 3) gives padding (0, 1), which keeps W and H
    // unchanged for odd kernels at stride 1. The concatenation in forward needs those sizes to
    // match x.
    const std::tuple<int, int> pad{std::get<0>(k) / 2, std::get<1>(k) / 2};
    // Reduced width of the conv1, conv4 and conv1x1 path; for example an in_channels of 64 gives
    // 8, and integer division drops any remainder.
    const int i8 = in_channels / 8;
    const auto swish = Activation::SWISH;
    conv1 = ConvBNLayer2(ctx, in_channels, i8, k, 1, pad, 1, 1, swish, false);
    conv2 = ConvBNLayer2(ctx, i8, hidden_dims, 1, 1, 0, 1, 1, swish, false);
    conv3 = ConvBNLayer2(ctx, hidden_dims, in_channels, 1, 1, 0, 1, 1, swish, false);
    conv4 = ConvBNLayer2(ctx, 2 * in_channels, i8, 3, 1, 1, 1, 1, swish, false);
    conv1x1 = ConvBNLayer2(ctx, i8, dims, 1, 1, 0, 1, 1, swish, false);
    for (int i = 0; i < depth; i++) {
        svtr_block.emplace_back(ctx, dims, num_heads, mlp_ratio, qkv_bias ? 1.0f : 0.0f, qk_scale, swish, kBlockNormEps,
                                false);
    }
    // The final norm runs on tokens whose width is conv2's output channels, hidden_dims.
    norm = LayerNorm(ctx, hidden_dims, kEncoderNormEps);
}

ggml_tensor* EncoderWithSVTR::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* z = conv2.forward(ctx, conv1.forward(ctx, x, eps), eps);
    const int64_t W = z->ne[0], H = z->ne[1], C = z->ne[2], N = z->ne[3];
    // Tokens (C, W*H, N); token index w + W*h.
    ggml_tensor* t = ggml_cont(c, ggml_permute(c, ggml_reshape_3d(c, z, W * H, C, N), 1, 0, 2, 3));
    for (const Block& b : svtr_block) {
        t = b.forward(ctx, t);
    }
    t = norm.forward(ctx, t);
    // Undoes the token layout. Splitting the token axis into (W, H) is valid because tokens were
    // flattened with w fastest; the two permutes then restore (W, H, C, N).
    t = ggml_reshape_4d(c, t, C, W, H, N);
    t = ggml_cont(c, ggml_permute(c, t, 1, 0, 2, 3));  // (W, C, H, N)
    t = ggml_cont(c, ggml_permute(c, t, 0, 2, 1, 3));  // (W, H, C, N)
    ggml_tensor* h = conv3.forward(ctx, t, eps);
    // Joins the input and the encoder branch along channels, giving the 2*in_channels that conv4
    // expects.
    ggml_tensor* cat = ggml_concat(c, x, h, 2);
    return conv1x1.forward(ctx, conv4.forward(ctx, cat, eps), eps);
}

SequenceEncoder::SequenceEncoder(ModelContext* ctx, std::string encoder_type, int in_channels, int out, int hidden_dims,
                                 int dims, int depth, IntOrPair kernel_size, bool use_guide)
    : encoder_type(std::move(encoder_type)),
      in_channels(in_channels),
      unused_out(out),
      hidden_dims(hidden_dims),
      dims(dims),
      depth(depth),
      kernel_size(kernel_size),
      use_guide(use_guide),
      out_channels(in_channels),
      encoder(ctx, in_channels, dims, depth, hidden_dims, use_guide, kEncoderHeads, true, 2.0f, kernel_size, -1.0f) {}

ggml_tensor* SequenceEncoder::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    // Im2Seq has no weights, so a temporary built per call is enough.
    return Im2Seq(ctx, in_channels).forward(ctx, encoder.forward(ctx, x, eps));
}

Im2Seq::Im2Seq(ModelContext* /*ctx*/, int in_channels) : in_channels(in_channels) {}

ggml_tensor* Im2Seq::forward(ModelContext* ctx, ggml_tensor* x) const {
    ggml_context* c = ctx->ctx_compute.get();
    const int64_t H = x->ne[1];
    // Each image column becomes one token, so the feature map must have collapsed to one row; the
    // recognizer pipeline's run refuses other heights before this point.
    GGML_ASSERT(H == 1 && "H must be 1");
    ggml_tensor* t = ggml_reshape_3d(c, x, x->ne[0], x->ne[2], x->ne[3]);
    // (W, C, N) becomes (C, W, N): tokens ordered left to right, with channels fastest.
    return ggml_cont(c, ggml_permute(c, t, 1, 0, 2, 3));
}

CTCHead::CTCHead(ModelContext* ctx, int in_channels, int out_channels)
    : in_channels(in_channels), out_channels(out_channels), fc(ctx, in_channels, out_channels, true) {}

ggml_tensor* CTCHead::forward(ModelContext* ctx, ggml_tensor* x) const {
    using L = FoldedConv::Layout;
    // The folded form reads and writes the CWHN layout, the same token layout the unfolded Linear
    // uses.
    ggml_tensor* y = folded.ready() ? folded.forward(ctx, x, L::CWHN, L::CWHN) : fc.forward(ctx, x);
    // Softmax over the first axis, the class axis, so each token's class scores sum to one.
    return ggml_soft_max_inplace(ctx->ctx_compute.get(), y);
}

MultiHead::MultiHead(ModelContext* ctx, int in_channels, int out_channels, int dims, int depth, int hidden_dims,
                     IntOrPair kernel_size, bool use_guide, int extra_in, int extra_out)
    : in_channels(in_channels),
      out_channels(out_channels),
      dims(dims),
      depth(depth),
      hidden_dims(hidden_dims),
      kernel_size(kernel_size),
      use_guide(use_guide),
      extra_in(extra_in),
      extra_out(extra_out),
      ctc_encoder(ctx, "encoder_with_svtr", in_channels, out_channels, hidden_dims, dims, depth, kernel_size,
                  use_guide),
      ctc_head(ctx, hidden_dims, out_channels) {}

ggml_tensor* MultiHead::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    return ctc_head.forward(ctx, ctc_encoder.forward(ctx, x, eps));
}

// ---- network ----

TextRecognizer::TextRecognizer(ModelContext* ctx, const TextRecognizerConfig& config) : config(config) {
    backbone = LCNetV3(ctx, config.scale, config.conv_kxk_num, config.lr_mult_list, config.lab_lr, false);
    head =
        MultiHead(ctx, config.head_in_channels, config.head_out_channels, config.dims, config.depth, config.hidden_dims,
                  config.kernel_size, config.use_guide, config.head_in_channels, config.head_out_channels);
}

ggml_tensor* TextRecognizer::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    std::vector<ggml_tensor*> out = backbone.forward(ctx, x, eps);
    // The recognizer uses only the backbone's last stage, so exactly one output map is required.
    GGML_ASSERT(out.size() == 1);
    return head.forward(ctx, out.back(), eps);
}

// ---- weight names ----

namespace {

// A width the file decides: the bound weight's extent; 1 when there is none, so that a
// file without outputs is refused by the shape check.
int file_width(const ggml_tensor* weight, int axis) {
    // Axis 1 of a Linear weight is its output width; a null weight or a non-positive extent falls
    // back to 1.
    return weight != nullptr && weight->ne[axis] > 0 ? static_cast<int>(weight->ne[axis]) : 1;
}

}  // namespace

void ConvBNLayer2::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "conv", conv, "norm", norm);
}

void Attention::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "qkv", qkv, "proj", proj);
}

void Mlp::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    // The hidden width is set before the children add their slots, so fc1's output and fc2's input
    // take the bound weight's width.
    fc1.out = fc2.in = file_width(fc1.weight, 1);
    kavri::add_children(slots, prefix, "fc1", fc1, "fc2", fc2);
}

void Block::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "mixer", mixer, "mlp", mlp, "norm1", norm1, "norm2", norm2);
}

void EncoderWithSVTR::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "conv1", conv1, "conv2", conv2, "conv3", conv3, "conv4", conv4,
                        "conv1x1", conv1x1, "svtr_block", svtr_block, "norm", norm);
}

void SequenceEncoder::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    encoder.add_slots(slots, join_name(prefix, "encoder"));
}

void CTCHead::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    // The class count is read from the bound fc weight, so a dictionary model of any size fits
    // without a config change.
    fc.out = file_width(fc.weight, 1);
    fc.add_slots(slots, join_name(prefix, "fc"));
}

void MultiHead::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "ctc_encoder", ctc_encoder, "ctc_head", ctc_head);
}

void map_ConvBNLayer2(WeightMap& map, const std::string& prefix, ConvBNLayer2& layer) {
    bind_slots(map, prefix, layer);
}

void map_Attention(WeightMap& map, const std::string& prefix, Attention& attn) { bind_slots(map, prefix, attn); }

void map_Mlp(WeightMap& map, const std::string& prefix, Mlp& mlp) { bind_slots(map, prefix, mlp); }

void map_Block(WeightMap& map, const std::string& prefix, Block& block) { bind_slots(map, prefix, block); }

void map_EncoderWithSVTR(WeightMap& map, const std::string& prefix, EncoderWithSVTR& enc) {
    bind_slots(map, prefix, enc);
}

void map_SequenceEncoder(WeightMap& map, const std::string& prefix, SequenceEncoder& enc) {
    bind_slots(map, prefix, enc);
}

void map_CTCHead(WeightMap& map, const std::string& prefix, CTCHead& head) { bind_slots(map, prefix, head); }

void map_MultiHead(WeightMap& map, const std::string& prefix, MultiHead& head) { bind_slots(map, prefix, head); }

// Binds every weight name under the "backbone" and "head" prefixes into weight_tensors_kv_map;
// check_weight_set later compares that map with weight_set_map.
void TextRecognizer::create_weight_tensors_map(ModelContext* /*ctx*/) {
    map_LCNetV3(weight_tensors_kv_map, "backbone", backbone);
    map_MultiHead(weight_tensors_kv_map, "head", head);
}

bool TextRecognizer::check_weight_set() const { return check_all_weights_set(weight_tensors_kv_map, weight_set_map); }

// Uses the same prefixes as create_weight_tensors_map, so both give the same names for the same
// tensors.
kavri::WeightSlots TextRecognizer::weight_slots() {
    kavri::WeightSlots slots;
    backbone.add_slots(slots, "backbone");
    head.add_slots(slots, "head");
    return slots;
}

// ---- pipeline ----

TextRecognizerPipelineImpl::~TextRecognizerPipelineImpl() {
    // The network's tensor pointers point into model_ctx's contexts, so the network is released
    // before the context that owns those tensors.
    model.reset();
    model_ctx.reset();
}

bool TextRecognizerPipelineImpl::load_model(const std::string& path) { return load_network(path, model_ctx, model); }

InferenceResult TextRecognizerPipelineImpl::run(const xt::xarray<float>& input) const {
    if (!model || !model_ctx) {
        return failed_run("Model not loaded");
    }
    if (input.dimension() != 4) {
        return failed_run("Recognizer input must be 4-D {N, 3, H, W}, got " + std::to_string(input.dimension()) +
                          " dimensions");
    }
    const auto& s = input.shape();
    // The backbone's output extent along each axis is computed without building a graph.
    const int64_t rows = model->backbone.output_extent(static_cast<int64_t>(s[2]), true);
    const int64_t cols = model->backbone.output_extent(static_cast<int64_t>(s[3]), false);
    // A bad shape is returned as a failed result here, because shape asserts inside the graph
    // (Im2Seq's single row among them) would abort the process.
    if (s[0] < 1 || s[1] != 3 || rows != 1 || cols < 1) {
        return failed_run(
            "Recognizer input must be {N >= 1, 3, H, W} with a height of 33 to 80 (one feature row) and a width of "
            "at least 5, got " +
            shape_text(input));
    }
    ModelContext* ctx = model_ctx.get();
    const TextRecognizer* net = model.get();
    // The lambda captures raw pointers to objects this pipeline owns; xs[0] is the tensor that
    // compute_graph creates for input.
    return compute_graph(ctx, {&input}, [ctx, net](const std::vector<ggml_tensor*>& xs, ggml_tensor* eps) {
        return net->forward(ctx, xs[0], eps);
    });
}

void TextRecognizerPipelineImpl::print_model_info() const {
    if (!model) {
        std::cout << "Recognition model not loaded" << std::endl;
        return;
    }
    std::cout << "Recognition model information:" << std::endl;
    std::cout << model->config;
    std::cout << std::endl;
}

void TextRecognizerPipelineImpl::print_result(const InferenceResult& r) const { print_inference_result(r); }

std::unique_ptr<TextRecognizerPipeline> create_text_recognizer_pipeline() {
    // Logging is set up before the pipeline exists, so messages from its later model loading go
    // through it.
    setup_ggml_logging();
    return std::make_unique<TextRecognizerPipelineImpl>();
}

}  // namespace pellan_ocr
