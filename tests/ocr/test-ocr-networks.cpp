// Both networks and their layers against the independent torch reference, on the same
// random-weight fixture files. ggml's convolution rounds its operands to F16, so the
// tolerances are relative to the reference's magnitude.
#include <functional>
#include <memory>
#include <xtensor/xview.hpp>

#include "ocr-det-impl.h"
#include "ocr-rec-impl.h"
#include "ocr-test-support.h"

namespace {

using namespace pellan_ocr;

// Each network is loaded once per process, and only when a case needs it.
TextDetectorPipelineImpl* det_pipeline() {
    // The lambda runs once, on the first call. A failed load only records a failure through
    // EXPECT_TRUE, and the pipeline is still returned, so every later case runs against it and
    // fails in its own comparison.
    static std::unique_ptr<TextDetectorPipelineImpl> p = [] {
        auto d = std::make_unique<TextDetectorPipelineImpl>();
        EXPECT_TRUE(d->load_model(ocr_test::detector_fixture()));
        return d;
    }();
    return p.get();
}

// A separate static from the detector's, so a run that needs only detector cases never loads the
// recognizer fixture.
TextRecognizerPipelineImpl* rec_pipeline() {
    static std::unique_ptr<TextRecognizerPipelineImpl> p = [] {
        auto r = std::make_unique<TextRecognizerPipelineImpl>();
        EXPECT_TRUE(r->load_model(ocr_test::recognizer_fixture()));
        return r;
    }();
    return p.get();
}

using Build = std::function<ggml_tensor*(ModelContext*, const std::vector<ggml_tensor*>&, ggml_tensor*)>;

// One layer-level comparison. It names the network whose fixture and layer are used, the part
// string handed to ocr_test::reference, the input shapes, the graph builder and the allowed error.
struct LayerCase {
    const char* name;
    bool det;                                 // which fixture and network
    std::string part;                         // the reference's part
    // Each input is filled by random_array with seed 100 plus its index. The same arrays go to
    // both ggml and the reference.
    std::vector<std::vector<size_t>> inputs;  // torch order
    // Receives the network's context, one tensor per entry of inputs in the same order, and the
    // eps tensor from compute_graph. Cases whose layer takes no eps ignore it.
    Build build;
    // Worked example: with tolerance 5e-3 and a reference rms of 0.4, the bound is 5e-3 × 1 =
    // 0.005; with an rms of 4 it grows to 0.02.
    double tolerance;  // max |error| / max(1, rms(reference))
};

// gtest prints a failing parameter through PrintTo. Printing only the name keeps the std::function
// and the shape vectors out of the message.
void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

// Going through the pipelines means the first layer case that touches a network is also the one
// that loads it.
const TextDetector& det_net() { return *det_pipeline()->model; }
const TextRecognizer& rec_net() { return *rec_pipeline()->model; }

std::vector<LayerCase> layer_cases() {
    // The recognizer encoder's prefix, reused to build the attention block's part string.
    const std::string E = "head.ctc_encoder.encoder";
    return {
        {"rep_int_stride_1_with_identity",
         true,
         "rep:backbone.blocks2.0.dw_conv:3:1",
         {{2, 16, 12, 20}},
         [](ModelContext* c, auto& x, auto* eps) {
             // Each builder takes its layer from the loaded network, so the weights under test are
             // the fixture's, not weights made for the test.
             return det_net().backbone.blocks2[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"rep_int_stride_2_no_activation",
         true,
         "rep:backbone.blocks3.0.dw_conv:3:2",
         {{1, 32, 12, 18}},
         [](ModelContext* c, auto& x, auto* eps) {
             return det_net().backbone.blocks3[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        // Maps one pixel wide, and one pixel in all: the depthwise route's other layout.
        {"rep_int_map_one_pixel_wide",
         true,
         "rep:backbone.blocks2.0.dw_conv:3:1",
         {{1, 16, 12, 1}},
         [](ModelContext* c, auto& x, auto* eps) {
             return det_net().backbone.blocks2[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"rep_int_map_one_pixel",
         true,
         "rep:backbone.blocks2.0.dw_conv:3:1",
         {{2, 16, 1, 1}},
         [](ModelContext* c, auto& x, auto* eps) {
             return det_net().backbone.blocks2[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"rep_int_stride_2_map_one_pixel_wide",
         true,
         "rep:backbone.blocks3.0.dw_conv:3:2",
         {{1, 32, 9, 1}},
         [](ModelContext* c, auto& x, auto* eps) {
             // The same stride-2 layer as the case above, on a map one pixel wide with an odd
             // height of 9.
             return det_net().backbone.blocks3[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"rep_pair_stride_halves_height",
         false,
         "rep:backbone.blocks4.0.dw_conv:3:1_2",
         {{1, 64, 12, 10}},
         [](ModelContext* c, auto& x, auto* eps) {
             // With det false, the test body takes the recognizer's context and fixture, matching
             // the network this builder reads.
             return rec_net().backbone.blocks4[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"rep_pair_stride_halves_width",
         false,
         "rep:backbone.blocks5.0.dw_conv:3:2_1",
         {{1, 128, 6, 10}},
         [](ModelContext* c, auto& x, auto* eps) {
             return rec_net().backbone.blocks5[0].dw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"rep_pointwise_with_identity",
         true,
         "rep:backbone.blocks5.1.pw_conv:1:1",
         {{1, 192, 4, 6}},
         [](ModelContext* c, auto& x, auto* eps) {
             return det_net().backbone.blocks5[1].pw_conv.forward(c, x[0], eps);
         },
         5e-3},
        {"backbone_squeeze_excitation",
         true,
         "se:backbone.blocks6.0.se",
         {{2, 192, 5, 7}},
         [](ModelContext* c, auto& x, auto*) { return det_net().backbone.blocks6[0].se.forward(c, x[0]); },
         5e-3},
        {"neck_squeeze_excitation_layer",
         true,
         "rse:neck.inp_conv.0:1",
         {{1, 96, 8, 8}},
         [](ModelContext* c, auto& x, auto*) { return det_net().neck.inp_conv[0].forward(c, x[0]); },
         5e-3},
        {"neck_upsampling_and_concatenation",
         true,
         "neck",
         {{1, 12, 16, 24}, {1, 18, 8, 12}, {1, 42, 4, 6}, {1, 360, 2, 3}},
         [](ModelContext* c, auto& x, auto*) {
             // Four maps at halving sizes (16x24, 8x12, 4x6, 2x3) go in together, with a looser
             // 1e-2 bound than the single layers.
             return det_net().neck.forward(c, {x[0], x[1], x[2], x[3]});
         },
         1e-2},
        {"head_transposed_convolutions",
         true,
         "head",
         {{1, 96, 6, 10}},
         [](ModelContext* c, auto& x, auto* eps) { return det_net().head.forward(c, x[0], eps); },
         5e-3},
        {"svtr_attention_block",
         false,
         "block:" + E + ".svtr_block.0",
         {{2, 10, 120}},
         [](ModelContext* c, auto& x, auto*) {
             // The only case with a three-dimensional input, {2, 10, 120}, and the tightest bound.
             return rec_net().head.ctc_encoder.encoder.svtr_block[0].forward(c, x[0]);
         },
         1e-4},
        {"sequence_encoder_reshapes",
         false,
         "encoder",
         {{2, 480, 1, 9}},
         [](ModelContext* c, auto& x, auto* eps) { return rec_net().head.ctc_encoder.encoder.forward(c, x[0], eps); },
         1e-2},
    };
}

class OcrLayerTest : public ::testing::TestWithParam<LayerCase> {};

TEST_P(OcrLayerTest, MatchesReference) {
    const LayerCase& lc = GetParam();
    // lc.det picks both the context and, through the builder, the network, so the tensors are made
    // in the context of the network whose layer reads them.
    ModelContext* ctx = lc.det ? det_pipeline()->model_ctx.get() : rec_pipeline()->model_ctx.get();
    ASSERT_NE(ctx, nullptr);
    std::vector<xt::xarray<float>> inputs;
    for (size_t i = 0; i < lc.inputs.size(); i++) {
        // Seeds 100, 101, … per input index give the inputs of one case different values, which
        // stay the same from run to run.
        inputs.push_back(ocr_test::random_array(lc.inputs[i], 100 + static_cast<uint32_t>(i)));
    }
    std::vector<const xt::xarray<float>*> input_ptrs;
    // The pointers are taken only after inputs is complete, so no later push_back can reallocate
    // it under them.
    for (const auto& a : inputs) input_ptrs.push_back(&a);
    InferenceResult got = compute_graph(
        ctx, input_ptrs, [&](const std::vector<ggml_tensor*>& xs, ggml_tensor* eps) { return lc.build(ctx, xs, eps); });
    const std::string gguf = lc.det ? ocr_test::detector_fixture() : ocr_test::recognizer_fixture();
    std::vector<float> want = ocr_test::reference(gguf, lc.part, inputs, lc.name);
    // An empty reference stops the case here rather than comparing against nothing.
    ASSERT_FALSE(want.empty());
    ocr_test::Difference d = ocr_test::compare(got.output, want);
    // max(1, rms) keeps small-valued outputs from shrinking the bound below the tolerance itself.
    EXPECT_LE(d.max_abs, lc.tolerance * std::max(1.0, d.ref_rms)) << "reference rms " << d.ref_rms;
}

INSTANTIATE_TEST_SUITE_P(Layers, OcrLayerTest, ::testing::ValuesIn(layer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Whole networks through the pipelines' own run: the test that catches a weight bound to
// the wrong name.
TEST(OcrNetworks, DetectorMatchesReference) {
    // The narrow and flat inputs shrink to maps one pixel wide or high in the backbone.
    const std::vector<std::vector<size_t>> shapes = {{1, 3, 64, 96}, {1, 3, 64, 32}, {1, 3, 32, 64}, {1, 3, 32, 32}};
    for (const auto& shape : shapes) {
        // The trace label is height x width, for example "64x32". The same label also names the
        // reference run.
        const std::string name = std::to_string(shape[2]) + "x" + std::to_string(shape[3]);
        SCOPED_TRACE(name);
        // Every shape uses seed 7 with values in [-2, 2].
        xt::xarray<float> x = ocr_test::random_array(shape, 7, -2.0f, 2.0f);
        InferenceResult got = det_pipeline()->run(x);
        // The network must return one map per image at the input's full size: {1, 1, H, W}.
        ASSERT_EQ(got.output.dimension(), 4u);
        EXPECT_EQ(got.output.shape()[0], 1u);
        EXPECT_EQ(got.output.shape()[1], 1u);
        EXPECT_EQ(got.output.shape()[2], shape[2]);
        EXPECT_EQ(got.output.shape()[3], shape[3]);
        std::vector<float> want = ocr_test::reference(ocr_test::detector_fixture(), "det", {x}, "det-" + name);
        ocr_test::Difference d = ocr_test::compare(got.output, want);
        // A fixed absolute bound, unlike the layer cases, which scale with the reference.
        EXPECT_LE(d.max_abs, 2e-3);
        // The map is not saturated, so the comparison sees the network.
        float lo = 1.0f, hi = 0.0f;
        // lo starts at 1 and hi at 0, so the spread comes only from the reference values. A
        // constant map gives hi - lo of 0 and fails the next check.
        for (float v : want) lo = std::min(lo, v), hi = std::max(hi, v);
        EXPECT_GT(hi - lo, 0.1f);
    }
}

TEST(OcrNetworks, RecognizerMatchesReference) {
    // Two 48x64 line images, seed 8.
    xt::xarray<float> x = ocr_test::random_array({2, 3, 48, 64}, 8);
    InferenceResult got = rec_pipeline()->run(x);
    ASSERT_EQ(got.output.dimension(), 4u);
    // Output is {1, lines, steps, classes}: 2 lines, 8 steps for a width of 64, and 6625 classes.
    EXPECT_EQ(got.output.shape()[0], 1u);
    EXPECT_EQ(got.output.shape()[1], 2u);
    EXPECT_EQ(got.output.shape()[2], 8u);
    EXPECT_EQ(got.output.shape()[3], 6625u);
    std::vector<float> want = ocr_test::reference(ocr_test::recognizer_fixture(), "rec", {x}, "rec");
    ocr_test::Difference d = ocr_test::compare(got.output, want);
    float top = 0.0f;
    for (float v : want) top = std::max(top, v);
    // Probabilities over 6625 classes: compare against the largest one.
    EXPECT_LE(d.max_abs, 2e-2 * top) << "largest reference probability " << top;
    for (size_t n = 0; n < 2; n++) {
        for (size_t t = 0; t < 8; t++) {
            double sum = 0.0;
            // Sums ggml's own output, not the reference. Each line and step must be a distribution
            // over the 6625 classes to within 1e-4.
            for (size_t c = 0; c < 6625; c++) sum += got.output(0, n, t, c);
            EXPECT_NEAR(sum, 1.0, 1e-4);
        }
    }
}

TEST(OcrNetworks, RecognizerLinesDoNotInfluenceEachOther) {
    xt::xarray<float> both = ocr_test::random_array({2, 3, 48, 64}, 9);
    // The range view keeps the batch axis, so the first image alone is still {1, 3, 48, 64}.
    xt::xarray<float> first = xt::view(both, xt::range(0, 1));
    InferenceResult a = rec_pipeline()->run(both);
    InferenceResult b = rec_pipeline()->run(first);
    ASSERT_EQ(b.output.shape()[1], 1u);
    for (size_t i = 0; i < b.output.size(); i++) {
        ASSERT_NEAR(a.output.data()[i], b.output.data()[i], 1e-5);
    }
}

// A batch of two images runs through the batched routes (the folded layers' reordering of
// product rows per image); each image must come out as it does alone.
TEST(OcrNetworks, DetectorImagesDoNotInfluenceEachOther) {
    // Seed 10. Two images go through one run, then each image runs alone.
    xt::xarray<float> both = ocr_test::random_array({2, 3, 64, 96}, 10, -2.0f, 2.0f);
    InferenceResult a = det_pipeline()->run(both);
    ASSERT_EQ(a.output.shape()[0], 2u);
    for (size_t n = 0; n < 2; n++) {
        xt::xarray<float> one = xt::view(both, xt::range(n, n + 1));
        InferenceResult b = det_pipeline()->run(one);
        // Each single run must be exactly half the batched output. Image n's block therefore
        // starts at n × b.output.size().
        ASSERT_EQ(b.output.size() * 2, a.output.size());
        for (size_t i = 0; i < b.output.size(); i++) {
            ASSERT_NEAR(a.output.data()[n * b.output.size() + i], b.output.data()[i], 1e-5) << "image " << n;
        }
    }
}

}  // namespace
