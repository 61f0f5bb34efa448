// Text requests: logits against the double-precision reference, chunk invariance, the
// causal mask slice and context lengths that are not multiples of 32.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decoder-test-support.h"
#include "reference-decoder.h"

using namespace decoder_test;

namespace {

// This is the bound on relative_error against the double-precision reference, which takes the
// largest absolute difference relative to the largest reference magnitude.
constexpr double kTolerance = 1e-3;

}  // namespace

TEST(DecoderText, PromptLogitsMatchReference) {
    const ModelFiles files = write_text_model("prompt");
    auto p = make_pipeline(files, 256);
    const decoder_ref::Reference ref(files.fixture);

    const std::vector<int> ids = random_ids(23, 300, 1);
    const std::vector<float> logits = eval_text(*p, ids);
    // Only the last position's logits come back: 300 values, not 23 rows of them.
    ASSERT_EQ(logits.size(), 300u);
    EXPECT_LT(decoder_ref::relative_error(logits, ref.text_logits(ids)), kTolerance);
    EXPECT_EQ(p->n_past, 23);

    // The next request continues the conversation at position 23.
    const std::vector<int> more = {5, 77, 123};
    // The reference keeps no cache, so it is given all 26 tokens to produce the logits at position
    // 25 that the cached pipeline reaches with only 3 new ones.
    std::vector<int> all = ids;
    all.insert(all.end(), more.begin(), more.end());
    const std::vector<float> next = eval_text(*p, more);
    EXPECT_LT(decoder_ref::relative_error(next, ref.text_logits(all)), kTolerance);
    EXPECT_EQ(p->n_past, 26);
}

TEST(DecoderText, QuantizedWeightsMatchTheirDecodedValues) {
    // The loop covers two weight formats. Each writes its own model file, so a format is never
    // read back as the other.
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        kavri_fixture::DecoderFixtureConfig config;
        config.matrix_type = type;
        config.intermediate_size = 64;  // Q8_0 rows are blocks of 32
        const ModelFiles files = write_text_model(std::string("quantized_") + ggml_type_name(type), config);
        auto p = make_pipeline(files, 64);
        const std::vector<int> ids = random_ids(9, 300, 2);
        const std::vector<float> logits = eval_text(*p, ids);
        // Activations are F32 against the decoded weights; Q8_0 also quantizes them on the way in.
        const double tol = type == GGML_TYPE_Q8_0 ? 2e-2 : kTolerance;
        // The reference reads the fixture's decoded weights, so any error left over comes from the
        // pipeline's arithmetic, not from decoding the quantized weights.
        EXPECT_LT(decoder_ref::relative_error(logits, decoder_ref::Reference(files.fixture).text_logits(ids)), tol)
            << ggml_type_name(type);
    }
}

TEST(DecoderText, UntiedHeadIsUsedAndTiedFilesUseTheEmbeddings) {
    // A file without the tie key counts as tied: its own lm_head is ignored.
    kavri_fixture::DecoderFixtureFaults no_tie_key;
    no_tie_key.omit_key = "tie_word_embeddings";
    const ModelFiles files = write_text_model("no_tie_key", {}, no_tie_key);
    auto p = make_pipeline(files, 64);
    // This copy differs only in the tie flag, so its reference takes the output projection from
    // the embedding table.
    kavri_fixture::DecoderFixture tied = files.fixture;
    tied.config.tie_word_embeddings = true;
    const std::vector<int> ids = {1, 2, 3, 250};
    const std::vector<float> logits = eval_text(*p, ids);
    EXPECT_LT(decoder_ref::relative_error(logits, decoder_ref::Reference(tied).text_logits(ids)), kTolerance);
    // The untied reference must be clearly off. Otherwise the check above could not tell which
    // head the pipeline used.
    EXPECT_GT(decoder_ref::relative_error(logits, decoder_ref::Reference(files.fixture).text_logits(ids)), 1e-2);
}

TEST(DecoderText, ChunkInvarianceAcrossTheTextChunkBoundary) {
    const ModelFiles files = write_text_model("chunks");
    // The context length of 2100 leaves room for all 2050 positions.
    auto p = make_pipeline(files, 2100);
    const std::vector<int> ids = random_ids(2050, 300, 3);

    // One request: chunks of 2048 and 2 tokens.
    const std::vector<float> whole = eval_text(*p, ids);
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(p->n_past, 2050);
    EXPECT_LT(decoder_ref::relative_error(whole, decoder_ref::Reference(files.fixture).text_logits(ids)), kTolerance);

    // Each list gives the ends of all requests except the last, which always ends at 2050. For
    // example, {1000, 2048} sends [0,1000), [1000,2048) and [2048,2050). {2049} sends one request
    // that itself splits into 2048 and 1 tokens, then a single token.
    const std::vector<std::vector<size_t>> cuts = {{1000, 2048}, {2049}, {1, 2047}, {32, 64, 2000}};
    for (const auto& points : cuts) {
        p->reset_state();
        std::vector<float> last;
        size_t begin = 0;
        std::vector<size_t> ends = points;
        ends.push_back(ids.size());
        for (size_t end : ends) {
            last = eval_text(*p, std::vector<int>(ids.begin() + begin, ids.begin() + end));
            ASSERT_FALSE(last.empty());
            begin = end;
        }
        // Only the final request's logits are compared, against those of the single-request run.
        EXPECT_LT(decoder_ref::relative_error(last, whole), kTolerance) << "first cut at " << points[0];
    }

    p->reset_state();
    std::vector<float> last;
    // Here 2050 single-token requests each take the one-token path.
    for (int id : ids) {
        last = eval_text(*p, {id});
        ASSERT_FALSE(last.empty());
    }
    EXPECT_EQ(p->n_past, 2050);
    EXPECT_LT(decoder_ref::relative_error(last, whole), kTolerance) << "token by token";
}

TEST(DecoderText, ChunksAreCutAtTheChunkLength) {
    const ModelFiles files = write_text_model("cut");
    auto p = make_pipeline(files, 64);
    // Chunk positions start at n_past plus the rope delta: 10 + (-3) = 7.
    p->n_past = 10;
    p->rope_deltas = xt::xarray<int>({-3});
    // For 5000 tokens: two full chunks of 2048, then 5000 - 4096 = 904. Positions run on without a
    // gap from 7 to 5006.
    const auto chunks = p->create_chunks_from_batch_features(text_request(random_ids(5000, 300, 4)));
    ASSERT_EQ(chunks.size(), 3u);
    const size_t sizes[3] = {2048, 2048, 904};
    int expected_pos = 7;
    for (size_t k = 0; k < 3; k++) {
        EXPECT_FALSE(chunks[k].is_image);
        ASSERT_EQ(chunks[k].input_ids.size(), sizes[k]);
        ASSERT_EQ(chunks[k].input_pos.size(), sizes[k]);
        for (size_t i = 0; i < sizes[k]; i++) ASSERT_EQ(chunks[k].input_pos(i), expected_pos++);
    }
    // Building chunks does not advance n_past; only evaluation does.
    EXPECT_EQ(p->n_past, 10);
}

TEST(DecoderText, ContextLengthsThatAreNotMultiplesOf32) {
    // Length 100: the cache has room for 128 positions, the last chunks reach position 99.
    const ModelFiles files = write_text_model("ctx100");
    auto p = make_pipeline(files, 100);
    EXPECT_EQ(p->language_model->config.context_length, 100);
    EXPECT_EQ(p->language_model->layers[0].self_attn.k_cache->ne[1], 128);
    const std::vector<int> ids = random_ids(100, 300, 5);
    // The 97-token prompt fills positions 0 to 96, and the three single tokens that follow fill
    // 97, 98 and 99.
    ASSERT_FALSE(eval_text(*p, std::vector<int>(ids.begin(), ids.begin() + 97)).empty());
    std::vector<float> last;
    for (size_t i = 97; i < 100; i++) last = eval_text(*p, {ids[i]});
    EXPECT_LT(decoder_ref::relative_error(last, decoder_ref::Reference(files.fixture).text_logits(ids)), kTolerance);

    // Position 100 is outside: refused, nothing changes.
    EXPECT_TRUE(eval_text(*p, {1}).empty());
    // A refused request must not move n_past or touch the cache.
    EXPECT_EQ(p->n_past, 100);

    // A whole request ending at the last position, from the start.
    p->reset_state();
    EXPECT_LT(decoder_ref::relative_error(eval_text(*p, ids), decoder_ref::Reference(files.fixture).text_logits(ids)),
              kTolerance);
}

TEST(DecoderText, ReservedGraphsFitTheContext) {
    const ModelFiles files = write_text_model("reserve");
    // A context of 1 still evaluates one token, so the reserved graphs must fit even the smallest
    // cache.
    for (int n_ctx : {1, 33, 100}) {
        auto p = make_pipeline(files, n_ctx);  // the constructor reserves prompt and single-token graphs
        EXPECT_EQ(p->n_past, 0) << n_ctx;
        EXPECT_FALSE(eval_text(*p, {7}).empty()) << n_ctx;
    }
    auto p = make_pipeline(files, 4096);
    // This reserves a graph for 7 new tokens after 100 cached ones. The mask is 7 rows wide for
    // the tokens and 128 columns for the cache positions, and the output is the logits of one
    // position over a vocabulary of 300.
    ggml_cgraph* gf = p->ctx->graph_reserve(7, 100);
    ASSERT_NE(gf, nullptr);
    ggml_tensor* mask = ggml_graph_get_tensor(gf, "kq_mask");
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(mask->ne[0], 128);
    EXPECT_EQ(mask->ne[1], 7);
    ASSERT_NE(ggml_graph_get_tensor(gf, "output"), nullptr);
    EXPECT_EQ(ggml_graph_get_tensor(gf, "output")->ne[0], 300);
    EXPECT_EQ(ggml_graph_get_tensor(gf, "output")->ne[1], 1);
}

TEST(DecoderText, MaskIsTheSliceTheChunkNeeds) {
    const float inf = std::numeric_limits<float>::infinity();
    // This mask covers one token after 40 cached ones. Columns 0 to 40 are open, including the
    // token's own position; the rest, up to the width of 64, are minus infinity.
    const xt::xarray<float> one = velkan::make_kq_mask(40, 1);
    ASSERT_EQ(one.shape()[0], 1u);
    ASSERT_EQ(one.shape()[1], 64u);
    for (size_t j = 0; j < 64; j++) EXPECT_EQ(one(0, j), j <= 40 ? 0.0f : -inf) << j;

    const xt::xarray<float> seven = velkan::make_kq_mask(100, 7);
    ASSERT_EQ(seven.shape()[1], 128u);
    // Row i is the token at position 100 + i, so it sees every column up to and including its own
    // position.
    for (size_t i = 0; i < 7; i++)
        for (size_t j = 0; j < 128; j++) EXPECT_EQ(seven(i, j), j <= 100 + i ? 0.0f : -inf);

    // A long context keeps no context-squared mask: the pipeline holds one chunk's slice.
    const ModelFiles files = write_text_model("mask");
    // With an 8192 context, after 40 tokens and then 1, the held mask is a single 1 by 64 slice.
    auto p = make_pipeline(files, 8192);
    ASSERT_FALSE(eval_text(*p, random_ids(40, 300, 6)).empty());
    ASSERT_FALSE(eval_text(*p, {3}).empty());
    EXPECT_EQ(p->kq_mask_buffer.shape()[0], 1u);
    EXPECT_EQ(p->kq_mask_buffer.shape()[1], 64u);
}
