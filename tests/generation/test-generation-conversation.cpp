// A conversation of text and an image file, end to end on tiny models: chat template,
// media loading, processor, then generation through the decoder with its vision encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <stb_image_write.h>

#include "generation-test-support.h"
#include "json-grammar.h"
#include "tiny-tokenizer.h"
#include "tokenizers-cpp.h"

using namespace gen_test;
using mm_process::ChatMessage;
using mm_process::MMContent;

namespace {

// The token id that the image placeholder text maps to. image_runs and the collapse check look for
// it.
constexpr int32_t kImage = 151655;

// Neutral texts for the image tokens: the stand-in must read them from the document.
const std::map<std::string, int32_t> kSpecialTokens = {
    {"<|endoftext|>", 151643},    {"<|im_start|>", 151644}, {"<|im_end|>", 151645},
    {"<|picture_begin|>", 151652}, {"<|picture_end|>", 151653}, {"<|picture|>", kImage},
};
// The same three texts as the tokenizer's picture tokens, in start, placeholder, end order.
// Passing them to apply_chat_template makes the prompt use these tokens instead of the default
// marker texts.
const mm_process::velkan::VisionMarkers kMarkers = {"<|picture_begin|>", "<|picture|>", "<|picture_end|>"};

MMContent image_item(const std::string& path) {
    MMContent item;
    item.type = MMContent::TYPE_IMAGE;
    item.image = path;
    return item;
}

// Image items are appended after the text in contents, but the template writes each image's marker
// group before the message text.
ChatMessage message(const std::string& role, const std::string& text, std::vector<std::string> images = {}) {
    ChatMessage m(role, text);
    for (const auto& path : images) m.contents.push_back(image_item(path));
    return m;
}

// The seeded mt19937 makes each image's pixels reproducible. Pixels are RGB with a row stride of
// width * 3. An ASSERT failure returns only from this helper.
void write_png(const std::string& path, int height, int width, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> pixels(size_t(height) * width * 3);
    for (auto& v : pixels) v = static_cast<uint8_t>(rng() & 0xff);
    ASSERT_NE(stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3), 0);
}

// Runs of the image id, as lengths in order.
std::vector<size_t> image_runs(const xt::xarray<int32_t>& ids) {
    // Example: ids [x, I, I, y, I] give runs {2, 1}.
    std::vector<size_t> runs;
    for (size_t i = 0; i < ids.size(); i++) {
        if (ids(i) != kImage) continue;
        // A run starts at index 0 or right after a non-image id, so adjacent placeholders always
        // extend the same run.
        if (i == 0 || ids(i - 1) != kImage) runs.push_back(0);
        runs.back()++;
    }
    return runs;
}

// Suite-level setup writes the model, vision file, tokenizer and both PNGs once, and builds one
// processor that every test shares. Teardown deletes the processor before the scratch directory
// that holds its files.
class Conversation : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        scratch_ = new decoder_test::ScratchDir("conversation");
        const std::string dir = scratch_->path;
        files_.dir = dir;
        files_.model = dir + "/model.gguf";
        files_.vision = dir + "/vision.gguf";
        files_.tokenizer = dir + "/tokenizer.json";
        // A hidden size of 32, paired with vision_config(32) below.
        kavri_fixture::write_decoder_fixture(files_.model, kavri_fixture::DecoderFixtureConfig::image_model(32), {},
                                             false);
        kavri_fixture::VisionFixtureConfig vision = decoder_test::vision_config(32);
        vision.patch_size = 16;  // the processor's patch size
        kavri_fixture::write_vision_fixture(files_.vision, vision, {}, false);
        // A vocabulary size of 151656 covers ids up to 151655, the largest special id listed.
        kavri_fixture::write_model_tokenizer(files_.tokenizer, 151656, kSpecialTokens);
        wide_ = dir + "/wide.png";
        square_ = dir + "/square.png";
        write_png(wide_, 64, 96, 1);    // 4 x 6 patches: 2 x 3 merged tokens
        write_png(square_, 70, 62, 2);  // resized to 64 x 64: 4 x 4 patches, 2 x 2 merged tokens
        // release() hands ownership to the raw pointer, which TearDownTestSuite deletes.
        processor_ = mm_process::velkan::create_velkan_processor(files_.tokenizer).release();
    }
    static void TearDownTestSuite() {
        delete processor_;
        delete scratch_;
    }

    // Follows the full request path: the template with an assistant prompt and kMarkers, then the
    // images loaded in message order, then the processor's expansion and tokenization.
    static mm_process::BatchFeatures features_of(const std::vector<ChatMessage>& messages) {
        const std::string prompt = mm_process::velkan::apply_chat_template(messages, true, false, kMarkers);
        auto [images, videos] = mm_process::velkan::process_mm_info(messages);
        return processor_->process(prompt, images, videos);
    }

    static decoder_test::ScratchDir* scratch_;
    static ModelFiles files_;
    static std::string wide_, square_;
    static mm_process::velkan::VelkanProcessor* processor_;
};

decoder_test::ScratchDir* Conversation::scratch_ = nullptr;
ModelFiles Conversation::files_;
std::string Conversation::wide_, Conversation::square_;
mm_process::velkan::VelkanProcessor* Conversation::processor_ = nullptr;

}  // namespace

TEST(ChatTemplate, TurnsAndImageGroups) {
    using mm_process::velkan::apply_chat_template;
    const std::vector<ChatMessage> text_only = {message("system", "Be brief."), message("user", "Hi"),
                                                message("assistant", "Hello."), message("user", "Why?")};
    EXPECT_EQ(apply_chat_template(text_only, true, false),
              "<|im_start|>system\nBe brief.<|im_end|>\n"
              "<|im_start|>user\nHi<|im_end|>\n"
              "<|im_start|>assistant\nHello.<|im_end|>\n"
              "<|im_start|>user\nWhy?<|im_end|>\n"
              "<|im_start|>assistant\n");
    // When the second argument is false, no trailing assistant header is written.
    EXPECT_EQ(apply_chat_template({message("user", "Hi")}, false, true), "<|im_start|>user\nHi<|im_end|>\n");
    EXPECT_EQ(apply_chat_template({message("user", "Hi")}, true, true), apply_chat_template({message("user", "Hi")}, true, false));

    // Each image becomes a marker group, before the message's text.
    const std::vector<ChatMessage> with_images = {message("user", "Compare.", {"a.png", "b.png"})};
    const std::string group = "<|picture_begin|><|picture|><|picture_end|>";
    EXPECT_EQ(apply_chat_template(with_images, true, false, kMarkers),
              "<|im_start|>user\n" + group + group + "Compare.<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(apply_chat_template(text_only, true, false, kMarkers), apply_chat_template(text_only, true, false));

    // Without markers images get the default texts; videos and audio are never written.
    EXPECT_EQ(apply_chat_template(with_images, true, false),
              "<|im_start|>user\n<|vision_start|><|image_pad|><|vision_end|>"
              "<|vision_start|><|image_pad|><|vision_end|>Compare.<|im_end|>\n<|im_start|>assistant\n");
    ChatMessage video = message("user", "Watch.");
    video.contents.push_back(MMContent());
    video.contents.back().type = MMContent::TYPE_VIDEO;
    video.contents.back().video = "v.mp4";
    // Video content cannot be rendered by the template, even when markers are given.
    EXPECT_THROW(apply_chat_template({video}, true, false, kMarkers), std::invalid_argument);
}

TEST_F(Conversation, ProcessorReadsItsMarkersFromTheTokenizer) {
    ASSERT_NE(processor_, nullptr);
    const auto& m = processor_->vision_markers();
    EXPECT_EQ(m.vision_start, kMarkers.vision_start);
    EXPECT_EQ(m.image_placeholder, kMarkers.image_placeholder);
    EXPECT_EQ(m.vision_end, kMarkers.vision_end);

    // A tokenizer without the image tokens, or no tokenizer at all, gives no processor.
    const std::string small = files_.dir + "/small-tokenizer.json";
    // 300 ids with only <|im_end|> as a special token, so the picture tokens are missing.
    kavri_testing::write_tiny_tokenizer(small, 300, {{"<|im_end|>", 297}});
    // Both the tokenizer without picture tokens and the absent file must log the path to stderr
    // and return null rather than throw.
    for (const std::string& path : {small, files_.dir + "/absent.json"}) {
        std::unique_ptr<mm_process::velkan::VelkanProcessor> none;
        const std::string err = stderr_of([&] { none = mm_process::velkan::create_velkan_processor(path); });
        EXPECT_EQ(none, nullptr);
        EXPECT_NE(err.find("Cannot create the velkan processor for " + path), std::string::npos) << err;
    }
}

// Each placeholder grows to one token per merged patch of its image; the rest is the
// tokenizer's reading of the text.
TEST_F(Conversation, ProcessorExpandsEachImage) {
    const std::vector<ChatMessage> messages = {message("user", "Which is larger?", {wide_, square_})};
    const std::string prompt = mm_process::velkan::apply_chat_template(messages, true, false, kMarkers);
    auto [images, videos] = mm_process::velkan::process_mm_info(messages);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].shape()[0], 64u);
    EXPECT_EQ(images[0].shape()[1], 96u);
    const mm_process::BatchFeatures f = processor_->process(prompt, images, videos);

    ASSERT_EQ(f.image_grid_thw.dimension(), 2u);
    const std::vector<uint64_t> grid(f.image_grid_thw.begin(), f.image_grid_thw.end());
    // Rows of (t, h, w) per image. The 64 x 96 image with 16-pixel patches gives 4 x 6. The 70 x
    // 62 image is resized to 64 x 64 and gives 4 x 4.
    EXPECT_EQ(grid, (std::vector<uint64_t>{1, 4, 6, 1, 4, 4}));
    // There is one row per patch: 24 + 16 = 40 rows. Each row holds 3 * 2 * 16 * 16 = 1536 values.
    EXPECT_EQ(f.pixel_values.shape()[0], 24u + 16u);
    EXPECT_EQ(f.pixel_values.shape()[1], 3u * 2 * 16 * 16);
    // Each token merges 4 patches: 24 / 4 = 6 and 16 / 4 = 4, in image order.
    EXPECT_EQ(image_runs(f.input_ids), (std::vector<size_t>{6, 4}));

    auto tokenizer = tokenizers::Tokenizer::FromFile(files_.tokenizer);
    const std::vector<int32_t> plain = tokenizer->Encode(prompt);
    // Collapsing each run back to one placeholder must give exactly the tokenizer's encoding of
    // the prompt. This shows that the processor changed nothing but the placeholder counts.
    std::vector<int32_t> collapsed;
    for (size_t i = 0; i < f.input_ids.size(); i++) {
        if (f.input_ids(i) == kImage && i > 0 && f.input_ids(i - 1) == kImage) continue;
        collapsed.push_back(f.input_ids(i));
    }
    EXPECT_EQ(collapsed, plain);
    ASSERT_EQ(f.attention_mask.shape(), f.input_ids.shape());
    // A single unpadded sequence, so every position is attended.
    EXPECT_TRUE(std::all_of(f.attention_mask.begin(), f.attention_mask.end(), [](int32_t v) { return v == 1; }));

    // Text alone: no pixels and no grid.
    const mm_process::BatchFeatures text = processor_->process("Hello there", {}, {});
    EXPECT_EQ(text.input_ids.size(), tokenizer->Encode("Hello there").size());
    EXPECT_EQ(text.pixel_values.dimension(), 0u);
    EXPECT_EQ(text.image_grid_thw.dimension(), 0u);
}

TEST_F(Conversation, ProcessorRefusals) {
    const std::string two = mm_process::velkan::apply_chat_template({message("user", "x", {wide_, wide_})}, true,
                                                                    false, kMarkers);
    auto [images, videos] = mm_process::velkan::process_mm_info({message("user", "x", {wide_})});
    try {
        processor_->process(two, images, videos);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The template wrote two placeholder groups, but only one image was loaded.
        EXPECT_STREQ(e.what(), "The text has 2 image placeholders but 1 images were given");
    }
    // An image without a matching placeholder is refused just as a placeholder without an image
    // is.
    EXPECT_THROW(processor_->process("no image here", images, {}), std::invalid_argument);
    const std::vector<mm_process::velkan::Video> one_video = {mm_process::velkan::Video::from_shape({2, 32, 32, 3})};
    try {
        processor_->process("x", {}, one_video);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Videos are not supported"), std::string::npos) << e.what();
    }
}

TEST_F(Conversation, MediaAreLoadedInOrder) {
    const auto [images, videos] = mm_process::velkan::process_mm_info(
        {message("user", "a", {square_}), message("assistant", "b"), message("user", "c", {wide_, square_})});
    ASSERT_EQ(images.size(), 3u);
    EXPECT_TRUE(videos.empty());
    // shape() is (height, width, ...). Index 1 is 62 for the square image and 96 for the wide one,
    // which shows the first user message's image comes first.
    EXPECT_EQ(images[0].shape()[1], 62u);
    EXPECT_EQ(images[1].shape()[1], 96u);
    // The same file loaded twice yields equal arrays.
    EXPECT_EQ(images[2], images[0]);
    EXPECT_THROW(mm_process::velkan::process_mm_info({message("user", "a", {files_.dir + "/absent.png"})}),
                 std::runtime_error);
    ChatMessage video = message("user", "v");
    video.contents.push_back(MMContent());
    video.contents.back().type = MMContent::TYPE_VIDEO;
    // A video item with no path set makes loading fail with runtime_error.
    EXPECT_THROW(mm_process::velkan::process_mm_info({video}), std::runtime_error);
}

// Template, media, processor, then the decoder: the first token from the whole request,
// then the same request streamed through generate, with and without the JSON grammar.
TEST_F(Conversation, AnswersAConversationWithAnImage) {
    const std::vector<ChatMessage> messages = {message("user", "What is in this image?", {wide_})};
    const mm_process::BatchFeatures features = features_of(messages);
    const std::vector<size_t> runs = image_runs(features.input_ids);
    ASSERT_EQ(runs.size(), 1u);
    const auto& g = features.image_grid_thw;
    // Tokens = t * (h / 2) * (w / 2). For the wide image that is 1 * 2 * 3 = 6.
    EXPECT_EQ(runs[0], g(0, 0) * (g(0, 1) / 2) * (g(0, 2) / 2));

    auto p = decoder_test::make_pipeline(files_, 256);
    ASSERT_TRUE(p->is_initialized());
    kavri_sampler_params params;
    params.seed = 11;
    params.temperature = 0.9f;
    ASSERT_TRUE(p->set_sampler(params));

    // The plug-in's loop: first token from the request, then one token at a time.
    p->detokenize(std::vector<int>(features.input_ids.begin(), features.input_ids.end()));
    // The whole request, including the expanded image tokens, is consumed in one call, so n_past
    // equals the full id count.
    const int first = p->generate_next_token(features);
    ASSERT_GE(first, 0);
    EXPECT_EQ(p->get_n_past(), static_cast<int>(features.input_ids.size()));
    std::string manual;
    int token = first;
    // Twelve tokens are detokenized but only eleven more are generated: on the last pass token is
    // not advanced. This mirrors generate with a limit of 12.
    for (int i = 0; i < 12 && !p->is_eog(token); i++) {
        manual += p->detokenize({token});
        if (i + 1 < 12) token = p->generate_next_token(std::vector<int>{token});
        ASSERT_GE(token, 0);
    }
    // Flushes any text the streaming detokenizer still holds.
    manual += p->finish_streaming();

    // generate gives the same text for the same request and seed, every time.
    std::vector<std::string> texts;
    for (int run = 0; run < 2; run++) {
        // Resetting and setting the sampler again restarts it from seed 11. Both runs must
        // therefore match each other and the manual loop.
        p->reset_state();
        ASSERT_TRUE(p->set_sampler(params));
        Collector collector;
        p->generate(features, &Collector::callback, &collector, 12);
        texts.push_back(collector.text());
    }
    EXPECT_FALSE(texts[0].empty());
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(texts[0], manual);

    // Under the JSON grammar the answer starts a JSON object.
    kavri_sampler_params json = params;
    // The grammar restricts sampling, so the first character must be '{' and the whole answer a
    // JSON prefix.
    json.grammar = kavri::kJsonGrammar;
    p->reset_state();
    ASSERT_TRUE(p->set_sampler(json));
    Collector collector;
    p->generate(features, &Collector::callback, &collector, 12);
    const std::string text = collector.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text[0], '{') << text;
    EXPECT_TRUE(is_json_prefix(text)) << text;
}
