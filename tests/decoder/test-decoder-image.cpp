// Image requests: image chunks against text chunks and the reference, three-axis
// positions, deepstack additions and the order of chunks.
#include <gtest/gtest.h>

#include <random>

#include <xtensor/xview.hpp>

#include "decoder-test-support.h"
#include "reference-decoder.h"

using namespace decoder_test;

namespace {

// These are the token ids the chunking treats specially. Runs of IMG become image chunks, while VS
// and VE stay in the surrounding text chunks, as ChunksFollowTheTokenOrder checks.
constexpr int VS = 151652;
constexpr int IMG = 151655;
constexpr int VE = 151653;

xt::xarray<int> positions_of(const std::vector<std::array<int, 3>>& pos) {
    // The shape is {stream, batch 1, token}, which is the layout passed to prepare_cos_sin.
    xt::xarray<int> a = xt::xarray<int>::from_shape({size_t(3), size_t(1), pos.size()});
    for (size_t i = 0; i < pos.size(); i++)
        for (size_t s = 0; s < 3; s++) a(s, 0, i) = pos[i][s];
    return a;
}

std::vector<std::array<int, 3>> text_positions(int first, int n) {
    std::vector<std::array<int, 3>> pos;
    // A text token has the same position in all three streams.
    for (int i = 0; i < n; i++) pos.push_back({first + i, first + i, first + i});
    return pos;
}

// {1, 1, rows, width} from rows of doubles.
xt::xarray<float> as_embeds(const std::vector<decoder_ref::Vec>& rows) {
    // The width is taken from rows[0], so `rows` must not be empty.
    xt::xarray<float> a = xt::xarray<float>::from_shape({size_t(1), size_t(1), rows.size(), rows[0].size()});
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t i = 0; i < rows[r].size(); i++) a(0, 0, r, i) = float(rows[r][i]);
    return a;
}

std::vector<decoder_ref::Vec> rows_of(const xt::xarray<float>& embeds) {
    // This is the inverse of as_embeds, widening each value to double for the reference.
    std::vector<decoder_ref::Vec> rows(embeds.shape()[2], decoder_ref::Vec(embeds.shape()[3]));
    for (size_t r = 0; r < rows.size(); r++)
        for (size_t i = 0; i < rows[r].size(); i++) rows[r][i] = embeds(0, 0, r, i);
    return rows;
}

std::vector<decoder_ref::Vec> random_rows(size_t n, size_t width, float scale, unsigned seed) {
    // A fixed seed makes the rows repeatable: the same seed always gives the same values in
    // [-scale, scale).
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-scale, scale);
    std::vector<decoder_ref::Vec> rows(n, decoder_ref::Vec(width));
    for (auto& r : rows)
        for (double& v : r) v = dist(rng);
    return rows;
}

MMChunk image_chunk(const velkan::PipelineImpl& p, const std::vector<int>& ids,
                    const std::vector<std::array<int, 3>>& pos, velkan_vision::InferenceResult result) {
    // The cos and sin tables come from the language model for the given three-stream positions.
    // The chunk then carries a ready vision result instead of pixels.
    const auto [cos, sin] = p.language_model->prepare_cos_sin(positions_of(pos));
    xt::xarray<int> id_array = xt::xarray<int>::from_shape({ids.size()});
    std::copy(ids.begin(), ids.end(), id_array.begin());
    return MMChunk(id_array, cos, sin, std::move(result));
}

MMChunk text_chunk(const std::vector<int>& ids, int first_position) {
    xt::xarray<int> id_array = xt::xarray<int>::from_shape({ids.size()});
    std::copy(ids.begin(), ids.end(), id_array.begin());
    // Text chunks take consecutive single positions from first_position on.
    xt::xarray<int> pos = xt::arange<int>(first_position, first_position + int(ids.size()));
    return MMChunk(id_array, pos);
}

xt::xarray<float> random_pixels(size_t rows, size_t cols, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    xt::xarray<float> a = xt::xarray<float>::from_shape({rows, cols});
    for (float& v : a) v = dist(rng);
    return a;
}

mm_process::BatchFeatures image_request(const std::vector<int>& ids, const std::vector<std::array<uint64_t, 3>>& grids,
                                        size_t patch_size, bool with_mask, unsigned seed = 5) {
    // The request starts as a text request, then gets one grid row (t, h, w) per image.
    mm_process::BatchFeatures f = text_request(ids);
    size_t patches = 0;
    f.image_grid_thw = xt::xarray<uint64_t>::from_shape({grids.size(), size_t(3)});
    for (size_t i = 0; i < grids.size(); i++) {
        for (size_t j = 0; j < 3; j++) f.image_grid_thw(i, j) = grids[i][j];
        // Each image takes t*h*w pixel rows; a {1, 4, 4} grid takes 16.
        patches += grids[i][0] * grids[i][1] * grids[i][2];
    }
    f.pixel_values = random_pixels(patches, patch_size, seed);
    if (with_mask) {
        // The mask is all ones over the tokens. RequestMatchesReference shows that with a mask the
        // image tokens get grid positions, and without one they get plain text positions.
        f.attention_mask = xt::ones<int32_t>({ids.size()});
    }
    return f;
}

}  // namespace

// An image chunk whose embeddings are the text embeddings and whose three position
// streams agree is the text chunk, at the start and after cached text.
TEST(DecoderImage, ImageChunkWithTextEmbeddingsIsTheTextChunk) {
    const ModelFiles files = write_text_model("image_as_text");
    auto p = make_pipeline(files, 64);
    const decoder_ref::Reference ref(files.fixture);
    const std::vector<int> prefix = {1, 2, 3};
    const std::vector<int> ids = {40, 41, 42, 43, 44};
    std::vector<decoder_ref::Vec> rows;
    // The image rows are exactly the reference embeddings of the same ids, so the two chunks
    // differ only in the path they take.
    for (int id : ids) rows.push_back(ref.embedding(id));
    velkan_vision::InferenceResult as_image;
    as_image.image_embeds = as_embeds(rows);

    for (int past : {0, 3}) {
        SCOPED_TRACE(past);
        p->reset_state();
        if (past) {
            // The prefix fills positions 0 to 2, so past = 3 means the chunks under test start
            // after cached text.
            ASSERT_FALSE(run_chunk(*p, text_chunk(prefix, 0)).empty());
        }
        const std::vector<float> text = run_chunk(*p, text_chunk(ids, past));
        // Resetting n_past makes the image chunk write over the same cache slots the text chunk
        // just filled, at the same positions.
        p->n_past = past;
        const std::vector<float> image = run_chunk(*p, image_chunk(*p, ids, text_positions(past, 5), as_image));
        ASSERT_EQ(image.size(), 300u);
        EXPECT_LT(decoder_ref::relative_error(image, text), 1e-4);
    }
}

// A whole image request through the real vision encoder: the vision output replaces the
// image tokens' embeddings, the three streams follow the grid, deepstack features join
// after the first layers, and the next text continues at the shifted position.
TEST(DecoderImage, RequestMatchesReference) {
    const ModelFiles files = write_image_model("image_request");
    const decoder_ref::Reference ref(files.fixture);
    const std::vector<int> ids = {5, 6, VS, IMG, IMG, IMG, IMG, VE, 7, 8};
    const std::vector<int> more = {9, 10};
    const size_t patch = files.vision_fixture.config.patch_vector_size();

    for (bool with_mask : {true, false}) {
        SCOPED_TRACE(with_mask ? "with mask" : "without mask");
        auto p = make_pipeline(files, 64);
        ASSERT_TRUE(p->is_initialized());
        const mm_process::BatchFeatures request = image_request(ids, {{1, 4, 4}}, patch, with_mask);
        const velkan_vision::InferenceResult vision =
            p->vision_pipeline->run(request.pixel_values, xt::xarray<int>({{1, 4, 4}}));
        ASSERT_EQ(vision.deepstack_image_embeds.size(), 3u);

        std::vector<decoder_ref::Vec> x;
        for (int id : {5, 6, VS}) x.push_back(ref.embedding(id));
        for (const auto& row : rows_of(vision.image_embeds)) x.push_back(row);
        for (int id : {VE, 7, 8}) x.push_back(ref.embedding(id));
        // With a mask, the four image tokens share temporal position 3 and take height and width 3
        // or 4. VE follows at 5, one past the largest image position, and the text after it
        // continues at 6 and 7.
        std::vector<std::array<int, 3>> pos =
            with_mask ? std::vector<std::array<int, 3>>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {3, 3, 4},
                                                        {3, 4, 3}, {3, 4, 4}, {5, 5, 5}, {6, 6, 6}, {7, 7, 7}}
                      : text_positions(0, 10);
        std::vector<decoder_ref::Addition> additions;
        // Features 0 and 1 join after layers 0 and 1, from token 3 on, which is the first image
        // token.
        for (int l = 0; l < 2; l++) additions.push_back({l, 3, rows_of(vision.deepstack_image_embeds[l])});

        ASSERT_TRUE(p->evaluate_request(request));
        EXPECT_EQ(p->n_past, 10);
        // The rope delta is the next position minus n_past: with a mask, 8 - 10 = -2; without one,
        // positions match n_past.
        EXPECT_EQ(p->rope_deltas.data()[0], with_mask ? -2 : 0);
        EXPECT_LT(decoder_ref::relative_error(p->logits, ref.last_logits(x, pos, additions)), 1e-3);

        ASSERT_TRUE(p->evaluate_request(text_request(more)));
        for (int id : more) x.push_back(ref.embedding(id));
        // The follow-up text starts at n_past + delta: 10 - 2 = 8 with a mask, 10 without.
        const int next = with_mask ? 8 : 10;
        pos.push_back({next, next, next});
        pos.push_back({next + 1, next + 1, next + 1});
        EXPECT_EQ(p->n_past, 12);
        EXPECT_LT(decoder_ref::relative_error(p->logits, ref.last_logits(x, pos, additions)), 1e-3);
    }
}

// Deepstack feature j joins after layer j, for j below both the vision model's deepstack
// count (3) and the number of layers.
TEST(DecoderImage, DeepstackAfterTheRightLayers) {
    struct Case {
        uint32_t layers;
        size_t features;
        std::vector<int> added_after;
    };
    // In each case the added layers stop at the smaller of the feature count and the layer count.
    // For example, 4 layers with 4 features still adds only 0, 1 and 2, and 2 layers with 3
    // features adds 0 and 1.
    const Case cases[] = {{2, 3, {0, 1}}, {4, 3, {0, 1, 2}}, {4, 1, {0}}, {4, 4, {0, 1, 2}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("layers " + std::to_string(c.layers) + ", features " + std::to_string(c.features));
        const ModelFiles files = write_image_model("deepstack_" + std::to_string(c.layers), c.layers);
        const decoder_ref::Reference ref(files.fixture);
        auto p = make_pipeline(files, 64);

        const std::vector<int> prefix = {5, 6, VS};
        const std::vector<int> image_ids = {IMG, IMG, IMG, IMG};
        const std::vector<std::array<int, 3>> image_pos = {{3, 3, 3}, {3, 3, 4}, {3, 4, 3}, {3, 4, 4}};
        velkan_vision::InferenceResult result;
        // The embeddings and features are random rather than from vision, so each feature is
        // distinct and a misplaced one changes the logits.
        const auto embeds = random_rows(4, 32, 1.0f, 1);
        result.image_embeds = as_embeds(embeds);
        std::vector<std::vector<decoder_ref::Vec>> features;
        for (size_t j = 0; j < c.features; j++) {
            features.push_back(random_rows(4, 32, 0.5f, 10 + unsigned(j)));
            result.deepstack_image_embeds.push_back(as_embeds(features.back()));
        }

        ASSERT_FALSE(run_chunk(*p, text_chunk(prefix, 0)).empty());
        const std::vector<float> logits = run_chunk(*p, image_chunk(*p, image_ids, image_pos, result));
        ASSERT_FALSE(logits.empty());
        for (size_t j = 0; j < c.features; j++) {
            const bool used = std::find(c.added_after.begin(), c.added_after.end(), int(j)) != c.added_after.end();
            const std::string name = "deepstack_image_embeds_" + std::to_string(j);
            // A feature appears in the graph as a named tensor only when it is used, so unused
            // features are never built.
            EXPECT_EQ(ggml_graph_get_tensor(p->ctx->gf, name.c_str()) != nullptr, used) << name;
        }

        std::vector<decoder_ref::Vec> x;
        for (int id : prefix) x.push_back(ref.embedding(id));
        x.insert(x.end(), embeds.begin(), embeds.end());
        std::vector<std::array<int, 3>> pos = text_positions(0, 3);
        pos.insert(pos.end(), image_pos.begin(), image_pos.end());
        std::vector<decoder_ref::Addition> additions;
        for (int l : c.added_after) additions.push_back({l, 3, features[l]});
        EXPECT_LT(decoder_ref::relative_error(logits, ref.last_logits(x, pos, additions)), 1e-3);
        // Adding every feature after every listed layer would differ: the placement matters.
        std::vector<decoder_ref::Addition> shifted;
        // Each feature moves to the next layer, or to the previous one at the last layer; with 2
        // layers, 0 goes to 1 and 1 goes to 0.
        for (int l : c.added_after) shifted.push_back({l + 1 < int(c.layers) ? l + 1 : l - 1, 3, features[l]});
        EXPECT_GT(decoder_ref::relative_error(logits, ref.last_logits(x, pos, shifted)), 1e-3);
    }
}

TEST(DecoderImage, ChunksFollowTheTokenOrder) {
    const ModelFiles files = write_image_model("image_chunks");
    auto p = make_pipeline(files, 64);
    const size_t patch = files.vision_fixture.config.patch_vector_size();
    struct Case {
        const char* name;
        std::vector<int> ids;
        size_t images;
        std::vector<std::pair<bool, size_t>> chunks;  // (is image, length)
    };
    const Case cases[] = {
        {"text, image, text", {5, VS, IMG, IMG, IMG, IMG, VE, 6}, 1, {{false, 2}, {true, 4}, {false, 2}}},
        {"image first", {IMG, IMG, IMG, IMG, 7}, 1, {{true, 4}, {false, 1}}},
        {"two images", {VS, IMG, IMG, IMG, IMG, VE, VS, IMG, IMG, IMG, IMG, VE}, 2,
         {{false, 1}, {true, 4}, {false, 2}, {true, 4}, {false, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each image uses a 1 by 4 by 4 grid, so it takes 16 pixel rows.
        std::vector<std::array<uint64_t, 3>> grids(c.images, {1, 4, 4});
        const mm_process::BatchFeatures request = image_request(c.ids, grids, patch, false, 9);
        const auto chunks = p->create_chunks_from_batch_features(request);
        ASSERT_EQ(chunks.size(), c.chunks.size());
        size_t image = 0;
        for (size_t k = 0; k < chunks.size(); k++) {
            EXPECT_EQ(chunks[k].is_image, c.chunks[k].first) << k;
            EXPECT_EQ(chunks[k].input_ids.size(), c.chunks[k].second) << k;
            if (!chunks[k].is_image) continue;
            // Dimension 1 of the rotary tables is the chunk's four image tokens.
            EXPECT_EQ(chunks[k].cos.shape()[1], 4u);
            EXPECT_EQ(chunks[k].cos.shape()[2], 16u);
            // Image i is encoded from its own rows of the pixel array.
            const xt::xarray<float> own = xt::view(request.pixel_values, xt::range(16 * image, 16 * image + 16), xt::all());
            const auto alone = p->vision_pipeline->run(own, xt::xarray<int>({{1, 4, 4}}));
            // The comparison is exact, so encoding inside the chunking must give the same values
            // as encoding the image alone.
            EXPECT_EQ(chunks[k].vision_result.image_embeds, alone.image_embeds);
            image++;
        }
        // Chunking alone does not advance n_past.
        EXPECT_EQ(p->n_past, 0);
    }
}

// The rotary offset (rope delta) of each image request adds to those before it: two image
// requests in one conversation, then a text token, give the logits of one request holding
// both parts followed by the same token.
TEST(DecoderImage, RopeDeltasAddUpAcrossImageRequests) {
    const ModelFiles files = write_image_model("image_two_requests");
    const size_t patch = files.vision_fixture.config.patch_vector_size();
    const std::vector<int> first = {5, VS, IMG, IMG, IMG, IMG, VE};
    const std::vector<int> second = {6, VS, IMG, IMG, IMG, IMG, VE};
    std::vector<int> both = first;
    both.insert(both.end(), second.begin(), second.end());
    // The whole request holds both parts, with 14 tokens and two images, and each image's grid
    // shifts the rope delta by -2.
    const mm_process::BatchFeatures whole = image_request(both, {{1, 4, 4}, {1, 4, 4}}, patch, true, 21);
    // Each part takes its own image: the pixel rows and grid row of the whole request.
    auto part = [&](const std::vector<int>& ids, size_t image) {
        mm_process::BatchFeatures f = image_request(ids, {{1, 4, 4}}, patch, true);
        // The part's own random pixels are replaced with the whole request's rows for that image,
        // so both pipelines see identical images.
        f.pixel_values = xt::view(whole.pixel_values, xt::range(16 * image, 16 * image + 16), xt::all());
        return f;
    };

    auto one = make_pipeline(files, 64);
    ASSERT_TRUE(one->evaluate_request(whole));
    // The two images together give -4, which is twice -2.
    EXPECT_EQ(one->rope_deltas.data()[0], -4);
    const std::vector<float> expected = eval_text(*one, {7});
    ASSERT_EQ(expected.size(), one->logits.size());

    auto two = make_pipeline(files, 64);
    ASSERT_TRUE(two->evaluate_request(part(first, 0)));
    // After the first part the delta is -2. The second part must add to it rather than replace it.
    EXPECT_EQ(two->rope_deltas.data()[0], -2);
    ASSERT_TRUE(two->evaluate_request(part(second, 1)));
    EXPECT_EQ(two->rope_deltas.data()[0], -4);
    // Both pipelines have now cached 14 tokens, so token 7 lands at the same position in each.
    EXPECT_EQ(two->n_past, 14);
    const std::vector<float> got = eval_text(*two, {7});
    ASSERT_FALSE(got.empty());
    EXPECT_LT(decoder_ref::relative_error(got, expected), 1e-4);
}
