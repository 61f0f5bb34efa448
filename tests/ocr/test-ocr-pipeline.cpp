// The pipeline's own work between the processors and the networks, with stand-ins for
// both so that failures can be placed where they matter.
#include <xtensor/xview.hpp>

#include "ocr-pipeline-impl.h"
#include "ocr-test-support.h"

namespace {

using namespace pellan_ocr;

// One Script is shared by reference among all four fakes. It sets what they return and counts
// their runs, so a test reads the counts after the pipeline call.
struct Script {
    bool detector_fails = false;
    size_t regions = 3;
    // Copied unchanged into the order array, so entries outside [0, regions) reach the pipeline as
    // they are.
    std::vector<int> order;                 // as the recognizer processor returns it
    std::vector<size_t> batch_lines;        // lines per batch
    std::vector<bool> batch_fails;          // per recognizer run
    // A batch past the end of this list decodes one text per line it holds.
    std::vector<size_t> decoded_per_batch;  // texts decode returns per batch (short results)
    int detector_runs = 0;
    int recognizer_runs = 0;
};

class FakeDetector : public TextDetectorPipeline {
   public:
    explicit FakeDetector(Script& s) : s_(s) {}
    bool load_model(const std::string&) override { return true; }
    InferenceResult run(const xt::xarray<float>&) const override {
        // Counted before the failure check, so a failing run still counts.
        s_.detector_runs++;
        // The default InferenceResult is the failed detection the pipeline must turn into an
        // exception.
        if (s_.detector_fails) return InferenceResult();
        return InferenceResult(xt::zeros<float>({size_t{1}, size_t{1}, size_t{32}, size_t{32}}));
    }
    void print_model_info() const override {}
    void print_result(const InferenceResult&) const override {}

   private:
    Script& s_;
};

class FakeRecognizer : public TextRecognizerPipeline {
   public:
    explicit FakeRecognizer(Script& s) : s_(s) {}
    bool load_model(const std::string&) override { return true; }
    InferenceResult run(const xt::xarray<float>& input) const override {
        // k is this run's zero-based index. The post-increment makes the next run k + 1 and leaves
        // the total count after the call.
        const size_t k = static_cast<size_t>(s_.recognizer_runs++);
        // "run k refused" becomes the tail of the pipeline's error message checked in
        // FailedRecognitionIsAnErrorNotEmptyText.
        if (k < s_.batch_fails.size() && s_.batch_fails[k]) return failed_run("run " + std::to_string(k) + " refused");
        // The batch index travels in the probabilities, for the decoder to name its texts.
        xt::xarray<float> out = xt::zeros<float>({size_t{1}, input.shape()[0], size_t{2}, size_t{3}});
        out(0, 0, 0, 0) = static_cast<float>(k);
        return InferenceResult(out);
    }
    void print_model_info() const override {}
    void print_result(const InferenceResult&) const override {}

   private:
    Script& s_;
};

class FakeDetProc : public pellan_ocr_proc::TextDetectorProcInterface {
   public:
    explicit FakeDetProc(Script& s) : s_(s) {}
    std::pair<xt::xarray<float>, pellan_ocr_proc::Shape> preprocess(xt::xarray<float>) override {
        return {xt::zeros<float>({size_t{1}, size_t{3}, size_t{32}, size_t{32}}), {}};
    }
    std::vector<xt::xarray<float>> postprocess(xt::xarray<float>, xt::xarray<float> out,
                                               pellan_ocr_proc::Shape) override {
        EXPECT_EQ(out.dimension(), 4u);
        // regions identical 8x8x3 crops. Only their count matters to the pipeline's bookkeeping.
        return std::vector<xt::xarray<float>>(s_.regions, xt::zeros<float>({size_t{8}, size_t{8}, size_t{3}}));
    }

   private:
    Script& s_;
};

class FakeRecProc : public pellan_ocr_proc::TextRecognizerProcInterface {
   public:
    explicit FakeRecProc(Script& s) : s_(s) {}
    std::pair<xt::xarray<int>, std::vector<xt::xarray<float>>> preprocess(std::vector<xt::xarray<float>>) override {
        xt::xarray<int> order = xt::zeros<int>({s_.order.size()});
        std::copy(s_.order.begin(), s_.order.end(), order.begin());
        std::vector<xt::xarray<float>> batches;
        // One array per entry of batch_lines. Its shape {n, 3, 48, 8} is what the failure messages
        // quote.
        for (size_t n : s_.batch_lines) batches.push_back(xt::zeros<float>({n, size_t{3}, size_t{48}, size_t{8}}));
        return {order, batches};
    }
    std::vector<std::string> decode(xt::xarray<float> p) override {
        EXPECT_EQ(p.dimension(), 4u);  // never a failed run's empty result
        // Reads back the run index FakeRecognizer wrote at (0, 0, 0, 0).
        const size_t batch = static_cast<size_t>(p(0, 0, 0, 0));
        size_t n = p.shape()[1];
        // Example: with decoded_per_batch {1, 2}, batch 0 yields only "b0l0" and batch 1 yields
        // "b1l0" and "b1l1".
        if (batch < s_.decoded_per_batch.size()) n = s_.decoded_per_batch[batch];
        std::vector<std::string> texts;
        // Texts named b<batch>l<line> let the expected vectors show which batch and position each
        // one came from.
        for (size_t i = 0; i < n; i++) texts.push_back("b" + std::to_string(batch) + "l" + std::to_string(i));
        return texts;
    }

   private:
    Script& s_;
};

// An uninitialized pipeline given the fakes; the image is real, the networks are not.
std::unique_ptr<OCRPipelineImpl> rigged(Script& s) {
    ::testing::internal::CaptureStderr();
    // The real constructor is given a path that does not exist; its stderr output is captured and
    // dropped. The fakes then replace all four parts.
    auto p = std::make_unique<OCRPipelineImpl>(OCRConfig{"/nonexistent", "", ""});
    ::testing::internal::GetCapturedStderr();
    p->detector = std::make_unique<FakeDetector>(s);
    p->recognizer = std::make_unique<FakeRecognizer>(s);
    p->det_processor = std::make_unique<FakeDetProc>(s);
    p->rec_processor = std::make_unique<FakeRecProc>(s);
    // Set by hand after all four fakes are in place, since the constructor was given no real
    // models.
    p->initialized = true;
    return p;
}

const std::string& image() {
    static const std::string path = [] {
        std::string p = ocr_test::scratch("ocr-pipeline-image") + "/img.ppm";
        // Written once per process: a 4x4 binary PPM header followed by 48 bytes, 4 × 4 × 3, each
        // 0x80.
        std::ofstream(p, std::ios::binary) << "P6\n4 4\n255\n" << std::string(48, '\x80');
        return p;
    }();
    return path;
}

struct RunCase {
    const char* name;
    Script script;
    std::vector<std::string> texts;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class OcrPipelineRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(OcrPipelineRunTest, EveryRegionKeepsItsOwnText) {
    // A copy, because the fakes write their run counters into the script and GetParam is const.
    RunCase c = GetParam();
    auto p = rigged(c.script);
    ::testing::internal::CaptureStderr();
    std::vector<std::string> texts = p->run(image());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(texts, c.texts);
    // Exactly one recognizer run per batch.
    EXPECT_EQ(static_cast<size_t>(c.script.recognizer_runs), c.script.batch_lines.size());
}

Script script(size_t regions, std::vector<int> order, std::vector<size_t> batch_lines) {
    Script s;
    s.regions = regions;
    s.order = std::move(order);
    s.batch_lines = std::move(batch_lines);
    return s;
}

std::vector<RunCase> run_cases() {
    std::vector<RunCase> cases;
    // Text i goes to region order[i]. With order {1, 0}, "b0l0" lands in region 1 and "b0l1" in
    // region 0.
    cases.push_back({"order_swaps_two_regions", script(2, {1, 0}, {2}), {"b0l1", "b0l0"}});
    // Texts are b0l0, b0l1, b1l0 in batch order. With order {2, 0, 1}, regions 2, 0 and 1 get
    // them, giving {b0l1, b1l0, b0l0}.
    cases.push_back({"two_batches", script(3, {2, 0, 1}, {2, 1}), {"b0l1", "b1l0", "b0l0"}});
    {
        Script s = script(4, {3, 2, 1, 0}, {2, 2});
        s.decoded_per_batch = {1, 2};
        // Batch 0 owns slots 0–1 but yields one text, so slot 1 stays empty. Batch 1 still fills
        // slots 2–3. Order {3, 2, 1, 0} then gives {b1l1, b1l0, "", b0l0}.
        cases.push_back({"short_decode_does_not_shift_later_texts", s, {"b1l1", "b1l0", "", "b0l0"}});
    }
    {
        Script s = script(3, {0, 1, 2}, {3});
        s.decoded_per_batch = {4};
        // Four texts for a three-line batch: only the first three are kept.
        cases.push_back({"long_decode_is_cut_to_its_batch", s, {"b0l0", "b0l1", "b0l2"}});
    }
    // Entries -1 and 7 name no region and are skipped. Only region 2 gets a text.
    cases.push_back({"negative_and_out_of_range_order_skipped", script(3, {-1, 7, 2}, {3}), {"", "", "b0l2"}});
    // The single order entry places the single text in region 1. The regions it does not cover
    // stay empty.
    cases.push_back({"order_shorter_than_regions", script(3, {1}, {1}), {"", "b0l0", ""}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Runs, OcrPipelineRunTest, ::testing::ValuesIn(run_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OcrPipeline, FailedDetectionIsAnErrorNotNoText) {
    Script s = script(3, {0, 1, 2}, {3});
    s.detector_fails = true;
    auto p = rigged(s);
    // Both entry points must throw, and neither may go on to the recognizer.
    EXPECT_THROW(p->run(image()), std::runtime_error);
    EXPECT_THROW(p->run_with_details(image()), std::runtime_error);
    EXPECT_EQ(s.recognizer_runs, 0);
}

TEST(OcrPipeline, NoRegionsSkipsTheRecognizer) {
    Script s = script(0, {}, {});
    auto p = rigged(s);
    // Zero regions give an empty result after one detector run and no recognizer run.
    EXPECT_TRUE(p->run_with_details(image()).empty());
    EXPECT_EQ(s.detector_runs, 1);
    EXPECT_EQ(s.recognizer_runs, 0);
}

TEST(OcrPipeline, DetailsGiveOneScoredResultPerRegion) {
    Script s = script(3, {0, 1, 2}, {3});
    // Batch 0 decodes two texts for three lines, so the third region's text is empty.
    s.decoded_per_batch = {2};
    auto p = rigged(s);
    ::testing::internal::CaptureStderr();
    std::vector<OCRResult> r = p->run_with_details(image());
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text, "b0l0");
    EXPECT_EQ(r[2].text, "");
    // With these fakes every result, including the one without text, carries score 1.0.
    for (const OCRResult& x : r) EXPECT_EQ(x.score, 1.0f);
}

TEST(OcrPipeline, RegionOrderPlacement) {
    const std::vector<std::string> texts = {"t0", "t1", "t2"};
    // result[order[i]] = texts[i]: region 2 gets t0, region 0 gets t1 and region 1 gets t2.
    EXPECT_EQ(place_in_region_order(xt::xarray<int>{2, 0, 1}, texts, 3), (std::vector<std::string>{"t1", "t2", "t0"}));
    // 5 and -3 fall outside three regions, so only t0 is placed.
    EXPECT_EQ(place_in_region_order(xt::xarray<int>{0, 5, -3}, texts, 3), (std::vector<std::string>{"t0", "", ""}));
    // Only one text exists, so only order[0] = 1 is used; regions 0 and 2 stay empty.
    EXPECT_EQ(place_in_region_order(xt::xarray<int>{1, 0, 2}, {"t0"}, 3), (std::vector<std::string>{"", "t0", ""}));
}

// A batch the recognizer could not run fails the whole call, naming the batch and the
// reason: its lines were not read, and empty texts would pass for lines read as blank.
TEST(OcrPipeline, FailedRecognitionIsAnErrorNotEmptyText) {
    struct Case {
        const char* name;
        Script script;
        const char* message;
        int runs;  // the recognizer stops at the failed batch
    };
    // Run 0, the two-line batch, fails, so the recognizer runs once.
    Script first = script(3, {2, 0, 1}, {2, 1});
    first.batch_fails = {true, false};
    // Run 0 succeeds and run 1, the one-line batch, fails, so it runs twice.
    Script last = script(4, {0, 1, 2, 3}, {2, 1});
    last.batch_fails = {false, true};
    const Case cases[] = {
        {"first batch", first, "Text recognition failed for a batch of 2 lines, input {2, 3, 48, 8}: run 0 refused", 1},
        {"last batch", last, "Text recognition failed for a batch of 1 lines, input {1, 3, 48, 8}: run 1 refused", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script s = c.script;
        auto p = rigged(s);
        ::testing::internal::CaptureStderr();
        try {
            p->run_with_details(image());
            // Reached only when no exception was thrown.
            ADD_FAILURE() << "the call succeeded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        ::testing::internal::GetCapturedStderr();
        // Confirms the pipeline stopped at the failed batch instead of running the rest.
        EXPECT_EQ(s.recognizer_runs, c.runs);
    }
}

}  // namespace
