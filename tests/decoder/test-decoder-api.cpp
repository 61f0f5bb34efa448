// The decoder as its users see it: the shared library's factory and interface.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "decoder-fixture.h"
#include "test-paths.h"
#include "tiny-tokenizer.h"
#include "velkan.h"
#include "vision-fixture.h"

namespace {

struct Files {
    std::shared_ptr<std::string> dir;  // removed with the last copy
    std::string model, tokenizer, vision;
};

// One folder per test process: ctest runs the cases in parallel.
Files write_files(const std::string& name) {
    // The process id and the test name both go into the folder name, so parallel test processes
    // and different tests in one process each write to their own folder.
    const std::string path = kavri_test::temp_dir("decoder-api-" + std::to_string(getpid()) + "-" + name);
    // The custom deleter runs when the last Files copy is destroyed. It removes the whole folder
    // through the error_code overload, so a failed removal does not throw from a destructor. Then
    // it frees the string.
    auto dir = std::shared_ptr<std::string>(new std::string(path), [](std::string* d) {
        std::error_code ec;
        std::filesystem::remove_all(*d, ec);
        delete d;
    });
    Files f{dir, path + "/model.gguf", path + "/tokenizer.json", path + "/vision.gguf"};
    // This writes the model file. The vision fixture below sets its output width to 32, the same
    // number passed to image_model here.
    kavri_fixture::write_decoder_fixture(f.model, kavri_fixture::DecoderFixtureConfig::image_model(32), {}, false);
    // The tiny tokenizer maps the end-of-turn token to id 297.
    kavri_testing::write_tiny_tokenizer(f.tokenizer, 300, {{"<|im_end|>", 297}});
    kavri_fixture::VisionFixtureConfig vision;
    vision.out_hidden_size = 32;
    kavri_fixture::write_vision_fixture(f.vision, vision, {}, false);
    return f;
}

}  // namespace

TEST(DecoderApi, CreatePipelineLoadsEverything) {
    const Files f = write_files("create");
    // Context length 128 with everything present: the returned pipeline must be usable right away.
    std::unique_ptr<velkan::Pipeline> p(velkan::create_pipeline(f.model, f.tokenizer, f.vision, 128, 0));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->is_initialized());
    EXPECT_EQ(p->get_n_past(), 0);
    EXPECT_TRUE(p->init_threadpool(2));
    // Detach comes before free, and free leaves the pipeline reporting itself as uninitialized.
    p->detach_threadpool();
    p->free();
    EXPECT_FALSE(p->is_initialized());

    // Without a vision file the decoder loads, but is not ready for image conversations.
    std::unique_ptr<velkan::Pipeline> text_only(velkan::create_pipeline(f.model, f.tokenizer, "", 128, 0));
    EXPECT_FALSE(text_only->is_initialized());
}

TEST(DecoderApi, FailuresThrowAndNothingIsReturned) {
    // `f` keeps the folder alive until the test ends, because its shared dir pointer owns the
    // removal.
    const Files f = write_files("failures");
    struct Case {
        std::string model, tokenizer, vision;
        int n_ctx;
        const char* what;
    };
    // Each case breaks one input: a missing model, vision or tokenizer file, or a zero context
    // length. Each names the exact exception message expected.
    const Case cases[] = {
        {f.model + ".absent", f.tokenizer, f.vision, 128, "Model loading failed"},
        {f.model, f.tokenizer, f.vision + ".absent", 128, "Model loading failed"},
        {f.model, f.tokenizer + ".absent", f.vision, 128, "Tokenizer initialization failed"},
        {f.model, f.tokenizer, f.vision, 0, "Model loading failed"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        try {
            // If a pipeline comes back, it is deleted before the failure is recorded, so a missing
            // exception does not leak.
            velkan::Pipeline* p = velkan::create_pipeline(c.model, c.tokenizer, c.vision, c.n_ctx, 0);
            delete p;
            ADD_FAILURE() << "no exception for " << c.what;
        } catch (const std::runtime_error& e) {
            // The message must match exactly, not just contain the text.
            EXPECT_STREQ(e.what(), c.what);
        }
        // Captured stderr is read and discarded so the library's error output stays out of the
        // test log. Reading it also ends the capture before the next case starts one.
        testing::internal::GetCapturedStderr();
    }
}

// Only the interface, the factory and the shared helpers leave the library.
TEST(DecoderApi, ExportsOnlyTheInterface) {
    std::string out;
    // The nm flags: -D lists dynamic symbols, -C demangles them into readable C++ names, and
    // --defined-only leaves out symbols the library imports.
    ASSERT_EQ(kavri_test::run_command("nm -DC --defined-only " VELKAN_LIBRARY, &out), 0);
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> ours;
    while (std::getline(lines, line)) {
        if (line.find("velkan::") != std::string::npos) ours.push_back(line);
    }
    for (const std::string& s : ours) {
        const bool allowed = s.find("velkan::create_pipeline(") != std::string::npos ||
                             s.find("velkan::print_system_info()") != std::string::npos ||
                             s.find("for velkan::Pipeline") != std::string::npos;
        EXPECT_TRUE(allowed) << s;
    }
    // Without this lower bound, an empty symbol list would pass the loop above without checking
    // anything.
    EXPECT_GE(ours.size(), 3u);
}
