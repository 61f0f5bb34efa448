// The decoder's console reports against golden text: model information and timings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "generation-test-support.h"

using namespace gen_test;

namespace {

// Sets std::cout back to decimal with skipws and precision 6, which clears any fixed or scientific
// flag a report left behind. Golden text then depends only on the report's own formatting and not
// on earlier output.
void reset_stream_format() {
    std::cout.flags(std::ios_base::dec | std::ios_base::skipws);
    std::cout.precision(6);
}

// Stderr from loading is captured and thrown away so it does not mix into the test's output. The
// 40 given here comes back as Context Length in the model report.
std::unique_ptr<velkan::PipelineImpl> text_pipeline(const ModelFiles& files) {
    testing::internal::CaptureStderr();
    auto p = decoder_test::make_pipeline(files, 40);  // no vision file: no vision report follows
    testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

// The model report is compared whole against golden text built from the fixture's sizes. Only the
// backend lines come from the live context, because they depend on the machine.
TEST(DecoderReports, ModelInformation) {
    const ModelFiles files = decoder_test::write_text_model("report-info");
    auto p = text_pipeline(files);
    ASSERT_TRUE(p->set_sampler(kavri_sampler_params()));
    std::string backends;
    // Joins the names with ", " and skips the separator before the first one, so names a and b
    // give "a, b".
    for (const auto& name : p->ctx->backend_names) backends += (backends.empty() ? "" : ", ") + name;
    const std::string primary = p->ctx->backend_names.front();
    const std::string total = std::to_string(p->ctx->backends.size());
    // The 80-character frame surrounds the report's title and its end marker. The 50-character
    // rule goes under each section heading.
    const std::string frame(80, '='), rule(50, '-');

    // Field lines pad the label to 29 characters.
    const std::string expected =
        "\n" + frame + "\n\033[1;34mVELKAN MULTIMODAL MODEL - COMPREHENSIVE INFORMATION\033[0m\n" + frame + "\n" +
        "\n\033[1;32m🧠 LANGUAGE MODEL ARCHITECTURE\033[0m\n" + rule + "\n" +
        "  \033[1;33mNumber of Layers:\033[0m            2\n"
        "  \033[1;33mHidden Size:\033[0m                 32\n"
        "  \033[1;33mIntermediate Size:\033[0m           48\n"
        "  \033[1;33mNumber of Attention Heads:\033[0m   4\n"
        "  \033[1;33mNumber of KV Heads:\033[0m          2\n"
        "  \033[1;33mHead Dimension:\033[0m              16\n"
        "  \033[1;33mHidden Activation:\033[0m           silu\n"
        "\n\033[1;32m⚙️  MODEL CONFIGURATION\033[0m\n" + rule + "\n" +
        "  \033[1;33mVocabulary Size:\033[0m             300\n"
        "  \033[1;33mMax Position Embeddings:\033[0m     40\n"
        "  \033[1;33mContext Length:\033[0m              40\n"
        "  \033[1;33mSliding Window:\033[0m              40960\n"
        "  \033[1;33mMax Window Layers:\033[0m           2\n"
        "  \033[1;33mUse Sliding Window:\033[0m          ✓ Yes\n"
        "\n\033[1;32m🔤 TOKEN CONFIGURATION\033[0m\n" + rule + "\n" +
        "  \033[1;33mBOS Token ID:\033[0m                296\n"
        "  \033[1;33mEOS Token ID:\033[0m                297\n"
        "  \033[1;33mEnd of Text ID:\033[0m              151643\n"
        "  \033[1;33mTie Word Embeddings:\033[0m         ✗ No\n"
        "\n\033[1;32m👁️  ATTENTION CONFIGURATION\033[0m\n" + rule + "\n" +
        "  \033[1;33mAttention Bias:\033[0m              ✗ No\n"
        "  \033[1;33mAttention Dropout:\033[0m           0\n"
        "  \033[1;33mRMS Norm Epsilon:\033[0m            1.000000e-06\n"
        "  \033[1;33mRoPE Theta:\033[0m                  10000.000000\n"
        "\n\033[1;32m🧩 MODEL COMPONENTS STATUS\033[0m\n" + rule + "\n" +
        "  \033[1;33mLanguage Model:\033[0m              ✓ Loaded\n"
        "  \033[1;33mTokenizer:\033[0m                   ✓ Loaded\n"
        "  \033[1;33mSampler:\033[0m                     ✓ Configured\n"
        "  \033[1;33mModel Context:\033[0m               ✓ Initialized\n"
        "\n\033[1;32m💻 BACKEND INFORMATION\033[0m\n" + rule + "\n" +
        "  \033[1;33mAvailable Backends:\033[0m          " + backends + "\n" +
        "  \033[1;33mPrimary Backend:\033[0m             " + primary + "\n" +
        "  \033[1;33mTotal Backends:\033[0m              " + total + "\n" +
        "\n\033[1;32m⚡ PERFORMANCE CONFIGURATION\033[0m\n" + rule + "\n" +
        "  \033[1;33mMax Chunk Length:\033[0m            2048\n"
        "  \033[1;33mThreadpool:\033[0m                  ✓ Initialized\n"
        "\n\033[1;32m⚖️  WEIGHT TENSOR INFORMATION\033[0m\n" + rule + "\n" +
        "  \033[1;33mTotal Weight Tensors:\033[0m        25\n"
        "  \033[1;33mLoaded Tensors:\033[0m              25\n"
        "  \033[1;33mLoad Status:\033[0m                 ✓ Complete\n"
        "\n" + frame + "\n\033[1;34mEND OF MODEL INFORMATION\033[0m\n" + frame + "\n";
    // Reset right before capturing, so that 1.000000e-06 and 10000.000000 show the notation
    // print_model_info sets itself.
    reset_stream_format();
    EXPECT_EQ(stdout_of([&] { p->print_model_info(); }), expected);

    // The stream stays in fixed notation afterwards.
    EXPECT_EQ(stdout_of([] { std::cout << 0.5 << std::endl; }), "0.500000\n");
    // Put back the default format, since the check above shows print_model_info leaves fixed
    // notation on std::cout.
    reset_stream_format();

    // Without a thread pool, a sampler or a tokenizer the statuses turn; without a model
    // only one line is left.
    p->detach_threadpool();
    p->streamer.reset();
    p->sampler.reset();
    p->tokenizer.reset();
    const std::string out = stdout_of([&] { p->print_model_info(); });
    for (const char* line : {"  \033[1;33mTokenizer:\033[0m                   ✗ Not loaded\n",
                             "  \033[1;33mSampler:\033[0m                     ✗ Not configured\n",
                             "  \033[1;33mThreadpool:\033[0m                  ✗ Not initialized\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    // After free the whole report shrinks to a single line.
    p->free();
    EXPECT_EQ(stdout_of([&] { p->print_model_info(); }), "Model not loaded\n");
}

// The counters are set by hand so every expected number can be worked out. For example, 1500 us of
// sampling over 3 runs gives 1.5 ms, 0.5 ms per token and 2000 tokens per second.
TEST(DecoderReports, Timings) {
    const ModelFiles files = decoder_test::write_text_model("report-perf");
    auto p = text_pipeline(files);
    p->t_sampling_us = 1500;
    p->n_eval = 3;
    p->t_prompt_eval_ms = 40;
    p->n_prompt_tokens = 8;
    p->t_graph_build_us = 300;
    p->ctx->t_model_forward_us = 120;
    p->t_graph_alloc_us = 90;
    p->t_graph_set_input_us = 30;
    p->t_graph_compute_us = 6000;
    p->t_eval_ms = 20;

    // Formats a line whose total has two decimals, as used for sampling time. The whole lambda
    // below prints its total as a plain integer, as used for the millisecond counters of prompt
    // eval and eval.
    auto rated = [](const char* label, double value, int count, const char* sep, double per, double rate) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%23s%13.2f ms / %5d%s%8.2f ms per token, %8.2f tokens per second )\n", label,
                      value, count, sep, per, rate);
        return std::string(buf);
    };
    auto whole = [](const char* label, long value, int count, const char* sep, double per, double rate) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%23s%13ld ms / %5d%s%8.2f ms per token, %8.2f tokens per second )\n", label,
                      value, count, sep, per, rate);
        return std::string(buf);
    };
    // Graph stages report microsecond counters in milliseconds, averaged over n_eval's 3 runs. For
    // example, 300 us gives 0.3 ms and 0.10 ms per token.
    auto graph = [](const char* label, double value) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%23s%13.2f ms / %5d runs   (%8.2f ms per token )\n", label, value, 3,
                      value / 3);
        return std::string(buf);
    };
    // Prompt eval is 40 ms over 8 tokens, which gives 5 ms and 200 tokens per second. Eval is 20
    // ms over 3 runs, which gives 6.67 ms and 150 per second. The total adds these up to 60 ms and
    // 11 tokens. Header and footer are both 106 characters wide: 47+13+46 and 44+20+42.
    const std::string expected =
        "\n\n" + std::string(47, '=') + " Performance " + std::string(46, '=') + "\n" +
        rated("sampling time = ", 1.5, 3, " runs   (", 0.5, 2000.0) +
        whole("prompt eval time = ", 40, 8, " tokens (", 5.0, 200.0) + graph("graph build time = ", 0.3) +
        graph("model forward time = ", 0.12) + graph("graph alloc time = ", 0.09) +
        graph("graph set input time = ", 0.03) + graph("graph compute time = ", 6.0) +
        whole("eval time = ", 20, 3, " runs   (", 20.0 / 3, 150.0) +
        "          total time =            60 ms /    11 tokens\n" + std::string(44, '=') + " End of Performance " +
        std::string(42, '=') + "\n\n";
    reset_stream_format();
    EXPECT_EQ(stdout_of([&] { p->print_perf(); }), expected);

    // Right after a reset only the sampling line is left, with its 0 / 0 fields.
    p->reset_perf();
    EXPECT_EQ(p->ctx->t_model_forward_us, 0);
    // What 0 / 0 gives when computed at run time; a compiler folding the constant may pick the
    // other sign of NaN.
    volatile double zero = 0.0;
    const double nan = zero / zero;
    const std::string empty = "\n\n" + std::string(47, '=') + " Performance " + std::string(46, '=') + "\n" +
                              rated("sampling time = ", 0.0, 0, " runs   (", nan, nan) + std::string(44, '=') +
                              " End of Performance " + std::string(42, '=') + "\n\n";
    EXPECT_EQ(stdout_of([&] { p->print_perf(); }), empty);

    // A sampler reports first.
    ASSERT_TRUE(p->set_sampler(kavri_sampler_params()));
    // Output is captured with a sampler now set, to locate where the Performance header starts.
    const std::string with_sampler = stdout_of([&] { p->print_perf(); });
    const size_t header = with_sampler.find(" Performance ");
    ASSERT_NE(header, std::string::npos);
    // Without a sampler the header starts right after two newlines and 47 '=' characters. A later
    // start shows the sampler printed something first.
    EXPECT_GT(header, 2u + 47u);
    // Leaves std::cout in its default format for the tests that follow.
    reset_stream_format();
}

TEST(DecoderReports, SystemInfoIsTheBackendReport) {
    // The global report must be non-empty, and the pipeline's print_system_info must return
    // exactly the same text.
    const std::string shared = ::print_system_info();
    EXPECT_FALSE(shared.empty());
    EXPECT_EQ(std::string(velkan::print_system_info()), shared);
}
