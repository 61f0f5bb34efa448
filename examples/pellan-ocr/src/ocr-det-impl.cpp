/*
 * Builds the text detector graph from an LCNetV3 backbone, the RSEFPN pyramid neck and the DBHead
 * binarization head, and runs it through a pipeline object. Each part has two routes: plain layers
 * on (W, H, C, N) maps, and, once its FoldedConv members are ready, folded layers on
 * channels-innermost (C, W, H, N) maps. TextDetector::forward takes the folded route only when
 * backbone, neck and head are all folded. On that route the neck's two unconcatenated parts go
 * straight into the head. The weight map and the weight slots use the same part prefixes, and the
 * pipeline checks the input shape before it builds a graph.
 */
#include "ocr-det-impl.h"

#include <iostream>

namespace pellan_ocr {

namespace {
// The pyramid's coarsest level is 1/32 of the input.
constexpr int64_t kDetectorSideMultiple = 32;
// SEModule writes this factor into the inherited gate_scale after the base SELayer has been built
// with 1.0.
constexpr float kSeScale = 1.2f;
}  // namespace

// Writes one labelled line per scalar field; the two vector fields, lr_mult_list and
// neck_in_channels, are not printed.
std::ostream& operator<<(std::ostream& os, const TextDetectorConfig& config) {
    os << "Det: " << config.det << std::endl;
    os << "Backbone scale: " << config.scale << std::endl;
    os << "Backbone conv kxk num: " << config.conv_kxk_num << std::endl;
    os << "Backbone lab lr: " << config.lab_lr << std::endl;
    os << "Backbone in channels: " << config.in_channels << std::endl;
    os << "Neck out channels: " << config.neck_out_channels << std::endl;
    os << "Neck shortcut: " << config.shortcut << std::endl;
    os << "Head k: " << config.k << std::endl;
    os << "Head in channels: " << config.head_in_channels << std::endl;
    return os;
}

// ---- neck ----

SEModule::SEModule(ModelContext* ctx, int in_channels, int reduction) : SELayer(ctx, in_channels, reduction, 1.0f) {
    gate_scale = kSeScale;
}

// For the odd kernels used here, padding kernel_size / 2 keeps W and H unchanged (1 gives 0, 3
// gives 1), so each pyramid level keeps its size and the x2 steps between levels line up.
RSELayer::RSELayer(ModelContext* ctx, int in_channels, int out_channels, int kernel_size, bool shortcut)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      shortcut(shortcut),
      in_conv(ctx, in_channels, out_channels, kernel_size, 1, kernel_size / 2, 1, 1, false),
      se_block(ctx, out_channels, 4) {}

ggml_tensor* RSELayer::forward(ModelContext* ctx, ggml_tensor* x) const {
    // With in_conv folded, the map is turned channels-innermost, run through forward_cwhn and
    // turned back, so callers see the same layout on both routes.
    if (folded.ready()) {
        ggml_context* c = ctx->ctx_compute.get();
        return to_whcn(c, forward_cwhn(ctx, to_cwhn(c, x)));
    }
    ggml_tensor* t = in_conv.forward(ctx, x);
    ggml_tensor* s = se_block.forward(ctx, t);
    // With shortcut, the SE output is added to the convolution output it was computed from;
    // without it, only the SE output is returned.
    return shortcut ? ggml_add(ctx->ctx_compute.get(), t, s) : s;
}

ggml_tensor* RSELayer::forward_cwhn(ModelContext* ctx, ggml_tensor* x, const FoldedConv* conv) const {
    using L = FoldedConv::Layout;
    // A conv passed by the caller (the fused backbone-plus-ins_conv product) replaces folded; both
    // read and write CWHN.
    ggml_tensor* t = (conv != nullptr ? *conv : folded).forward(ctx, x, L::CWHN, L::CWHN);
    ggml_tensor* s = se_block.forward_cwhn(ctx, t);
    return shortcut ? ggml_add(ctx->ctx_compute.get(), t, s) : s;
}

// Per input level: one ins_conv (1x1 to out_channels) and one inp_conv (3x3 to out_channels / 4).
// Four levels of out_channels / 4 concatenate back to out_channels, e.g. 96 gives four 24-channel
// maps. unused_flag is only stored.
RSEFPN::RSEFPN(ModelContext* ctx, std::vector<int> in_channels, int out_channels, bool shortcut, bool flag)
    : in_channels(std::move(in_channels)), out_channels(out_channels), shortcut(shortcut), unused_flag(flag) {
    for (int in : this->in_channels) {
        ins_conv.emplace_back(ctx, in, out_channels, 1, shortcut);
        inp_conv.emplace_back(ctx, out_channels, out_channels / 4, 3, shortcut);
    }
}

// Indexes 0 to 3 are fixed, so both layer lists and features must hold four levels, finest first.
ggml_tensor* RSEFPN::forward(ModelContext* ctx, std::vector<ggml_tensor*> features) const {
    ggml_context* c = ctx->ctx_compute.get();
    if (folded()) {
        // features is taken by value, so the conversion replaces only this call's copies.
        for (ggml_tensor*& f : features) f = to_cwhn(c, f);
        return to_whcn(c, forward_cwhn(ctx, features));
    }
    auto up = [c](ggml_tensor* t, int f) { return ggml_upscale(c, t, f, GGML_SCALE_MODE_NEAREST); };

    ggml_tensor* in5 = ins_conv[3].forward(ctx, features[3]);
    ggml_tensor* in4 = ins_conv[2].forward(ctx, features[2]);
    ggml_tensor* in3 = ins_conv[1].forward(ctx, features[1]);
    ggml_tensor* in2 = ins_conv[0].forward(ctx, features[0]);

    // Top-down: each coarser sum is doubled and added to the next finer projection, so sizes must
    // halve exactly between levels, e.g. 160, 80, 40, 20 for a 640 input.
    ggml_tensor* out4 = ggml_add(c, in4, up(in5, 2));
    ggml_tensor* out3 = ggml_add(c, in3, up(out4, 2));
    ggml_tensor* out2 = ggml_add(c, in2, up(out3, 2));

    // Each level's 3x3 output is enlarged to the finest size (8x from the coarsest, then 4x, 2x)
    // so that all four can be concatenated.
    ggml_tensor* p5 = up(inp_conv[3].forward(ctx, in5), 8);
    ggml_tensor* p4 = up(inp_conv[2].forward(ctx, out4), 4);
    ggml_tensor* p3 = up(inp_conv[1].forward(ctx, out3), 2);
    ggml_tensor* p2 = inp_conv[0].forward(ctx, out2);

    // Axis 2 is the channel axis in this layout; the order p5, p4, p3, p2 is the same one the
    // folded route produces.
    return ggml_concat(c, ggml_concat(c, ggml_concat(c, p5, p4, 2), p3, 2), p2, 2);
}

bool RSEFPN::stages_fused() const {
    // Fused products count only when there is one per ins_conv layer; the empty list left when
    // fusion was not possible means not fused.
    if (ins_from_stages.size() != ins_conv.size() || ins_conv.empty()) return false;
    for (const FoldedConv& f : ins_from_stages) {
        if (!f.ready()) return false;
    }
    return true;
}

bool RSEFPN::folded() const {
    for (const auto* levels : {&ins_conv, &inp_conv}) {
        for (const RSELayer& l : *levels) {
            if (!l.folded.ready()) return false;
        }
    }
    // Empty lists count as not folded, so a neck without levels always takes the plain route.
    return !ins_conv.empty();
}

namespace {

// Nearest x2 enlargement of a channels-innermost map (C, W, H, N).
ggml_tensor* up2_cwhn(ggml_context* c, ggml_tensor* t) {
    // Keeps channels and batch and doubles W and H: (24, 80, 80, 1) becomes (24, 160, 160, 1).
    return ggml_interpolate(c, t, t->ne[0], 2 * t->ne[1], 2 * t->ne[2], t->ne[3], GGML_SCALE_MODE_NEAREST);
}

// fine + the nearest x2 enlargement of coarse, both (C, W, H, N): fine seen as
// (2C, W/2, 2, H/2 * N) and coarse as (C, W/2, 1, H/2 * N) line up the pixel pairs in a row
// with the first axis and the row pairs with the third, so the add's broadcast enlarges.
ggml_tensor* add_up2_cwhn(ggml_context* c, ggml_tensor* fine, ggml_tensor* coarse) {
    const int64_t C = fine->ne[0], W = fine->ne[1], H = fine->ne[2], N = fine->ne[3];
    // Coarse must be exactly half of fine in W and H, with the same C and N; this also forces W
    // and H to be even.
    GGML_ASSERT(coarse->ne[0] == C && 2 * coarse->ne[1] == W && 2 * coarse->ne[2] == H && coarse->ne[3] == N);
    // Example with C = 24 and W = H = 40: fine is seen as (48, 20, 2, 20N), and coarse (24, 20,
    // 20, N) as (24, 20, 1, 20N). The add repeats coarse twice along the first and third axes.
    ggml_tensor* f = ggml_reshape_4d(c, fine, 2 * C, W / 2, 2, H / 2 * N);
    ggml_tensor* k = ggml_reshape_4d(c, coarse, C, W / 2, 1, H / 2 * N);
    // The sum lies in fine's memory order, so reshaping it back restores (C, W, H, N).
    return ggml_reshape_4d(c, ggml_add(c, f, k), C, W, H, N);
}

}  // namespace

ggml_tensor* RSEFPN::forward_cwhn(ModelContext* ctx, const std::vector<ggml_tensor*>& features,
                                  bool from_stages) const {
    // The coarse part holds the p5, p4 and p3 channels and fine holds p2, so the result has the
    // same channel order as forward.
    const auto [coarse, fine] = forward_parts_cwhn(ctx, features, from_stages);
    ggml_context* c = ctx->ctx_compute.get();
    return ggml_concat(c, up2_cwhn(c, coarse), fine, 0);
}

std::pair<ggml_tensor*, ggml_tensor*> RSEFPN::forward_parts_cwhn(ModelContext* ctx,
                                                                 const std::vector<ggml_tensor*>& features,
                                                                 bool from_stages) const {
    ggml_context* c = ctx->ctx_compute.get();
    // from_stages needs one ready fused product per level.
    GGML_ASSERT(!from_stages || stages_fused());
    auto ins = [&](size_t i) {
        // With from_stages, each ins_conv runs the fused product, so features[i] are the backbone
        // stages before their narrowing 1x1.
        return ins_conv[i].forward_cwhn(ctx, features[i], from_stages ? &ins_from_stages[i] : nullptr);
    };
    ggml_tensor* in5 = ins(3);
    ggml_tensor* in4 = ins(2);
    ggml_tensor* in3 = ins(1);
    ggml_tensor* in2 = ins(0);

    // The top-down sums use the broadcast add and do not build an enlarged copy of the coarser
    // map.
    ggml_tensor* out4 = add_up2_cwhn(c, in4, in5);
    ggml_tensor* out3 = add_up2_cwhn(c, in3, out4);
    ggml_tensor* out2 = add_up2_cwhn(c, in2, out3);

    ggml_tensor* p5 = inp_conv[3].forward_cwhn(ctx, in5);
    ggml_tensor* p4 = inp_conv[2].forward_cwhn(ctx, out4);
    ggml_tensor* p3 = inp_conv[1].forward_cwhn(ctx, out3);
    ggml_tensor* p2 = inp_conv[0].forward_cwhn(ctx, out2);

    // Nearest enlargement and the channel concatenation commute: enlarge the coarse part
    // level by level, each time by two.
    ggml_tensor* m = ggml_concat(c, up2_cwhn(c, p5), p4, 0);
    return {ggml_concat(c, up2_cwhn(c, m), p3, 0), p2};
}

// ---- head ----

Head::Head(ModelContext* ctx, int in_channels) : in_channels(in_channels) {
    // c is a quarter of the input, e.g. 96 gives 24. The two transposed convolutions each double W
    // and H, so the output has one channel at 4x the neck's size.
    const int c = in_channels / 4;
    conv1 = Conv2D(ctx, in_channels, c, 3, 1, 1, 1, 1, false);
    conv_bn1 = BatchNorm2d(ctx, c);
    conv2 = ConvTranspose2d(ctx, c, c, 2, 2, 0, 0, 1, 1, true);
    conv_bn2 = BatchNorm2d(ctx, c);
    conv3 = ConvTranspose2d(ctx, c, 1, 2, 2, 0, 0, 1, 1, true);
}

ggml_tensor* Head::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    ggml_context* c = ctx->ctx_compute.get();
    if (folded()) {
        // One channel: (1, W, H, N) is (W, H, 1, N).
        ggml_tensor* y = forward_cwhn(ctx, to_cwhn(c, x));
        return ggml_reshape_4d(c, y, y->ne[1], y->ne[2], 1, y->ne[3]);
    }
    // On the plain route eps goes to each batch norm; the folded route has its batch norms baked
    // into the weights and takes no eps.
    ggml_tensor* y = ggml_relu(c, conv_bn1.forward(ctx, conv1.forward(ctx, x), eps));
    y = ggml_relu(c, conv_bn2.forward(ctx, conv2.forward(ctx, y), eps));
    return ggml_sigmoid(c, conv3.forward(ctx, y));
}

ggml_tensor* Head::forward_cwhn(ModelContext* ctx, ggml_tensor* x) const {
    using L = FoldedConv::Layout;
    return tail_cwhn(ctx, folded1.forward(ctx, x, L::CWHN, L::CWHN));
}

ggml_tensor* Head::forward_parts_cwhn(ModelContext* ctx, ggml_tensor* coarse, ggml_tensor* fine) const {
    // Only a Shifted folded1 accepts the two parts directly; any other route first needs the
    // concatenated map.
    if (folded1.route != FoldedConv::Route::Shifted) {
        ggml_context* c = ctx->ctx_compute.get();
        return forward_cwhn(ctx, ggml_concat(c, up2_cwhn(c, coarse), fine, 0));
    }
    return tail_cwhn(ctx, folded1.forward_up2_concat(ctx, coarse, fine));
}

ggml_tensor* Head::tail_cwhn(ModelContext* ctx, ggml_tensor* y) const {
    using L = FoldedConv::Layout;
    ggml_context* c = ctx->ctx_compute.get();
    // This ReLU stands for the one after conv_bn1, which is already folded into folded1 together
    // with conv1.
    y = ggml_relu(c, y);
    y = ggml_relu(c, folded2.forward(ctx, y, L::CWHN, L::CWHN));
    y = folded3.forward(ctx, y, L::CWHN, L::CWHN);
    // folded3 must end with a single channel; the zero channels added during folding only widen
    // its input.
    GGML_ASSERT(y->ne[0] == 1);
    // One channel: as (W, H * N) the sigmoid runs over whole rows, not one value per row.
    const int64_t W = y->ne[1], H = y->ne[2], N = y->ne[3];
    return ggml_reshape_4d(c, ggml_sigmoid(c, ggml_reshape_2d(c, y, W, H * N)), 1, W, H, N);
}

DBHead::DBHead(ModelContext* ctx, int in_channels, float k) : k(k), binarize(ctx, in_channels) {}

// Returns only the binarize head's probability map; k is read only by step_function.
ggml_tensor* DBHead::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    return binarize.forward(ctx, x, eps);
}

ggml_tensor* DBHead::step_function(ModelContext* ctx, ggml_tensor* x, ggml_tensor* y) const {
    ggml_context* c = ctx->ctx_compute.get();
    ggml_tensor* ones = ggml_div(c, x, x);
    return ggml_div(c, ones, ggml_add(c, ggml_scale(c, ggml_sub(c, x, y), -k), ones));
}

// ---- network ----

TextDetector::TextDetector(ModelContext* ctx, const TextDetectorConfig& config) : config(config) {
    backbone = LCNetV3(ctx, config.scale, config.conv_kxk_num, config.lr_mult_list, config.lab_lr, config.det);
    // The neck's level count comes from neck_in_channels, and both neck routes read exactly four
    // levels.
    neck = RSEFPN(ctx, config.neck_in_channels, config.neck_out_channels, config.shortcut, false);
    head = DBHead(ctx, config.head_in_channels, config.k);
}

ggml_tensor* TextDetector::forward(ModelContext* ctx, ggml_tensor* x, ggml_tensor* eps) const {
    // If any one part is not folded, the whole network falls back to the plain route.
    if (backbone.folded() && neck.folded() && head.binarize.folded()) {
        // Channels innermost from the stem to the single-channel output, which is then
        // (W, H, 1, N) as it lies.
        const bool fused = neck.stages_fused();
        std::vector<ggml_tensor*> features = backbone.forward_folded(ctx, x, FoldedConv::Layout::CWHN, !fused);
        const auto [coarse, fine] = neck.forward_parts_cwhn(ctx, features, fused);
        ggml_tensor* y = head.binarize.forward_parts_cwhn(ctx, coarse, fine);
        return ggml_reshape_4d(ctx->ctx_compute.get(), y, y->ne[1], y->ne[2], 1, y->ne[3]);
    }
    // Plain route: the backbone's four feature maps are fused by the neck, then passed to the head
    // with eps.
    std::vector<ggml_tensor*> features = backbone.forward(ctx, x, eps);
    ggml_tensor* fuse = neck.forward(ctx, features);
    return head.forward(ctx, fuse, eps);
}

void RSELayer::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "in_conv", in_conv, "se_block", se_block);
}

void RSEFPN::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "ins_conv", ins_conv, "inp_conv", inp_conv);
}

void Head::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    kavri::add_children(slots, prefix, "conv1", conv1, "conv_bn1", conv_bn1, "conv2", conv2, "conv_bn2", conv_bn2,
                        "conv3", conv3);
}

void DBHead::add_slots(kavri::WeightSlots& slots, const std::string& prefix) {
    binarize.add_slots(slots, join_name(prefix, "binarize"));
}

// Each map_ function hands the object and its prefix to bind_slots.
void map_RSELayer(WeightMap& map, const std::string& prefix, RSELayer& layer) { bind_slots(map, prefix, layer); }

void map_RSEFPN(WeightMap& map, const std::string& prefix, RSEFPN& fpn) { bind_slots(map, prefix, fpn); }

void map_Head(WeightMap& map, const std::string& prefix, Head& head) { bind_slots(map, prefix, head); }

void map_DBHead(WeightMap& map, const std::string& prefix, DBHead& head) { bind_slots(map, prefix, head); }

void TextDetector::create_weight_tensors_map(ModelContext* /*ctx*/) {
    // The prefixes backbone, neck and head are the same ones weight_slots uses, so map keys and
    // slot names for one weight share their prefix.
    map_LCNetV3(weight_tensors_kv_map, "backbone", backbone);
    map_RSEFPN(weight_tensors_kv_map, "neck", neck);
    map_DBHead(weight_tensors_kv_map, "head", head);
}

bool TextDetector::check_weight_set() const { return check_all_weights_set(weight_tensors_kv_map, weight_set_map); }

kavri::WeightSlots TextDetector::weight_slots() {
    kavri::WeightSlots slots;
    backbone.add_slots(slots, "backbone");
    neck.add_slots(slots, "neck");
    head.add_slots(slots, "head");
    return slots;
}

// ---- pipeline ----

TextDetectorPipelineImpl::~TextDetectorPipelineImpl() {
    // Releases the network before the context its tensors were made in.
    model.reset();
    model_ctx.reset();
}

bool TextDetectorPipelineImpl::load_model(const std::string& path) { return load_network(path, model_ctx, model); }

InferenceResult TextDetectorPipelineImpl::run(const xt::xarray<float>& input) const {
    // run is const and never loads a model; load_model must have succeeded first.
    if (!model || !model_ctx) {
        return failed_run("Model not loaded");
    }
    if (input.dimension() != 4) {
        return failed_run("Detector input must be 4-D {N, 3, H, W}, got " + std::to_string(input.dimension()) +
                          " dimensions");
    }
    const auto& s = input.shape();
    // Example: {1, 3, 640, 960} passes; {1, 3, 650, 960} fails because 650 % 32 = 10; sides below
    // 32, including 0, fail too.
    const bool sides_ok = s[2] >= kDetectorSideMultiple && s[3] >= kDetectorSideMultiple &&
                          s[2] % kDetectorSideMultiple == 0 && s[3] % kDetectorSideMultiple == 0;
    if (s[0] < 1 || s[1] != 3 || !sides_ok) {
        return failed_run("Detector input must be {N >= 1, 3, H, W} with H and W positive multiples of 32, got " +
                          shape_text(input));
    }
    ModelContext* ctx = model_ctx.get();
    const TextDetector* net = model.get();
    // The lambda holds raw pointers owned by this object, so both must stay alive while
    // compute_graph runs; xs[0] is the graph tensor made from input.
    return compute_graph(ctx, {&input}, [ctx, net](const std::vector<ggml_tensor*>& xs, ggml_tensor* eps) {
        return net->forward(ctx, xs[0], eps);
    });
}

void TextDetectorPipelineImpl::print_model_info() const {
    if (!model) {
        std::cout << "Detection model not loaded" << std::endl;
        return;
    }
    std::cout << "Detection model information:" << std::endl;
    std::cout << model->config;
    std::cout << std::endl;
}

void TextDetectorPipelineImpl::print_result(const InferenceResult& r) const { print_inference_result(r); }

std::unique_ptr<TextDetectorPipeline> create_text_detector_pipeline() {
    // ggml logging is set up on each call, before the pipeline object is created.
    setup_ggml_logging();
    return std::make_unique<TextDetectorPipelineImpl>();
}

}  // namespace pellan_ocr
