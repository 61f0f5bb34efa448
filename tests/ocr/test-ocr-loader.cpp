// Loading the two networks from GGUF: broken files are refused with a message before any
// graph sees them, and the runtime refuses inputs ggml would abort on.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include "ocr-det-impl.h"
#include "ocr-rec-impl.h"
#include "ocr-test-support.h"

namespace {

using namespace pellan_ocr;
using kavri_fixture::OcrFixtureOptions;

// One loader case: which network it builds, how the fixture is damaged, whether load_model must
// succeed, and the messages it must print.
struct LoaderCase {
    const char* name;
    bool det;
    OcrFixtureOptions options;
    bool loads;
    std::vector<std::string> messages;  // each must appear on the standard error stream
};

void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

// Each helper below damages one named tensor in one way and leaves every other option at its
// default.
OcrFixtureOptions missing(const std::string& n) {
    OcrFixtureOptions o;
    o.tensors.omit = n;
    return o;
}
OcrFixtureOptions extra(const std::string& n) {
    OcrFixtureOptions o;
    o.tensors.extra = n;
    return o;
}
OcrFixtureOptions wrong_shape(const std::string& n) {
    OcrFixtureOptions o;
    o.tensors.wrong_shape = n;
    return o;
}
OcrFixtureOptions wrong_type(const std::string& n, ggml_type type) {
    OcrFixtureOptions o;
    o.tensors.wrong_type = n;
    o.tensors.type = type;
    return o;
}

std::vector<LoaderCase> loader_cases() {
    // Shared prefix of the recognizer encoder tensor names used by several cases.
    const std::string E = "head.ctc_encoder.encoder";
    OcrFixtureOptions f16;
    f16.kernel_type = GGML_TYPE_F16;
    // A tensor in the file that no slot names only prints a message and still loads; a missing,
    // misshaped or mistyped tensor makes loading fail.
    return {
        {"det_complete", true, {}, true, {}},
        {"rec_complete", false, {}, true, {}},
        {"det_f16_kernels", true, f16, true, {}},
        {"rec_f16_kernels_and_matrices", false, f16, true, {}},
        {"det_missing_tensor",
         true,
         missing("neck.inp_conv.2.se_block.conv1.bias"),
         false,
         {"Unknown tensor created in model: neck.inp_conv.2.se_block.conv1.bias",
          "Weight tensor neck.inp_conv.2.se_block.conv1.bias not set"}},
        {"rec_missing_tensor",
         false,
         missing(E + ".svtr_block.1.norm2.weight"),
         false,
         {"Unknown tensor created in model: " + E + ".svtr_block.1.norm2.weight",
          "Weight tensor " + E + ".svtr_block.1.norm2.weight not set"}},
        {"det_extra_tensor",
         true,
         extra("neck.unused.weight"),
         true,
         {"Unknown tensor in model file: neck.unused.weight"}},
        {"rec_extra_tensor",
         false,
         extra("head.ctc_head.extra"),
         true,
         {"Unknown tensor in model file: head.ctc_head.extra"}},
        {"det_wrong_kernel_shape",
         true,
         wrong_shape("head.binarize.conv3.weight"),
         false,
         {"Weight tensor head.binarize.conv3.weight has shape [3, 2, 1, 24], expected [2, 2, 1, 24]"}},
        {"det_wrong_norm_shape",
         true,
         wrong_shape("backbone.blocks5.2.dw_conv.identity.running_var"),
         false,
         {"Weight tensor backbone.blocks5.2.dw_conv.identity.running_var has shape [193, 1, 1, 1]"}},
        {"rec_wrong_hidden_width",
         false,
         wrong_shape(E + ".svtr_block.0.mlp.fc2.weight"),
         false,
         {"Weight tensor " + E + ".svtr_block.0.mlp.fc2.weight has shape [241, 120, 1, 1], expected [240, 120, 1, 1]"}},
        {"rec_wrong_bias_width",
         false,
         wrong_shape(E + ".svtr_block.1.mlp.fc1.bias"),
         false,
         {"Weight tensor " + E + ".svtr_block.1.mlp.fc1.bias has shape [241, 1, 1, 1], expected [240, 1, 1, 1]"}},
        {"rec_wrong_affine_shape",
         false,
         wrong_shape("backbone.blocks3.1.pw_conv.lab.scale"),
         false,
         {"Weight tensor backbone.blocks3.1.pw_conv.lab.scale has shape [2, 1, 1, 1]"}},
        {"det_f16_norm",
         true,
         wrong_type("backbone.conv1.bn.running_mean", GGML_TYPE_F16),
         false,
         {"Weight tensor backbone.conv1.bn.running_mean has type f16, expected f32"}},
        {"rec_f16_affine",
         false,
         wrong_type("backbone.blocks6.3.dw_conv.act.lab.bias", GGML_TYPE_F16),
         false,
         {"Weight tensor backbone.blocks6.3.dw_conv.act.lab.bias has type f16, expected f32"}},
        {"rec_integer_matrix",
         false,
         wrong_type("head.ctc_head.fc.weight", GGML_TYPE_I32),
         false,
         {"Weight tensor head.ctc_head.fc.weight has type i32, expected f32 or f16"}},
        {"det_integer_kernel",
         true,
         wrong_type("backbone.blocks4.0.dw_conv.conv_kxk.2.conv.weight", GGML_TYPE_I32),
         false,
         {"has type i32, expected f32 or f16"}},
    };
}

class OcrLoaderTest : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(OcrLoaderTest, LoadsOrRefuses) {
    const LoaderCase& lc = GetParam();
    // Each case writes into its own folder, so cases never read each other's damaged model.
    const std::string path = ocr_test::scratch(std::string("ocr-loader-") + lc.name) + "/model.gguf";
    if (lc.det) {
        kavri_fixture::write_ocr_detector(path, lc.options);
    } else {
        kavri_fixture::write_ocr_recognizer(path, lc.options);
    }
    std::unique_ptr<TextDetectorPipelineImpl> det;
    std::unique_ptr<TextRecognizerPipelineImpl> rec;
    ::testing::internal::CaptureStderr();
    bool loaded;
    if (lc.det) {
        det = std::make_unique<TextDetectorPipelineImpl>();
        loaded = det->load_model(path);
    } else {
        rec = std::make_unique<TextRecognizerPipelineImpl>();
        loaded = rec->load_model(path);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, lc.loads) << err;
    for (const std::string& m : lc.messages) {
        EXPECT_NE(err.find(m), std::string::npos) << "missing \"" << m << "\" in:\n" << err;
    }
    // A refused file leaves no network behind; a loaded one runs.
    if (lc.det) {
        // A failed load must leave the model pointer null rather than a partly built network.
        EXPECT_EQ(det->model != nullptr, lc.loads);
        if (lc.loads) {
            // A successfully loaded network must also run on random input and give a rank-4
            // output.
            EXPECT_EQ(det->run(ocr_test::random_array({1, 3, 32, 32}, 1)).output.dimension(), 4u);
        }
    } else {
        EXPECT_EQ(rec->model != nullptr, lc.loads);
        if (lc.loads) {
            // A height of 48 lies inside the recognizer's accepted range of 33 to 80 rows shown in
            // the input table below.
            EXPECT_EQ(rec->run(ocr_test::random_array({1, 3, 48, 16}, 1)).output.dimension(), 4u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, OcrLoaderTest, ::testing::ValuesIn(loader_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// After a failed load, run() prints "Model not loaded" and returns a result whose output has rank
// 0 instead of aborting.
TEST(OcrLoader, MissingFileThenRunReportsModelNotLoaded) {
    TextDetectorPipelineImpl det;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(det.load_model("/nonexistent/det.gguf"));
    InferenceResult r = det.run(ocr_test::random_array({1, 3, 32, 32}, 1));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load model from /nonexistent/det.gguf"), std::string::npos) << err;
    EXPECT_NE(err.find("Model not loaded"), std::string::npos) << err;
    EXPECT_EQ(r.output.dimension(), 0u);
}

// One flipped bit in a dimension: the header declares terabytes the file does not hold.
TEST(OcrLoader, HeaderDeclaringTerabytesIsRefused) {
    const std::string dir = ocr_test::scratch("ocr-loader-terabytes");
    // The shared fixtures are copied so that damaging them here does not affect other tests that
    // use them.
    std::filesystem::copy_file(ocr_test::detector_fixture(), dir + "/det.gguf");
    std::filesystem::copy_file(ocr_test::recognizer_fixture(), dir + "/rec.gguf");
    // Sets the declared row count of one tensor to 2^36, so the header describes far more data
    // than the file holds and loading must report that the data "lies beyond" the file.
    kavri_fixture::declare_tensor_rows(dir + "/det.gguf", "backbone.conv1.conv.weight", uint64_t(1) << 36);
    kavri_fixture::declare_tensor_rows(dir + "/rec.gguf", "head.ctc_head.fc.weight", uint64_t(1) << 36);
    TextDetectorPipelineImpl det;
    TextRecognizerPipelineImpl rec;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(det.load_model(dir + "/det.gguf"));
    EXPECT_FALSE(rec.load_model(dir + "/rec.gguf"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* file : {"/det.gguf", "/rec.gguf"}) {
        EXPECT_NE(err.find("Failed to load model from " + dir + file), std::string::npos) << err;
    }
    EXPECT_NE(err.find("lies beyond"), std::string::npos) << err;
    EXPECT_EQ(det.model, nullptr);
    EXPECT_EQ(rec.model, nullptr);
}

// A valid file whose only tensor matches no slot gives nothing to allocate, and loading fails with
// the backend memory message.
TEST(OcrLoader, FileWithNoKnownTensorFailsAllocation) {
    const std::string path = ocr_test::scratch("ocr-loader-foreign") + "/foreign.gguf";
    kavri_fixture::GgufWriter w;
    w.add_tensor("something.else", {4}, {1, 2, 3, 4});
    w.write(path);
    TextRecognizerPipelineImpl rec;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rec.load_model(path));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to allocate backend memory for model tensors"), std::string::npos) << err;
    EXPECT_EQ(rec.model, nullptr);
}

// Every file tensor binds to a slot and every slot to a file tensor.
TEST(OcrLoader, BoundNameCounts) {
    TextDetectorPipelineImpl det;
    TextRecognizerPipelineImpl rec;
    ASSERT_TRUE(det.load_model(ocr_test::detector_fixture()));
    ASSERT_TRUE(rec.load_model(ocr_test::recognizer_fixture()));
    // Counts the names that start with prefix; rfind from position 0 is a starts-with test.
    auto count = [](const WeightMap& m, const std::string& prefix) {
        size_t n = 0;
        for (const auto& e : m) n += e.first.rfind(prefix, 0) == 0;
        return n;
    };
    // The number of bound slots equals the number of tensors the fixture writes, so every file
    // tensor found a slot.
    EXPECT_EQ(det.model->weight_tensors_kv_map.size(), kavri_fixture::ocr_detector_tensors().size());
    EXPECT_EQ(rec.model->weight_tensors_kv_map.size(), kavri_fixture::ocr_recognizer_tensors().size());
    EXPECT_EQ(count(det.model->weight_tensors_kv_map, "neck."), 40u);
    EXPECT_EQ(count(det.model->weight_tensors_kv_map, "head."), 13u);
    EXPECT_EQ(count(rec.model->weight_tensors_kv_map, "head."), 53u);
    // One set flag exists per bound slot, and check_weight_set() succeeds when none is missing.
    EXPECT_EQ(det.model->weight_set_map.size(), det.model->weight_tensors_kv_map.size());
    EXPECT_EQ(rec.model->weight_set_map.size(), rec.model->weight_tensors_kv_map.size());
    EXPECT_TRUE(det.model->check_weight_set());
    // A flag taken away is reported by name.
    rec.model->weight_set_map.erase("head.ctc_head.fc.bias");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(rec.model->check_weight_set());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Weight tensor head.ctc_head.fc.bias not set\n");
}

// Loading again replaces the context: the old network, which points into it, goes first.
TEST(OcrLoader, ReloadReplacesContextAndRuns) {
    // The same file is loaded twice and the same input is run on both networks; the outputs must
    // match bit for bit.
    TextDetectorPipelineImpl det;
    ASSERT_TRUE(det.load_model(ocr_test::detector_fixture()));
    xt::xarray<float> x = ocr_test::random_array({1, 3, 32, 64}, 3);
    InferenceResult first = det.run(x);
    ASSERT_TRUE(det.load_model(ocr_test::detector_fixture()));
    InferenceResult second = det.run(x);
    ASSERT_EQ(second.output.shape(), first.output.shape());
    for (size_t i = 0; i < first.output.size(); i++) {
        ASSERT_EQ(first.output.data()[i], second.output.data()[i]);
    }
}

struct InputCase {
    const char* name;
    bool det;
    std::vector<size_t> shape;
    bool runs;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class OcrInputTest : public ::testing::TestWithParam<InputCase> {};

TEST_P(OcrInputTest, RefusesWhatGgmlWouldAbortOn) {
    // These statics are shared by every input case, so each network is loaded once per process and
    // loaded is computed once.
    static TextDetectorPipelineImpl det;
    static TextRecognizerPipelineImpl rec;
    static const bool loaded =
        det.load_model(ocr_test::detector_fixture()) && rec.load_model(ocr_test::recognizer_fixture());
    ASSERT_TRUE(loaded);
    const InputCase& ic = GetParam();
    xt::xarray<float> x = ocr_test::random_array(ic.shape, 5);
    ::testing::internal::CaptureStderr();
    InferenceResult r = ic.det ? det.run(x) : rec.run(x);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // valid() tells a result that ran apart from a refused one, whose output has rank 0 and whose
    // message contains "input must be".
    EXPECT_EQ(r.valid(), ic.runs) << err;
    if (!ic.runs) {
        EXPECT_EQ(r.output.dimension(), 0u);
        EXPECT_NE(err.find("input must be"), std::string::npos) << err;
    }
}

// According to this table, the detector accepts only rank 4, 3 channels, a non-empty batch, and
// height and width that are multiples of 32; the recognizer accepts rank 4, 3 channels, heights
// from 33 to 80, and a width above 4.
INSTANTIATE_TEST_SUITE_P(Inputs, OcrInputTest,
                         ::testing::Values(InputCase{"det_smallest", true, {1, 3, 32, 32}, true},
                                           InputCase{"det_rank_3", true, {3, 32, 32}, false},
                                           InputCase{"det_rank_5", true, {1, 1, 3, 32, 32}, false},
                                           InputCase{"det_height_not_multiple_of_32", true, {1, 3, 48, 32}, false},
                                           InputCase{"det_width_not_multiple_of_32", true, {1, 3, 32, 40}, false},
                                           InputCase{"det_four_channels", true, {1, 4, 32, 32}, false},
                                           InputCase{"det_empty_batch", true, {0, 3, 32, 32}, false},
                                           InputCase{"rec_line", false, {1, 3, 48, 40}, true},
                                           InputCase{"rec_rank_2", false, {48, 40}, false},
                                           InputCase{"rec_double_height", false, {1, 3, 96, 40}, false},
                                           InputCase{"rec_highest_single_row", false, {1, 3, 80, 40}, true},
                                           InputCase{"rec_one_row_too_high", false, {1, 3, 81, 40}, false},
                                           InputCase{"rec_lowest_single_row", false, {1, 3, 33, 40}, true},
                                           InputCase{"rec_one_row_too_low", false, {1, 3, 32, 40}, false},
                                           InputCase{"rec_too_low", false, {1, 3, 16, 40}, false},
                                           InputCase{"rec_too_narrow", false, {1, 3, 48, 4}, false},
                                           InputCase{"rec_one_channel", false, {1, 1, 48, 40}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The expected output holds only the info message with its trailing line ends stripped; no text
// from the continuation call, the none-level call or the null message appears in it.
TEST(OcrRuntime, LogPrinterStripsLineEndsAndDropsContinuations) {
    ::testing::internal::CaptureStdout();
    print_ggml_log(GGML_LOG_LEVEL_INFO, "loaded\n\r\n", nullptr);
    print_ggml_log(GGML_LOG_LEVEL_CONT, "piece", nullptr);
    print_ggml_log(GGML_LOG_LEVEL_NONE, "none", nullptr);
    print_ggml_log(GGML_LOG_LEVEL_ERROR, nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "loaded\n\n");
}

// Models that were never loaded print a not-loaded line instead of their configuration.
TEST(OcrRuntime, ReportsAndConfigurationPrinters) {
    TextDetectorPipelineImpl det;
    TextRecognizerPipelineImpl rec;
    ::testing::internal::CaptureStdout();
    det.print_model_info();
    rec.print_model_info();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Detection model not loaded\nRecognition model not loaded\n");

    std::ostringstream d, r;
    d << TextDetectorConfig();
    r << TextRecognizerConfig();
    // The default configurations print one field per line; these strings are their default values.
    EXPECT_EQ(d.str(),
              "Det: 1\nBackbone scale: 0.75\nBackbone conv kxk num: 4\nBackbone lab lr: 0.1\nBackbone in channels: 3\n"
              "Neck out channels: 96\nNeck shortcut: 1\nHead k: 50\nHead in channels: 96\n");
    EXPECT_EQ(r.str(),
              "Det: 0\nBackbone scale: 0.95\nBackbone conv kxk num: 4\nBackbone lab lr: 0.1\nBackbone in channels: 3\n"
              "Neck dims: 120\nNeck depth: 2\nNeck hidden dims: 120\nNeck use guide: 1\nHead in channels: 480\n"
              "Head out channels: 6625\n");

    // A 1×1×2×2 array: min -1, max 2, mean (0.5 - 1 + 2 + 0.5) / 4 = 0.5.
    xt::xarray<float> a = {{{{0.5f, -1.0f}, {2.0f, 0.5f}}}};
    ::testing::internal::CaptureStdout();
    det.print_result(InferenceResult(a));
    // An empty result prints shape [] and zeros for min, max and mean.
    det.print_result(InferenceResult());
    // Restores the stream's default float format, because the output above is printed with eight
    // fixed decimals.
    std::cout << std::defaultfloat << std::setprecision(6);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Result shape: [1, 1, 2, 2]\nResult min: -1.00000000\nResult max: 2.00000000\nResult mean: 0.50000000\n"
              "Result first 10 values: 0.50000000 -1.00000000 2.00000000 0.50000000 "
              "Result shape: []\nResult min: 0.00000000\nResult max: 0.00000000\nResult mean: 0.00000000\n"
              "Result first 10 values: 0.00000000 ");
}

// Cases with divisor 16: 12 rounds up to 16; 100 / 16 = 6.25 rounds to 6, giving 96; 243.2 / 16 =
// 15.2 gives 240; 24 / 16 = 1.5 rounds up to 2, giving 32; and 0.5, which rounds to 0, is raised
// to 16.
TEST(OcrLayers, MakeDivisibleAndBackboneWidths) {
    EXPECT_EQ(make_divisible(12, 16, -1), 16);
    EXPECT_EQ(make_divisible(100, 16, -1), 96);
    EXPECT_EQ(make_divisible(0.5f, 16, -1), 16);
    EXPECT_EQ(make_divisible(243.2f, 16, -1), 240);
    EXPECT_EQ(make_divisible(486.4f, 16, -1), 480);
    EXPECT_EQ(make_divisible(24, 16, -1), 32);
}

TEST(OcrLayers, ConstructorChecks) {
    EXPECT_THROW(
        {
            try {
                // This argument list must throw with the exact dilation message below.
                ConvTranspose2d(nullptr, 4, 4, 2, 2, 1, 0, 1, 2, true);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "KAVRIML: ConvTranspose2D dilation != 1 not supported");
                // Rethrowing after the message check lets EXPECT_THROW see the exception type.
                throw;
            }
        },
        std::runtime_error);
    WeightMap map;
    // A transposed convolution without bias binds only its weight.
    ConvTranspose2d plain(nullptr, 4, 4, 2, 2, 0, 0, 1, 1, false);
    map_ConvTranspose2d(map, "up", plain);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.count("up.weight"), 1u);
    // Default-constructed layers are absent and bind nothing, so the map keeps its single entry.
    Conv2D absent;
    BatchNorm2d absent_bn;
    map_Conv2D(map, "x", absent);
    map_BatchNorm2d(map, "y", absent_bn);
    EXPECT_EQ(map.size(), 1u);
    // Pair strides never give an identity branch; an int stride of 2 skips the activation.
    LearnableRepLayer pair(nullptr, 8, 8, 3, std::tuple<int, int>{1, 1}, 8, 4, 1.0f, 0.1f);
    LearnableRepLayer one(nullptr, 8, 8, 3, 1, 8, 4, 1.0f, 0.1f);
    EXPECT_FALSE(pair.identity.present());
    EXPECT_TRUE(one.identity.present());
}

// The binding rules of the map functions, each on a small layer: which names, and that
// each name points at the layer's own member.
struct MapCase {
    const char* name;
    std::function<void(WeightMap&)> bind;
    std::vector<std::string> names;  // sorted
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// Moves the layer into a shared_ptr, so the std::function can be copied by gtest and the bound
// member pointers stay valid for as long as a copy of it exists.
template <typename Layer>
std::function<void(WeightMap&)> binder(void (*map_fn)(WeightMap&, const std::string&, Layer&), Layer layer) {
    auto held = std::make_shared<Layer>(std::move(layer));
    return [map_fn, held](WeightMap& map) { map_fn(map, "p", *held); };
}

std::vector<MapCase> map_cases() {
    const std::vector<std::string> bn = {"p.bias", "p.running_mean", "p.running_var", "p.weight"};
    // LayerNorm binds weight and bias even when default-constructed, unlike the absent Conv2D,
    // BatchNorm2d and ConvBNLayer cases, which bind nothing.
    return {
        {"conv_absent", binder(map_Conv2D, Conv2D()), {}},
        {"conv_without_bias", binder(map_Conv2D, Conv2D(nullptr, 2, 4, 3, 1, 1, 1, 1, false)), {"p.weight"}},
        {"conv_with_bias", binder(map_Conv2D, Conv2D(nullptr, 4, 4, 3, 1, 1, 1, 4, true)), {"p.bias", "p.weight"}},
        {"batch_norm_absent", binder(map_BatchNorm2d, BatchNorm2d()), {}},
        {"batch_norm", binder(map_BatchNorm2d, BatchNorm2d(nullptr, 4)), bn},
        {"conv_bn",
         binder(map_ConvBNLayer, ConvBNLayer(nullptr, 2, 4, 3, 1, 1, 1.0f)),
         {"p.bn.bias", "p.bn.running_mean", "p.bn.running_var", "p.bn.weight", "p.conv.weight"}},
        {"conv_bn_absent", binder(map_ConvBNLayer, ConvBNLayer()), {}},
        {"transpose_without_bias",
         binder(map_ConvTranspose2d, ConvTranspose2d(nullptr, 4, 4, 2, 2, 0, 0, 1, 1, false)),
         {"p.weight"}},
        {"transpose_with_bias",
         binder(map_ConvTranspose2d, ConvTranspose2d(nullptr, 4, 1, 2, 2, 0, 0, 1, 1, true)),
         {"p.bias", "p.weight"}},
        {"layer_norm_default", binder(map_LayerNorm, LayerNorm()), {"p.bias", "p.weight"}},
        {"linear_without_bias", binder(map_Linear, Linear(nullptr, 4, 2, false)), {"p.weight"}},
        {"linear_with_bias", binder(map_Linear, Linear(nullptr, 4, 2, true)), {"p.bias", "p.weight"}},
    };
}

class OcrMapTest : public ::testing::TestWithParam<MapCase> {};

// The names are sorted before comparing, so the test does not depend on the map's iteration order.
TEST_P(OcrMapTest, BindsTheTablesNames) {
    WeightMap map;
    GetParam().bind(map);
    std::vector<std::string> names;
    for (const auto& entry : map) {
        names.push_back(entry.first);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(Rules, OcrMapTest, ::testing::ValuesIn(map_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OcrMap, SlotsAreTheLayersMembersAndALaterBindingWins) {
    WeightMap map;
    ConvBNLayer layer(nullptr, 2, 4, 3, 1, 1, 1.0f);
    map_ConvBNLayer(map, "l", layer);
    // The map stores the addresses of the layer's own members, which loading later fills.
    EXPECT_EQ(map.at("l.conv.weight"), &layer.conv.weight);
    EXPECT_EQ(map.at("l.bn.running_var"), &layer.bn.running_var);
    Linear first(nullptr, 4, 2, true), second(nullptr, 4, 2, false);
    map_Linear(map, "fc", first);
    // Binding the same prefix again overwrites the weight slot; the bias slot keeps pointing at
    // the first layer's member because the second layer binds no bias.
    map_Linear(map, "fc", second);
    EXPECT_EQ(map.at("fc.weight"), &second.weight);
    EXPECT_EQ(map.at("fc.bias"), &first.bias);  // the second binds no bias

    // A block binds its squeeze-excitation only with use_se; the affine blocks always.
    for (bool use_se : {false, true}) {
        WeightMap block_map;
        // use_se is switched after construction, which shows that map_LCNetV3Block reads the flag
        // at binding time.
        LCNetV3Block block(nullptr, 8, 8, 1, 3, true, 2, 1.0f, 0.1f);
        block.use_se = use_se;
        map_LCNetV3Block(block_map, "b", block);
        EXPECT_EQ(block_map.count("b.se.conv1.weight"), use_se ? 1u : 0u);
        EXPECT_EQ(block_map.count("b.se.conv2.bias"), use_se ? 1u : 0u);
        // The affine block inside the activation is bound whatever use_se is.
        EXPECT_EQ(block_map.at("b.dw_conv.act.lab.scale"), &block.dw_conv.act.lab.scale);
        EXPECT_EQ(block_map.count("b.pw_conv.lab.bias"), 1u);
    }
}

}  // namespace
