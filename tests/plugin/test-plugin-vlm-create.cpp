// Creating the vision-language adapter from a host's create record: the status and message of
// each refusal, which files a model folder offers, the context length, and reset.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin-host.h"
#include "test-paths.h"
#include "vlm-host.h"

using namespace plugin_host;
using namespace vlm_host;
namespace fs = std::filesystem;

namespace {

// What a file in a test folder holds: one of the shared files, or bytes no loader takes.
enum class Holds { kDecoder, kVision, kTokenizer, kJunk };

std::string source_of(Holds holds) {
    const ModelFiles& shared = shared_model();
    switch (holds) {
        case Holds::kDecoder:
            return shared.model;
        case Holds::kVision:
            return shared.vision;
        case Holds::kTokenizer:
            return shared.tokenizer;
        case Holds::kJunk:
            break;
    }
    return {};
}

// A model folder of its own holding the named files.
std::string model_folder(const std::string& name, const std::vector<std::pair<std::string, Holds>>& files) {
    const std::string dir = kavri_test::temp_dir("create-" + name);
    for (const auto& [file, holds] : files) {
        const std::string path = dir + "/" + file;
        if (holds == Holds::kJunk) {
            std::ofstream(path) << "not a model file\n";
        } else {
            fs::create_symlink(source_of(holds), path);
        }
    }
    return dir;
}

// `src` with tensor `name`'s last dimension set to 2^40 in its header: a file that declares
// terabytes of data, as one flipped bit in a damaged download does.
std::string with_huge_tensor(const std::string& src, const std::string& name, const std::string& dst) {
    std::ifstream in(src, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string key(8, '\0');
    for (size_t i = 0; i < 8; i++) {
        key[i] = static_cast<char>((name.size() >> (8 * i)) & 0xff);
    }
    key += name;
    const size_t at = bytes.find(key);
    EXPECT_NE(at, std::string::npos) << name << " not in " << src;
    if (at == std::string::npos) {
        return dst;
    }
    size_t pos = at + key.size();
    uint32_t n_dims = 0;
    std::memcpy(&n_dims, bytes.data() + pos, 4);
    pos += 4 + 8 * (n_dims - 1);
    const int64_t huge = int64_t(1) << 40;
    std::memcpy(bytes.data() + pos, &huge, 8);
    std::ofstream(dst, std::ios::binary) << bytes;
    return dst;
}

// A tokenizer document whose pre-tokenizer nests 50,000 Sequence levels deep.
std::string deep_tokenizer(const std::string& dst) {
    std::string text = "{\"pre_tokenizer\":";
    for (int i = 0; i < 50000; ++i) {
        text += "{\"type\":\"Sequence\",\"pretokenizers\":[";
    }
    text += "{\"type\":\"ByteLevel\"}";
    for (int i = 0; i < 50000; ++i) {
        text += "]}";
    }
    std::ofstream(dst) << text << ",\"model\":{\"type\":\"BPE\",\"vocab\":{\"a\":0},\"merges\":[]}}";
    return dst;
}

// A create record with only the model path set.
int32_t create_from_folder(const std::string& dir) {
    VlmPtr vlm = make_vlm();
    const std::string model = dir + "/model.gguf";
    ml_VlmCreateInput in{};
    in.model_path = model.c_str();
    return vlm->create(&in);
}

// The adapter's create call on a record that `edit` changes from the shared model's.
std::function<int32_t()> create_with(std::function<void(ml_VlmCreateInput&)> edit) {
    return [edit] {
        VlmPtr vlm = make_vlm();
        ml_VlmCreateInput in = create_input(shared_model());
        edit(in);
        return vlm->create(&in);
    };
}

LogLine error(const std::string& text) { return {ML_LOG_LEVEL_ERROR, text}; }

}  // namespace

TEST(VlmCreate, Refusals) {
    const std::string missing = kavri_test::temp_dir("create-missing") + "/absent";
    const std::string junk_dir = model_folder("junk", {{"junk.bin", Holds::kJunk}});
    const std::string junk = junk_dir + "/junk.bin";
    const std::string plain = shared_plain_tokenizer();
    const std::string no_tokenizer = model_folder("no-tokenizer", {{"model.gguf", Holds::kDecoder},
                                                                   {"mmproj.gguf", Holds::kVision}}) + "/model.gguf";
    const std::string no_vision = model_folder("no-vision", {{"model.gguf", Holds::kDecoder},
                                                             {"tokenizer.json", Holds::kTokenizer}}) + "/model.gguf";
    const std::string bare = model_folder("bare", {{"model.gguf", Holds::kDecoder}}) + "/model.gguf";

    const Refusal refusals[] = {
        {"no record", [] { return make_vlm()->create(nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid input parameters")}},
        {"no model path", create_with([](ml_VlmCreateInput& in) { in.model_path = nullptr; }),
         ML_ERROR_INVALID_INPUT, {error("Invalid input parameters")}},
        {"model missing", create_with([&](ml_VlmCreateInput& in) {
             in.model_path = missing.c_str();
             in.tokenizer_path = missing.c_str();
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("model not found in model directory")}},
        {"no tokenizer in the folder", create_with([&](ml_VlmCreateInput& in) {
             in.model_path = no_tokenizer.c_str();
             in.tokenizer_path = nullptr;
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("tokenizer not found in model directory")}},
        {"slot 5 is what create runs", [&] {
             ml_VlmCreateInput in = create_input(shared_model());
             in.model_path = missing.c_str();
             return make_vlm()->do_create(&in);
         },
         ML_ERROR_FILE_NOT_FOUND, {error("model not found in model directory")}},
        {"given tokenizer missing", create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = missing.c_str(); }),
         ML_ERROR_FILE_NOT_FOUND, {error("tokenizer not found in model directory")}},
        {"tokenizer looked for before the vision model", create_with([&](ml_VlmCreateInput& in) {
             in.model_path = bare.c_str();
             in.tokenizer_path = nullptr;
             in.mmproj_path = nullptr;
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("tokenizer not found in model directory")}},
        {"no vision model in the folder", create_with([&](ml_VlmCreateInput& in) {
             in.model_path = no_vision.c_str();
             in.mmproj_path = "";
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("vision model not found in model directory")}},
        {"given vision model missing", create_with([&](ml_VlmCreateInput& in) { in.mmproj_path = missing.c_str(); }),
         ML_ERROR_FILE_NOT_FOUND, {error("vision model not found in model directory")}},
        {"decoder file unreadable", create_with([&](ml_VlmCreateInput& in) { in.model_path = junk.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during VLM creation: *")}},
        {"vision file unreadable", create_with([&](ml_VlmCreateInput& in) { in.mmproj_path = junk.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during VLM creation: *")}},
        {"tokenizer unreadable", create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = junk.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during VLM creation: *")}},
        {"tokenizer without image markers", create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = plain.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Failed to create velkan processor")}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}

// Damaged or hostile files through the whole create path: a clear error, and the host goes on.
TEST(VlmCreate, HostileFilesLeaveTheHostRunning) {
    const std::string dir = kavri_test::temp_dir("create-hostile");
    const std::string huge_decoder = with_huge_tensor(shared_model().model, "embed_tokens.weight", dir + "/model.gguf");
    const std::string huge_vision = with_huge_tensor(shared_model().vision, "pos_embed.weight", dir + "/mmproj.gguf");
    const std::string deep = deep_tokenizer(dir + "/tokenizer.json");
    const Refusal refusals[] = {
        {"decoder declares terabytes", create_with([&](ml_VlmCreateInput& in) { in.model_path = huge_decoder.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during VLM creation: Model loading failed")}},
        {"vision model declares terabytes",
         create_with([&](ml_VlmCreateInput& in) { in.mmproj_path = huge_vision.c_str(); }), ML_ERROR_MODEL_LOAD_FAILED,
         {error("Exception during VLM creation: Model loading failed")}},
        {"tokenizer nested 50,000 deep", create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = deep.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during VLM creation: Tokenizer initialization failed")}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
    // The same adapter kind still works afterwards.
    LogCapture log;
    EXPECT_EQ(create_from_folder(shared_model().dir), ML_SUCCESS) << log.dump();
}

// The first name that exists wins, even when it cannot be loaded; empty record paths mean
// "look in the folder"; a given path is taken over whatever the folder holds.
TEST(VlmCreate, ModelFolderDiscovery) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Holds>> files;  // besides model.gguf
        int32_t status;
    };
    const Case cases[] = {
        {"plain names", {{"tokenizer.json", Holds::kTokenizer}, {"mmproj.gguf", Holds::kVision}}, ML_SUCCESS},
        {"preferred names", {{"velkan-4B-tokenizer.json", Holds::kTokenizer}, {"mmproj-F16.gguf", Holds::kVision}},
         ML_SUCCESS},
        {"preferred tokenizer first",
         {{"velkan-4B-tokenizer.json", Holds::kJunk}, {"tokenizer.json", Holds::kTokenizer},
          {"mmproj.gguf", Holds::kVision}},
         ML_ERROR_MODEL_LOAD_FAILED},
        {"preferred vision model first",
         {{"tokenizer.json", Holds::kTokenizer}, {"mmproj-F16.gguf", Holds::kJunk}, {"mmproj.gguf", Holds::kVision}},
         ML_ERROR_MODEL_LOAD_FAILED},
        {"other names are not looked at",
         {{"velkan-tokenizer.json", Holds::kTokenizer}, {"mmproj.gguf", Holds::kVision}}, ML_ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto files = c.files;
        files.emplace_back("model.gguf", Holds::kDecoder);
        LogCapture log;
        EXPECT_EQ(create_from_folder(model_folder(c.name, files)), c.status) << log.dump();
    }

    // Given paths win over the folder's junk; empty ones send the adapter to the folder.
    const std::string junk_folder = model_folder("junk-folder", {{"model.gguf", Holds::kDecoder},
                                                                 {"velkan-4B-tokenizer.json", Holds::kJunk},
                                                                 {"mmproj-F16.gguf", Holds::kJunk}});
    const std::string junk_model = junk_folder + "/model.gguf";
    ml_VlmCreateInput given = create_input(shared_model());
    given.model_path = junk_model.c_str();
    EXPECT_EQ(make_vlm()->create(&given), ML_SUCCESS);
    ml_VlmCreateInput empty{};
    empty.model_path = shared_model().model.c_str();
    empty.tokenizer_path = "";
    empty.mmproj_path = "";
    EXPECT_EQ(make_vlm()->create(&empty), ML_SUCCESS);
}

// A bare file name has no folder part: the other files are looked for in the working folder.
TEST(VlmCreate, BareModelNameLooksInTheWorkingFolder) {
    const std::string dir = model_folder("cwd", {{"model.gguf", Holds::kDecoder},
                                                 {"tokenizer.json", Holds::kTokenizer},
                                                 {"mmproj.gguf", Holds::kVision}});
    const fs::path before = fs::current_path();
    ASSERT_EQ(chdir(dir.c_str()), 0);
    VlmPtr vlm = make_vlm();
    ml_VlmCreateInput in{};
    in.model_path = "model.gguf";
    LogCapture log;
    EXPECT_EQ(vlm->create(&in), ML_SUCCESS) << log.dump();
    fs::current_path(before);
}

// The record's context length, or 8192 when it is below 1, bounds the conversation: a prompt
// of as many ids as the context holds stops before anything is generated, and a prompt
// longer than the decoder file's own 256 positions still runs.
TEST(VlmCreate, ContextLength) {
    ml_GenerationConfig config = generation_config(1);
    struct Case {
        int32_t n_ctx;
        int32_t effective;
        size_t runs;  // ids of a prompt that must run
    };
    // One long run only: 4097 ids are more than a 4096 context holds.
    for (const Case c : {Case{4096, 4096, 300}, Case{0, 8192, 4097}, Case{-5, 8192, 300}}) {
        SCOPED_TRACE(c.n_ctx);
        VlmPtr vlm = created_vlm(shared_model(), c.n_ctx);
        const Turn full = generate(*vlm, std::string(static_cast<size_t>(c.effective), 'a'), &config);
        EXPECT_EQ(full.status, ML_ERROR_CONTEXT_LENGTH_EXCEEDED);
        EXPECT_EQ(full.profile.prompt_tokens, c.effective);
        EXPECT_EQ(full.profile.generated_tokens, 0);
        ASSERT_EQ(vlm->reset(), ML_SUCCESS);
        const Turn fits = generate(*vlm, std::string(c.runs, 'a'), &config);
        EXPECT_EQ(fits.status, ML_SUCCESS);
        EXPECT_EQ(fits.profile.generated_tokens, 1);
    }
}

TEST(VlmCreate, Reset) {
    expect_refusal({"no model", [] { return make_vlm()->reset(); }, ML_ERROR_NOT_INITIALIZED,
                    {error("VLM not initialized")}});
    VlmPtr vlm = created_vlm(shared_model());
    LogCapture log;
    EXPECT_EQ(vlm->reset(), ML_SUCCESS);
    EXPECT_EQ(vlm->reset(), ML_SUCCESS);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A create that fails only for the processor keeps its pipeline: reset works, and generation
// tokenizes the new text itself, leaving the images out.
TEST(VlmCreate, PipelineWithoutProcessor) {
    VlmPtr vlm = make_vlm();
    const std::string plain = shared_plain_tokenizer();
    ml_VlmCreateInput in = create_input(shared_model());
    in.tokenizer_path = plain.c_str();
    ASSERT_EQ(vlm->create(&in), ML_ERROR_MODEL_LOAD_FAILED);
    EXPECT_EQ(vlm->reset(), ML_SUCCESS);

    const char* images[] = {"no-such-image.png"};
    ml_GenerationConfig config = generation_config(2);
    config.image_paths = images;
    config.image_count = 1;
    const std::string prompt = user_turn(picture_group() + "What is this?");
    LogCapture log;
    const Turn turn = generate(*vlm, prompt, &config);
    EXPECT_EQ(turn.status, ML_SUCCESS) << log.dump();
    EXPECT_EQ(turn.profile.prompt_tokens, token_count(prompt, false)) << log.dump();
}
