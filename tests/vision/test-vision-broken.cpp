// Broken files and inputs: each gives a message and a false or empty result (or, where a
// weight is missing or the position table is not F32, the fatal check's exception);
// none aborts, and the pipeline stays usable.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <thread>

#include "thread-count.h"
#include "velkan-vision.h"
#include "vision-test-util.h"

using namespace vision_test;
using kavri_fixture::VisionFixtureConfig;
using kavri_fixture::VisionFixtureFaults;

namespace {

// Loads means load_model returned true but still wrote the message to standard error. Refused
// means it returned false with the message and threw nothing. Throws means a std::runtime_error
// whose text holds the message.
enum class Outcome { Loads, Refused, Throws };

// setup edits a default fixture config and fault set before the file is written. name is also the
// test-name suffix and part of the temp directory name, so it must be unique and use only letters,
// digits and underscores.
struct FileCase {
    const char* name;
    std::function<void(VisionFixtureConfig&, VisionFixtureFaults&)> setup;
    Outcome outcome;
    // Matched as a substring with find, so it may be a prefix or fragment of the full line.
    const char* message;  // expected on the standard error stream, or in the exception
};

// The messages show the fixture's defaults: depth 4, 4 heads, hidden size 32. So in {3, 1, 4},
// index 4 equals the depth and falls outside the valid 0..3. Hidden 34 fails the 34 / 4 division.
// Hidden 24 divides to a head size of 6, which is not a multiple of 4. With 30 positions the
// expected width is 25, which is 5 per side squared, while the table was written 30 wide.
const FileCase kFileCases[] = {
    {"key_of_other_type", [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.i32_key = "vision.depth"; },
     Outcome::Refused, "GGUF key vision.depth has type i32, expected u32"},
    {"merge_key_of_other_type",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.i32_key = "vision.spatial_merge_size"; }, Outcome::Refused,
     "GGUF key vision.spatial_merge_size has type i32, expected u32"},
    {"deepstack_f32_array", [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.deepstack_as_f32 = true; },
     Outcome::Refused, "GGUF key vision.deepstack_visual_indexes holds f32 elements, expected i32"},
    {"deepstack_scalar", [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.deepstack_as_scalar = true; },
     Outcome::Refused, "GGUF key vision.deepstack_visual_indexes has type u32, expected an array of i32"},
    {"deepstack_index_twice", [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.deepstack_visual_indexes = {1, 2, 1}; },
     Outcome::Refused, "deepstack index 1 is listed twice"},
    {"deepstack_index_beyond_depth",
     [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.deepstack_visual_indexes = {3, 1, 4}; }, Outcome::Refused,
     "deepstack index 4 is outside depth 4"},
    {"deepstack_index_negative",
     [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.deepstack_visual_indexes = {-1}; }, Outcome::Refused,
     "deepstack index -1 is outside depth 4"},
    {"hidden_not_divisible_by_heads", [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.hidden_size = 34; },
     Outcome::Refused, "hidden_size 34 is not divisible by num_heads 4"},
    {"head_size_not_multiple_of_4", [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.hidden_size = 24; },
     Outcome::Refused, "head size 6 must be a multiple of 4"},
    {"initializer_range_nan",
     [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.initializer_range = std::numeric_limits<float>::quiet_NaN(); },
     Outcome::Refused, "GGUF key vision.initializer_range must be a finite number above 0, got nan"},
    {"initializer_range_infinite",
     [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.initializer_range = std::numeric_limits<float>::infinity(); },
     Outcome::Refused, "GGUF key vision.initializer_range must be a finite number above 0, got inf"},
    {"initializer_range_zero", [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.initializer_range = 0.0f; },
     Outcome::Refused, "GGUF key vision.initializer_range must be a finite number above 0, got 0"},
    {"initializer_range_negative", [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.initializer_range = -0.02f; },
     Outcome::Refused, "GGUF key vision.initializer_range must be a finite number above 0, got -0.02"},
    {"zero_heads", [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.key_overrides["vision.num_heads"] = 0; },
     Outcome::Refused,
     "num_heads must be positive, got 0"},
    {"zero_merge_size",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.key_overrides["vision.spatial_merge_size"] = 0; },
     Outcome::Refused, "spatial_merge_size must be positive, got 0"},
    {"depth_beyond_int",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.key_overrides["vision.depth"] = 0x80000000u; },
     Outcome::Refused, "GGUF key vision.depth is out of range: 2147483648"},
    {"matrix_wrong_shape",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.tensors.wrong_shape = "blocks.1.attn.q_proj.weight"; },
     Outcome::Refused, "Tensor blocks.1.attn.q_proj.weight has shape [33, 32], expected [32, 32]"},
    {"bias_wrong_shape",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.tensors.wrong_shape = "merger.linear_fc2.bias"; },
     Outcome::Refused, "Tensor merger.linear_fc2.bias has shape [25], expected [24]"},
    {"deepstack_norm_wrong_width",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) {
         // In every wrong_shape case the expected and actual shapes differ by one in the first
         // dimension: 33 against 32, 25 against 24, 129 against 128.
         f.tensors.wrong_shape = "deepstack_merger_list.2.norm.weight";
     },
     Outcome::Refused, "Tensor deepstack_merger_list.2.norm.weight has shape [129], expected [128]"},
    {"vector_stored_f16",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) {
         // wrong_type needs both the tensor name and the type to store it as; here an F32 vector
         // is written as F16 and refused by the type check.
         f.tensors.wrong_type = "blocks.0.norm1.weight";
         // Only the type of the one tensor named in wrong_type changes.
         f.tensors.type = GGML_TYPE_F16;
     },
     Outcome::Refused, "Tensor blocks.0.norm1.weight has type f16, expected f32"},
    {"position_table_missing",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.tensors.omit = "pos_embed.weight"; }, Outcome::Refused,
     "Missing tensor pos_embed.weight"},
    {"position_table_not_square",
     [](VisionFixtureConfig& c, VisionFixtureFaults&) { c.num_position_embeddings = 30; }, Outcome::Refused,
     "Tensor pos_embed.weight has shape [32, 30], expected [32, 25]"},
    {"position_table_wrong_width",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.tensors.wrong_shape = "pos_embed.weight"; }, Outcome::Refused,
     "Tensor pos_embed.weight has shape [33, 36], expected [32, 36]"},
    {"position_table_f16",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) {
         // The same F16 fault on the position table is not refused but reaches the byte-size check
         // and throws. Weights that are missing entirely throw through check_weight_set. An extra
         // unknown tensor is only reported, and the load still succeeds.
         f.tensors.wrong_type = "pos_embed.weight";
         // At F16 the tensor's bytes no longer equal sizeof(float) times the table's element
         // count, so the nbytes check fails.
         f.tensors.type = GGML_TYPE_F16;
     },
     Outcome::Throws, "check failed (ggml_nbytes(pos_embed_tensor) == sizeof(float) * pos_embed_array.size()) "},
    {"block_weight_missing",
     [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.tensors.omit = "blocks.3.norm1.bias"; }, Outcome::Throws,
     "check failed (model->check_weight_set()) Failed to load all weight tensors"},
    {"extra_tensor", [](VisionFixtureConfig&, VisionFixtureFaults& f) { f.tensors.extra = "blocks.9.extra.weight"; },
     Outcome::Loads, "Unknown tensor: blocks.9.extra.weight"},
};

// Found by argument-dependent lookup; gtest uses it when printing a failing parameter, so the
// report shows the case name instead of the struct's raw bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; each instance writes and loads its own fixture file.
class VisionBrokenFile : public ::testing::TestWithParam<FileCase> {};

// Fills a rows-by-cols array with seven repeating values: i % 7 gives 0..6, so the values run from
// -0.3 to 0.3. For example, i = 9 gives 2 and so -0.1. Callers pass 16 rows for a (1, 4, 4) grid
// of 1*4*4 patches and 24 columns, the patch width the fixture expects.
xt::xarray<float> pixels(size_t rows, size_t cols) {
    xt::xarray<float> a = xt::xarray<float>::from_shape({rows, cols});
    for (size_t i = 0; i < a.size(); i++) {
        a.data()[i] = static_cast<float>(i % 7) * 0.1f - 0.3f;
    }
    return a;
}

// Loads and returns everything written to the standard error stream; the exception, if
// any, goes to *error.
std::string load_capturing(velkan_vision::PipelineImpl& p, const std::string& path, bool* loaded,
                           std::string* error) {
    ::testing::internal::CaptureStderr();
    // Only std::runtime_error is caught; it ends the load, so *loaded is forced to false before
    // the captured stream is read back.
    try {
        *loaded = p.load_model(path);
    } catch (const std::runtime_error& e) {
        *loaded = false;
        *error = e.what();
    }
    // Reached on both the normal and the caught path, so capture is always ended.
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace

// Writes the broken file, loads it with stderr captured, checks the outcome's contract, then
// checks that the pipeline still answers run.
TEST_P(VisionBrokenFile, GivesMessageAndNoModel) {
    const FileCase& tc = GetParam();
    VisionFixtureConfig config;
    VisionFixtureFaults faults;
    tc.setup(config, faults);
    // One directory per case name, so no two cases share a file.
    const std::string path = kavri_test::temp_dir(std::string("vision_broken_") + tc.name) + "/v.gguf";
    kavri_fixture::write_vision_fixture(path, config, faults);

    velkan_vision::PipelineImpl p;
    bool loaded = false;
    std::string error;
    const std::string err = load_capturing(p, path, &loaded, &error);
    switch (tc.outcome) {
        case Outcome::Loads:
            EXPECT_TRUE(loaded);
            EXPECT_NE(err.find(tc.message), std::string::npos) << err;
            EXPECT_TRUE(error.empty()) << error;
            break;
        case Outcome::Refused:
            EXPECT_FALSE(loaded);
            EXPECT_NE(err.find(tc.message), std::string::npos) << err;
            EXPECT_TRUE(error.empty()) << error;
            break;
        // loaded is not checked here because load_capturing already set it false on catch; what is
        // written to stderr is not compared either.
        case Outcome::Throws:
            EXPECT_NE(error.find(tc.message), std::string::npos) << error;
            break;
    }
    // For Loads the extra tensor was ignored, and the model must still encode a 16-patch image.
    if (tc.outcome == Outcome::Loads) {
        EXPECT_FALSE(p.run(pixels(16, 24), grid_array({{1, 4, 4}})).empty());
        return;
    }
    // Nothing half-loaded is left behind to run on.
    EXPECT_EQ(p.model, nullptr);
    ::testing::internal::CaptureStderr();
    const velkan_vision::InferenceResult r = p.run(pixels(16, 24), grid_array({{1, 4, 4}}));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Model not loaded"), std::string::npos);
    EXPECT_TRUE(r.empty());
    EXPECT_TRUE(r.deepstack_image_embeds.empty());
}

// The generator makes names such as Vision/VisionBrokenFile.GivesMessageAndNoModel/zero_heads from
// each case's name.
INSTANTIATE_TEST_SUITE_P(Vision, VisionBrokenFile, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& info) { return info.param.name; });

// One flipped bit in a dimension: the header declares terabytes the file does not hold.
TEST(VisionBrokenFiles, HeaderDeclaringTerabytesIsRefused) {
    // A good fixture is written first, then only one tensor's declared row count is rewritten, to
    // 2^36, so all other checks pass and only the data-extent check can fail.
    const std::string path = kavri_test::temp_dir("vision_terabytes") + "/vision.gguf";
    kavri_fixture::write_vision_fixture(path);
    kavri_fixture::declare_tensor_rows(path, "blocks.1.mlp.linear_fc1.weight", uint64_t(1) << 36);
    velkan_vision::PipelineImpl p;
    bool loaded = true;
    std::string error;
    const std::string err = load_capturing(p, path, &loaded, &error);
    EXPECT_FALSE(loaded);
    // The load must refuse through the return value and stderr, not throw.
    EXPECT_EQ(error, "");
    EXPECT_NE(err.find("Failed to load model from " + path), std::string::npos) << err;
    EXPECT_NE(err.find("lies beyond"), std::string::npos) << err;
    EXPECT_EQ(p.model, nullptr);
}

// Covers a path that does not exist, a file of plain text, and a zero-length file; each gets a
// fresh pipeline.
TEST(VisionBrokenFiles, UnreadableFiles) {
    const std::string dir = kavri_test::temp_dir("vision_unreadable");
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // loading.
    std::ofstream(dir + "/garbage.gguf") << "this is not a model file";
    // Opening and closing alone leaves an empty file.
    std::ofstream(dir + "/empty.gguf");
    for (const std::string& path : {dir + "/missing.gguf", dir + "/garbage.gguf", dir + "/empty.gguf"}) {
        SCOPED_TRACE(path);
        velkan_vision::PipelineImpl p;
        bool loaded = true;
        std::string error;
        const std::string err = load_capturing(p, path, &loaded, &error);
        EXPECT_FALSE(loaded);
        EXPECT_NE(err.find("Failed to load model from " + path), std::string::npos) << err;
        EXPECT_EQ(p.model, nullptr);
        // After a failed open, run must still return an empty result instead of touching a model.
        EXPECT_TRUE(p.run(pixels(16, 24), grid_array({{1, 4, 4}})).empty());
    }
}

namespace {

// Inputs are built by functions, so the large array of the memory case is allocated only while
// that case runs, not at static initialisation.
struct InputCase {
    const char* name;
    std::function<xt::xarray<float>()> pixel_values;
    std::function<xt::xarray<int>()> grid;
    const char* message;
};

// The patch count is the sum of t*h*w over the rows. For example, (1, 4, 4) plus (1, 2, 2) gives
// 16 + 4 = 20 patches against 16 rows. In side_not_multiple_of_merge, 12 rows equal 1*3*4, so only
// the side of 3 fails. In no_frames, 0 rows match t = 0, so only the zero frame count fails.
// 1800*1800 gives the 3,240,000 patches in the last message.
const InputCase kInputCases[] = {
    {"grid_one_dimensional", [] { return pixels(16, 24); }, [] { return xt::xarray<int>{1, 4, 4}; },
     "Invalid grid_thw: expected one (t, h, w) row per image"},
    {"grid_without_rows", [] { return pixels(16, 24); }, [] { return xt::xarray<int>::from_shape({0, 3}); },
     "Invalid grid_thw: expected one (t, h, w) row per image"},
    {"grid_two_columns", [] { return pixels(16, 24); }, [] { return xt::xarray<int>{{4, 4}}; },
     "Invalid grid_thw: expected one (t, h, w) row per image"},
    {"side_not_multiple_of_merge", [] { return pixels(12, 24); }, [] { return grid_array({{1, 3, 4}}); },
     "Invalid grid_thw row (1, 3, 4)"},
    {"no_frames", [] { return pixels(0, 24); }, [] { return grid_array({{0, 4, 4}}); },
     "Invalid grid_thw row (0, 4, 4)"},
    {"negative_side", [] { return pixels(16, 24); }, [] { return grid_array({{1, -4, -4}}); },
     "Invalid grid_thw row (1, -4, -4)"},
    {"second_image_bad", [] { return pixels(20, 24); }, [] { return grid_array({{1, 4, 4}, {1, 2, 1}}); },
     "Invalid grid_thw row (1, 2, 1)"},
    {"too_few_rows", [] { return pixels(15, 24); }, [] { return grid_array({{1, 4, 4}}); },
     "Invalid pixel_values: 15 rows, but grid_thw holds 16 patches"},
    {"rows_of_one_image_for_two", [] { return pixels(16, 24); }, [] { return grid_array({{1, 4, 4}, {1, 2, 2}}); },
     "Invalid pixel_values: 16 rows, but grid_thw holds 20 patches"},
    {"wrong_patch_vector", [] { return pixels(16, 23); }, [] { return grid_array({{1, 4, 4}}); },
     "Invalid pixel_values: 23 columns, expected 24"},
    {"pixels_three_dimensional", [] { return xt::xarray<float>::from_shape({1, 16, 24}); },
     [] { return grid_array({{1, 4, 4}}); }, "Invalid pixel_values: expected a 2-D array, got 3 dimensions"},
    // The attention scores of 3.24M patches (4 heads) need 168 TB, beyond any address
    // space: the reservation fails cleanly.
    {"attention_beyond_memory", [] { return pixels(1800 * 1800, 24); }, [] { return grid_array({{1, 1800, 1800}}); },
     "Failed to reserve compute buffers for 3240000 patches"},
    {"pixels_default_array", [] { return xt::xarray<float>(); }, [] { return grid_array({{1, 4, 4}}); },
     "Invalid pixel_values: expected a 2-D array, got 0 dimensions"},
};

// Same role as the PrintTo for FileCase: failures print only the name.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

// All input cases load from one good fixture file written once per suite.
class VisionBrokenInput : public ::testing::TestWithParam<InputCase> {
   protected:
    // gtest calls this once before the suite's first test, so path_ is set before any case reads
    // it.
    static void SetUpTestSuite() {
        path_ = kavri_test::temp_dir("vision_broken_input") + "/v.gguf";
        kavri_fixture::write_vision_fixture(path_);
    }
    static std::string path_;
};
// Out-of-class definition of the static member that SetUpTestSuite fills.
std::string VisionBrokenInput::path_;

}  // namespace

// Each case loads a fresh pipeline from the shared file, then checks the bad run and one good run
// on the same object.
TEST_P(VisionBrokenInput, GivesMessageAndEmptyResult) {
    const InputCase& tc = GetParam();
    velkan_vision::PipelineImpl p;
    // ASSERT stops the case here, since the input checks mean nothing without a loaded model.
    ASSERT_TRUE(p.load_model(path_));
    ::testing::internal::CaptureStderr();
    const velkan_vision::InferenceResult r = p.run(tc.pixel_values(), tc.grid());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(tc.message), std::string::npos) << err;
    EXPECT_TRUE(r.empty());
    // Dimension 0 means the embeds array is left default-constructed rather than being an empty
    // 2-D array.
    EXPECT_EQ(r.image_embeds.dimension(), 0u);
    EXPECT_TRUE(r.deepstack_image_embeds.empty());
    // The pipeline still serves valid input.
    EXPECT_FALSE(p.run(pixels(16, 24), grid_array({{1, 4, 4}})).empty());
}

// Named from each case's name, as for the file cases.
INSTANTIATE_TEST_SUITE_P(Vision, VisionBrokenInput, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// free on a pipeline that never loaded, called twice, must be harmless and leave both pointers
// null; run in between only reports.
TEST(VisionLifecycle, NeverLoadedAndFreed) {
    velkan_vision::PipelineImpl p;
    p.free();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(p.run(pixels(16, 24), grid_array({{1, 4, 4}})).empty());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Model not loaded"), std::string::npos);
    p.free();
    EXPECT_EQ(p.ctx, nullptr);
    EXPECT_EQ(p.model, nullptr);
}

// A second load replaces the first model (its configuration too); a failed or aborted
// load leaves no model; a later good load works again.
TEST(VisionLifecycle, ReloadReplacesModel) {
    // a.gguf uses the defaults, b.gguf a wider model, and broken.gguf lacks one weight. Loading
    // them in that order checks replacement, failure and recovery on one pipeline.
    const std::string dir = kavri_test::temp_dir("vision_reload");
    // Hidden 64 over 8 heads gives a head size of 8, a multiple of 4, so this config validates.
    VisionFixtureConfig wide;
    wide.hidden_size = 64;
    wide.num_heads = 8;
    wide.deepstack_visual_indexes = {0, 2};
    kavri_fixture::write_vision_fixture(dir + "/a.gguf");
    kavri_fixture::write_vision_fixture(dir + "/b.gguf", wide);
    VisionFixtureFaults missing;
    missing.tensors.omit = "merger.norm.bias";
    // {} keeps the default config; only the fault differs.
    kavri_fixture::write_vision_fixture(dir + "/broken.gguf", {}, missing);

    velkan_vision::PipelineImpl p;
    ASSERT_TRUE(p.load_model(dir + "/a.gguf"));
    // The default fixture yields 3 deepstack embeds; b yields 2 from its {0, 2}, which shows the
    // config was replaced.
    EXPECT_EQ(p.run(pixels(16, 24), grid_array({{1, 4, 4}})).deepstack_image_embeds.size(), 3u);
    ASSERT_TRUE(p.load_model(dir + "/b.gguf"));
    EXPECT_EQ(p.model->config.hidden_size, 64);
    const auto r = p.run(pixels(16, 24), grid_array({{1, 4, 4}}));
    EXPECT_EQ(r.deepstack_image_embeds.size(), 2u);

    ::testing::internal::CaptureStderr();
    // A missing weight throws, as in block_weight_missing, and stderr names the tensor.
    EXPECT_THROW(p.load_model(dir + "/broken.gguf"), std::runtime_error);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Weight tensor merger.norm.bias is nullptr"),
              std::string::npos);
    // The failed load also discards b's model, which had loaded successfully.
    EXPECT_EQ(p.model, nullptr);

    // A good load after the throw must work again on the same object.
    ASSERT_TRUE(p.load_model(dir + "/a.gguf"));
    EXPECT_FALSE(p.run(pixels(16, 24), grid_array({{1, 4, 4}})).empty());
}

// Without accelerators the CPU is the only and primary backend; every backend that offers
// a thread count got the hardware's.
TEST(VisionLifecycle, ContextBackends) {
    // The context is built directly, without a model file.
    velkan_vision::ModelContext ctx;
    ASSERT_FALSE(ctx.backend_names.empty());
    // CPU is last in the list of backend names.
    EXPECT_EQ(ctx.backend_names.back(), "CPU");
    // Equal sizes together with one map entry per name mean the names are unique.
    EXPECT_EQ(ctx.backends.size(), ctx.backend_names.size());
    for (const std::string& name : ctx.backend_names) {
        EXPECT_EQ(ctx.backends.count(name), 1u) << name;
    }
    EXPECT_EQ(ctx.n_threads, kavri::default_thread_count());
    EXPECT_FALSE(ctx.set_n_threads_fns.empty());
    EXPECT_NE(ctx.gf, nullptr);
    // Two calls in a row: the second graph must be non-null and hold zero nodes.
    ggml_cgraph* first = ctx.graph_init();
    ggml_cgraph* second = ctx.graph_init();
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(ggml_graph_n_nodes(second), 0);
}

// Used only through the Pipeline interface returned by the factory.
TEST(VisionLifecycle, FactoryObjectDeletesThroughInterface) {
    const std::string path = kavri_test::temp_dir("vision_factory") + "/v.gguf";
    kavri_fixture::write_vision_fixture(path);
    velkan_vision::Pipeline* p = velkan_vision::create_pipeline();
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->load_model(path));
    EXPECT_FALSE(p->run(pixels(16, 24), grid_array({{1, 4, 4}})).empty());
    delete p;  // frees the model and its context
}
