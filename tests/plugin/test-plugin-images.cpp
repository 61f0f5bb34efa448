// Images of a turn as a host passes them: which files the adapter rescales (with the outside
// ffmpeg) and which it takes as they are, what it logs, what it leaves behind, and
// the host's image list put back after every call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <stb_image_write.h>

#include "plugin-host.h"
#include "test-images.h"
#include "test-paths.h"
#include "vlm-host.h"

using namespace plugin_host;
using namespace vlm_host;
namespace fs = std::filesystem;

namespace {

LogLine info(const std::string& text) { return {ML_LOG_LEVEL_INFO, text}; }

std::string write_png(const std::string& path, int width, int height) {
    std::mt19937 rng(static_cast<unsigned>(width * 1000 + height));
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (uint8_t& v : pixels) v = static_cast<uint8_t>(rng() & 0xff);
    EXPECT_NE(stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3), 0) << path;
    return path;
}

// The prompt's ids once each image marker stands for its image's merged patches.
int64_t ids_with_images(const std::string& prompt, const std::vector<int64_t>& image_tokens) {
    return token_count(prompt) - static_cast<int64_t>(image_tokens.size()) +
           std::accumulate(image_tokens.begin(), image_tokens.end(), int64_t{0});
}

std::string prompt_with_images(size_t n, const std::string& text) {
    std::string groups;
    for (size_t i = 0; i < n; i++) groups += picture_group();
    return user_turn(groups + text);
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

// Images in a folder of their own, and a temporary folder of the test's own for the rescaled
// copies (TMPDIR while the fixture lives; the test's folders are all made before).
class Images : public testing::Test {
   protected:
    Images()
        : dir_(kavri_test::temp_dir("images")),
          tmp_(kavri_test::temp_dir("images-tmp")),
          empty_(kavri_test::temp_dir("images-empty")),
          tmpdir_("TMPDIR", tmp_.c_str()) {}

    void SetUp() override {
        square_ = write_png(dir_ + "/square.png", 64, 64);  // 2 x 2 merged patches
        wide_ = write_png(dir_ + "/wide.png", 96, 64);      // 3 x 2
        strip_ = write_png(dir_ + "/strip.png", 700, 32);   // 22 x 1; at width 640, 20 x 1
        vlm_ = created_vlm(shared_model());
    }

    const std::string dir_, tmp_, empty_;
    ScopedEnv tmpdir_;
    std::string square_, wide_, strip_;
    VlmPtr vlm_;
};

}  // namespace

// Without a maximum width each image is taken as it is, with a line saying so.
TEST_F(Images, NoMaximumWidth) {
    for (int32_t max_length : {0, -1}) {
        SCOPED_TRACE(max_length);
        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        const char* paths[] = {square_.c_str(), wide_.c_str()};
        ml_GenerationConfig config = generation_config(2);
        config.image_paths = paths;
        config.image_count = 2;
        config.image_max_length = max_length;
        const std::string prompt = prompt_with_images(2, "Compare.");
        LogCapture log;
        const Turn turn = generate(*vlm_, prompt, &config);
        EXPECT_EQ(turn.status, ML_SUCCESS);
        EXPECT_EQ(turn.profile.prompt_tokens, ids_with_images(prompt, {4, 6}));
        const std::string skip =
            "Skipping image resize due to image_max_length: " + std::to_string(max_length) + " (model: velkan)";
        const std::vector<LogLine> expected = {
            info("Found 2 images to process for model: velkan"),
            info(skip),
            info("Processed image 1/2: " + square_ + " -> " + square_ + " (model: velkan)"),
            info(skip),
            info("Processed image 2/2: " + wide_ + " -> " + wide_ + " (model: velkan)"),
        };
        ASSERT_EQ(log.lines().size(), expected.size()) << log.dump();
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(log.lines()[i].level, expected[i].level) << i;
            EXPECT_EQ(log.lines()[i].text, expected[i].text) << i;
        }
        EXPECT_TRUE(files_in(tmp_).empty());
    }
}

// A wider image is scaled down into a private temporary copy that the turn uses: a file whose
// name went as soon as it was open (so that a host killed during the call leaves nothing), read
// through the process's descriptor, and gone when generate returns; the host's list is
// replaced only during the call.
TEST_F(Images, WideImageIsScaledForTheTurn) {
    std::vector<ml_VlmContent> contents = {{"image", strip_.c_str()}, {"text", "What is this?"}};
    const ml_VlmChatMessage message = {"user", contents.data(), static_cast<int64_t>(contents.size())};
    std::string prompt;
    ASSERT_EQ(apply_template(*vlm_, {message}, &prompt), ML_SUCCESS);

    const char* paths[] = {strip_.c_str()};
    ml_GenerationConfig config = generation_config(2);
    config.image_paths = paths;
    config.image_count = 1;
    config.image_max_length = 640;
    Collector collector;
    std::string seen_path;
    std::vector<std::string> seen_files;
    mode_t seen_mode = 0;
    std::string seen_head;
    collector.during = [&] {
        if (!seen_path.empty()) return;
        EXPECT_NE(config.image_paths, paths);
        seen_path = config.image_paths[0];
        seen_files = files_in(tmp_);
        struct stat st {};
        if (stat(seen_path.c_str(), &st) == 0) seen_mode = st.st_mode & 0777;
        seen_head = kavri_test::read_file_bytes(seen_path).substr(0, 3);
    };
    LogCapture log;
    const Turn turn = generate(*vlm_, prompt, &config, &collector);
    ASSERT_EQ(turn.status, ML_SUCCESS) << log.dump();
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Resizing image from 700x32 to 640x29 (max_length: 640)")) << log.dump();
    EXPECT_TRUE(log.starting_with("Image 1 preprocessing failed").empty()) << log.dump();
    EXPECT_EQ(turn.profile.prompt_tokens, ids_with_images(prompt, {20}));

    // During the call: one JPEG copy, private to the user, with no name in the temporary folder,
    // read through the descriptor the list the adapter put in place names.
    EXPECT_TRUE(seen_files.empty());
    EXPECT_EQ(seen_path.rfind("/proc/self/fd/", 0), 0u) << seen_path;
    EXPECT_EQ(seen_mode, 0600u);
    EXPECT_EQ(seen_head, "\xFF\xD8\xFF");
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Processed image 1/1: " + strip_ + " -> " + seen_path + " (model: velkan)"))
        << log.dump();
    // After it: nothing left, and the host's list as it was.
    EXPECT_TRUE(files_in(tmp_).empty());
    EXPECT_EQ(config.image_paths, paths);
    EXPECT_EQ(config.image_count, 1);
    EXPECT_EQ(paths[0], strip_.c_str());
}

// Messages longer than any fixed buffer arrive whole.
TEST_F(Images, LongPathsArriveWhole) {
    const std::string folder = dir_ + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    fs::create_directories(folder);
    const std::string image = write_png(folder + "/square.png", 64, 64);
    const char* paths[] = {image.c_str()};
    ml_GenerationConfig config = generation_config(1);
    config.image_paths = paths;
    config.image_count = 1;
    LogCapture log;
    EXPECT_EQ(generate(*vlm_, prompt_with_images(1, "What is this?"), &config).status, ML_SUCCESS);
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Processed image 1/1: " + image + " -> " + image + " (model: velkan)"))
        << log.dump();
}

// Only the default model name rescales; another takes the image as it is, without a line.
TEST_F(Images, OtherModelNamesKeepTheirImages) {
    VlmPtr vlm = created_vlm(shared_model(), 0, "other");
    const char* paths[] = {strip_.c_str()};
    ml_GenerationConfig config = generation_config(2);
    config.image_paths = paths;
    config.image_count = 1;
    config.image_max_length = 640;
    const std::string prompt = prompt_with_images(1, "What is this?");
    LogCapture log;
    const Turn turn = generate(*vlm, prompt, &config);
    EXPECT_EQ(turn.status, ML_SUCCESS);
    EXPECT_EQ(turn.profile.prompt_tokens, ids_with_images(prompt, {22}));
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_EQ(log.lines()[0].text, "Found 1 images to process for model: other");
    EXPECT_EQ(log.lines()[1].text, "Processed image 1/1: " + strip_ + " -> " + strip_ + " (model: other)");
}

TEST_F(Images, NullEntryIsSkipped) {
    const char* paths[] = {nullptr, square_.c_str()};
    ml_GenerationConfig config = generation_config(2);
    config.image_paths = paths;
    config.image_count = 2;
    const std::string prompt = prompt_with_images(1, "What is this?");
    LogCapture log;
    const Turn turn = generate(*vlm_, prompt, &config);
    EXPECT_EQ(turn.status, ML_SUCCESS) << log.dump();
    EXPECT_EQ(turn.profile.prompt_tokens, ids_with_images(prompt, {4}));
    EXPECT_EQ(log.starting_with("Processed image 1/2").size(), 0u) << log.dump();
    EXPECT_EQ(log.starting_with("Skipping image resize").size(), 1u) << log.dump();
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Processed image 2/2: " + square_ + " -> " + square_ + " (model: velkan)"))
        << log.dump();
    EXPECT_EQ(config.image_paths, paths);
    EXPECT_EQ(paths[0], nullptr);
}

// Whatever way generate ends, the host finds its own list and count again.
TEST_F(Images, HostListIsPutBack) {
    const std::string missing = dir_ + "/missing.png";
    const char* one[] = {square_.c_str()};
    const char* two[] = {square_.c_str(), wide_.c_str()};
    const char* absent[] = {missing.c_str()};
    const std::string prompt = prompt_with_images(1, "What is this?");
    auto lines_for = [](const char* path, int i, int n) {
        return std::vector<LogLine>{
            info("Skipping image resize due to image_max_length: 0 (model: velkan)"),
            info("Processed image " + std::to_string(i) + "/" + std::to_string(n) + ": " + path + " -> " + path +
                 " (model: velkan)")};
    };
    // Runs one turn and checks the list afterwards; reset first, so each run starts alike.
    auto turn_with = [&](const char** paths, int32_t count) {
        return [&, paths, count] {
            EXPECT_EQ(vlm_->reset(), ML_SUCCESS);
            ml_GenerationConfig config = generation_config(1);
            config.image_paths = paths;
            config.image_count = count;
            const std::vector<const char*> before(paths, paths + count);
            const int32_t status = generate(*vlm_, prompt, &config).status;
            EXPECT_EQ(config.image_paths, paths);
            EXPECT_EQ(config.image_count, count);
            EXPECT_EQ(std::vector<const char*>(paths, paths + count), before);
            return status;
        };
    };
    const LogLine failed = {ML_LOG_LEVEL_ERROR, "KavriML VLM generation failed: *"};
    auto joined = [](std::vector<LogLine> a, const std::vector<LogLine>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Refusal runs[] = {
        {"success", turn_with(one, 1), ML_SUCCESS,
         joined({info("Found 1 images to process for model: velkan")}, lines_for(square_.c_str(), 1, 1))},
        {"more images than markers", turn_with(two, 2), ML_ERROR_GENERATION_FAILED,
         joined(joined(joined({info("Found 2 images to process for model: velkan")}, lines_for(square_.c_str(), 1, 2)),
                       lines_for(wide_.c_str(), 2, 2)),
                {failed})},
        {"image file missing", turn_with(absent, 1), ML_ERROR_GENERATION_FAILED,
         joined(joined({info("Found 1 images to process for model: velkan")}, lines_for(missing.c_str(), 1, 1)),
                {failed})},
    };
    for (const Refusal& run : runs) {
        expect_refusal(run);
    }

    // Nothing new to feed: the images are still looked at, and the list still put back.
    ml_GenerationConfig config = generation_config(1);
    config.image_paths = one;
    config.image_count = 1;
    ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
    ASSERT_EQ(generate(*vlm_, prompt, &config).status, ML_SUCCESS);
    LogCapture log;
    const Turn again = generate(*vlm_, prompt, &config);
    EXPECT_EQ(again.stop_reason, "completed");
    EXPECT_EQ(log.starting_with("Processed image 1/1").size(), 1u) << log.dump();
    EXPECT_EQ(config.image_paths, one);
}

// A conversation the host edited is fed again whole, with the images of the turns it holds.
TEST_F(Images, EditedConversationKeepsItsImages) {
    const char* paths[] = {wide_.c_str()};
    ml_GenerationConfig with_image = generation_config(2);
    with_image.image_paths = paths;
    with_image.image_count = 1;
    const Turn first = generate(*vlm_, prompt_with_images(1, "What is this?"), &with_image);
    ASSERT_EQ(first.status, ML_SUCCESS);

    const std::string edited =
        prompt_with_images(1, "Describe it.") + first.full_text.value_or("") + "<|im_end|>\n" + user_turn("More.");
    ml_GenerationConfig text_only = generation_config(2);
    LogCapture log;
    const Turn second = generate(*vlm_, edited, &text_only);
    EXPECT_EQ(second.status, ML_SUCCESS) << log.dump();
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Conversation text changed; starting over from the whole prompt"))
        << log.dump();
    EXPECT_EQ(second.profile.prompt_tokens, ids_with_images(edited, {6}));
}

// Without ffmpeg on the search path the image goes in unscaled, after a warning naming it.
TEST_F(Images, RescaleFailureKeepsTheOriginal) {
    ScopedEnv path("PATH", empty_.c_str());
    const char* paths[] = {strip_.c_str()};
    ml_GenerationConfig config = generation_config(1);
    config.image_paths = paths;
    config.image_count = 1;
    config.image_max_length = 640;
    const std::string prompt = prompt_with_images(1, "What is this?");
    LogCapture log;
    const Turn turn = generate(*vlm_, prompt, &config);
    EXPECT_EQ(turn.status, ML_SUCCESS) << log.dump();
    EXPECT_EQ(turn.profile.prompt_tokens, ids_with_images(prompt, {22}));
    const auto warnings = log.starting_with("Image 1 preprocessing failed, proceeding with original file. "
                                            "Error: ffmpeg velkan resize failed for image " + strip_ + ", command: ");
    ASSERT_EQ(warnings.size(), 1u) << log.dump();
    EXPECT_EQ(warnings[0].level, ML_LOG_LEVEL_WARN);
    EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Processed image 1/1: " + strip_ + " -> " + strip_ + " (model: velkan)"))
        << log.dump();
    EXPECT_TRUE(files_in(tmp_).empty());
}

// A cut file and a decompression bomb get the same refusal whether the turn rescales its
// images or not: ffmpeg never decodes them in part or whole, and the pre-processing refuses
// them from their header and structure.
TEST_F(Images, DamagedAndOversizedImagesAreRefusedAlike) {
    const std::string cut = dir_ + "/cut.jpg";
    kavri_test::write_cut_jpeg(cut, 96, 64);
    const std::string bomb = dir_ + "/bomb.png";
    kavri_test::write_png_declaring(bomb, 16384, 16384);
    const struct {
        std::string path, message;
    } cases[] = {
        {cut, "Image file " + cut + " is truncated"},
        {bomb, "Image " + bomb + " is 16384x16384, more than 40000000 pixels"},
    };
    const std::string prompt = prompt_with_images(1, "What is this?");
    for (const auto& c : cases) {
        for (int32_t max_length : {0, 640}) {
            SCOPED_TRACE(c.path + " at max_length " + std::to_string(max_length));
            ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
            const char* paths[] = {c.path.c_str()};
            ml_GenerationConfig config = generation_config(1);
            config.image_paths = paths;
            config.image_count = 1;
            config.image_max_length = max_length;
            LogCapture log;
            const Turn turn = generate(*vlm_, prompt, &config);
            EXPECT_EQ(turn.status, ML_ERROR_GENERATION_FAILED) << log.dump();
            EXPECT_TRUE(log.has(ML_LOG_LEVEL_ERROR, "KavriML VLM generation failed: " + c.message)) << log.dump();
            EXPECT_TRUE(files_in(tmp_).empty());
        }
    }
}

// Image paths reach the outside programs as file names and nothing else: no shell reads
// them, and a relative name that looks like an input protocol is still a file.
TEST_F(Images, PathsAreOnlyFileNames) {
    // 12 merged patches as they are, 4 at width 128.
    const std::string odd = write_png(dir_ + "/it's \"odd\" $(touch pwned) ; `touch pwned2` & x.png", 192, 64);
    write_png(dir_ + "/data:wide.png", 192, 64);
    const fs::path before = fs::current_path();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    for (const std::string& image : {odd, std::string("data:wide.png")}) {
        SCOPED_TRACE(image);
        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        const char* paths[] = {image.c_str()};
        ml_GenerationConfig config = generation_config(1);
        config.image_paths = paths;
        config.image_count = 1;
        config.image_max_length = 128;
        const std::string prompt = prompt_with_images(1, "What is this?");
        LogCapture log;
        const Turn turn = generate(*vlm_, prompt, &config);
        EXPECT_EQ(turn.status, ML_SUCCESS) << log.dump();
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Resizing image from 192x64 to 128x42 (max_length: 128)")) << log.dump();
        EXPECT_TRUE(log.starting_with("Image 1 preprocessing failed").empty()) << log.dump();
        EXPECT_EQ(turn.profile.prompt_tokens, ids_with_images(prompt, {4}));
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
    EXPECT_FALSE(fs::exists(dir_ + "/pwned2"));
    EXPECT_TRUE(files_in(tmp_).empty());
}

// The name comes from the create record before any check, so a create that fails on its
// files still renames the adapter, which keeps its model; a record without a model path
// changes nothing.
TEST_F(Images, ModelNameOfTheLastCreateRecord) {
    const std::string missing = dir_ + "/missing.gguf";
    const std::string prompt = prompt_with_images(1, "What is this?");
    const char* paths[] = {square_.c_str()};
    struct Case {
        const char* name;
        const char* model_path;
        int32_t status;
        const char* logged_name;
    };
    const Case cases[] = {
        {"renamed", missing.c_str(), ML_ERROR_FILE_NOT_FOUND, "renamed"},
        {"ignored", nullptr, ML_ERROR_INVALID_INPUT, "renamed"},
        {nullptr, missing.c_str(), ML_ERROR_FILE_NOT_FOUND, "velkan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged_name);
        ml_VlmCreateInput in = create_input(shared_model());
        in.model_name = c.name;
        in.model_path = c.model_path;
        ASSERT_EQ(vlm_->create(&in), c.status);
        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        ml_GenerationConfig config = generation_config(1);
        config.image_paths = paths;
        config.image_count = 1;
        LogCapture log;
        EXPECT_EQ(generate(*vlm_, prompt, &config).status, ML_SUCCESS) << log.dump();
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Skipping image resize due to image_max_length: 0 (model: " +
                                                   std::string(c.logged_name) + ")"))
            << log.dump();
    }
}

namespace {

// The text of a conversation: each user turn with the reply after it, the last turn open.
std::string conversation(const std::vector<std::string>& users, const std::vector<std::string>& replies) {
    std::string text;
    for (size_t i = 0; i < users.size(); i++) {
        text += user_turn(users[i]);
        if (i + 1 < users.size()) {
            text += (i < replies.size() ? replies[i] : std::string()) + "<|im_end|>\n";
        }
    }
    return text;
}

// A three-token greedy turn with these images.
Turn generate_with(kavri::IVlm& vlm, const std::string& prompt, const std::vector<std::string>& images) {
    std::vector<const char*> paths;
    for (const std::string& image : images) paths.push_back(image.c_str());
    ml_GenerationConfig config = generation_config(3);
    config.image_paths = paths.empty() ? nullptr : paths.data();
    config.image_count = static_cast<int32_t>(paths.size());
    return generate(vlm, prompt, &config);
}

}  // namespace

// A conversation that no longer continues what the adapter fed starts over: the images of
// earlier turns count where their placeholders lie in the text the two conversations share,
// the call's images fill the placeholders after that, and images sent for the whole
// conversation are used once. Each changed turn gives what a clean adapter gives for its text
// and images; a turn whose counts cannot match is refused, changes nothing, and the next
// well-formed one goes through. Every case goes on with a turn that continues the
// conversation, then with one that edits its last turn.
TEST_F(Images, ChangedConversation) {
    // Merged patches: square 4, wide 6, tall 6 (the same count as wide, other pixels).
    const std::string tall = write_png(dir_ + "/tall.png", 64, 96);
    const std::string& a = square_;
    const std::string& b = wide_;
    const std::string pic = picture_group();
    struct HostTurn {
        std::string user;
        std::vector<std::string> images;
    };
    struct Case {
        const char* name;
        std::vector<HostTurn> fed;
        // The changed text, from the replies the adapter gave to `fed`.
        std::function<std::string(const std::vector<std::string>&)> text;
        std::vector<std::string> images;  // passed with the changed text
        const char* error;                // what a refusal says after "KavriML VLM generation failed: "
        std::vector<std::string> retry;   // the images of the well-formed call after a refusal
        std::vector<std::string> used;    // the images a clean adapter takes with the text
    };
    const std::vector<HostTurn> one_image = {{pic + "What is this?", {a}}};
    const std::vector<HostTurn> two_images = {{pic + "What is this?", {a}}, {pic + "And this?", {b}}};
    const Case cases[] = {
        {"new conversation without images", one_image,
         [](const auto&) { return user_turn("Tell me a story."); }, {}, nullptr, {}, {}},
        {"new conversation with its own image", one_image,
         [&](const auto&) { return user_turn("Look: " + pic + "What is it?"); }, {b}, nullptr, {}, {b}},
        {"new conversation that opens with its own image", one_image,
         [&](const auto&) { return user_turn(pic + "Describe it."); }, {b}, nullptr, {}, {b}},
        {"image turn edited out", {{pic + "What is this?", {a}}, {"Thanks.", {}}},
         [](const auto&) { return user_turn("Thanks."); }, {}, nullptr, {}, {}},
        {"image turn replaced by text", {{pic + "What is this?", {a}}, {"Thanks.", {}}},
         [](const auto& r) { return conversation({"Hello.", "Thanks."}, {r[0]}); }, {}, nullptr, {}, {}},
        {"turn 1 edited, its image sent again", one_image,
         [&](const auto& r) { return conversation({pic + "Describe it.", "More."}, {r[0]}); }, {a}, nullptr, {}, {a}},
        {"turn 1 edited after its image, no image sent", one_image,
         [&](const auto& r) { return conversation({pic + "Describe it.", "More."}, {r[0]}); }, {}, nullptr, {}, {a}},
        {"the same edit with no image anywhere", {{"What is this?", {}}},
         [](const auto& r) { return conversation({"Describe it.", "More."}, {r[0]}); }, {}, nullptr, {}, {}},
        {"two images, the second edited out", two_images,
         [](const auto& r) { return conversation({picture_group() + "What is this?", "And this?", "Compare."}, r); },
         {}, nullptr, {}, {a}},
        {"two images, turn 2 edited, both sent again", two_images,
         [&](const auto& r) { return conversation({pic + "What is this?", pic + "And that?"}, r); }, {a, b}, nullptr,
         {}, {a, b}},
        {"two images, turn 1 edited, a new image for turn 2", two_images,
         [&](const auto& r) { return conversation({pic + "Describe it.", pic + "And this?"}, r); }, {tall}, nullptr,
         {}, {a, tall}},
        {"an image without a placeholder", one_image, [](const auto&) { return user_turn("Tell me a story."); },
         {b}, "The text has 0 image placeholders but 1 images were given", {}, {}},
        {"too few images after the shared text", one_image,
         [&](const auto& r) { return conversation({pic + "Describe it.", pic + pic + "Compare."}, r); }, {b},
         "The text has 3 image placeholders but 1 images were given, with 1 more from earlier turns", {b, tall},
         {a, b, tall}},
    };

    VlmPtr clean = created_vlm(shared_model());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(vlm_->reset(), ML_SUCCESS);
        std::vector<std::string> users, replies;
        for (const HostTurn& turn : c.fed) {
            users.push_back(turn.user);
            const Turn fed = generate_with(*vlm_, conversation(users, replies), turn.images);
            ASSERT_EQ(fed.status, ML_SUCCESS);
            replies.push_back(fed.full_text.value_or(""));
        }
        const std::string text = c.text(replies);
        if (c.error != nullptr) {
            expect_refusal({c.name, [&] { return generate_with(*vlm_, text, c.images).status; },
                            ML_ERROR_GENERATION_FAILED,
                            {{ML_LOG_LEVEL_ERROR, std::string("KavriML VLM generation failed: ") + c.error}},
                            ML_LOG_LEVEL_WARN});
        }
        LogCapture log;
        const Turn changed = generate_with(*vlm_, text, c.error != nullptr ? c.retry : c.images);
        ASSERT_EQ(changed.status, ML_SUCCESS) << log.dump();
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_INFO, "Conversation text changed; starting over from the whole prompt"))
            << log.dump();

        ASSERT_EQ(clean->reset(), ML_SUCCESS);
        const Turn reference = generate_with(*clean, text, c.used);
        ASSERT_EQ(reference.status, ML_SUCCESS);
        EXPECT_EQ(changed.profile.prompt_tokens, reference.profile.prompt_tokens);
        EXPECT_EQ(changed.full_text, reference.full_text);

        log.clear();
        const std::string next = text + changed.full_text.value_or("") + "<|im_end|>\n" + user_turn("Go on.");
        EXPECT_EQ(generate_with(*vlm_, next, {}).status, ML_SUCCESS) << log.dump();
        EXPECT_TRUE(log.starting_with("Conversation text changed").empty()) << log.dump();

        // Editing the last turn starts over again, with the images of the restarted text.
        const std::string again = text + changed.full_text.value_or("") + "<|im_end|>\n" + user_turn("Stop.");
        std::vector<int64_t> image_tokens;
        for (const std::string& image : c.used) image_tokens.push_back(image == a ? 4 : 6);
        const Turn edited = generate_with(*vlm_, again, {});
        EXPECT_EQ(edited.status, ML_SUCCESS) << log.dump();
        EXPECT_EQ(edited.profile.prompt_tokens, ids_with_images(again, image_tokens));
    }
}
