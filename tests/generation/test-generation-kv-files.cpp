// KV-cache prefix files: numpy reads what the decoder writes and writes what it loads;
// a restored prefix continues bit for bit; refused files and failed writes change nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/resource.h>

#include "generation-test-support.h"

using namespace gen_test;

namespace {

// A context that is no multiple of 32: the cache rows (64) are longer than the context.
constexpr int kContext = 40;

// Joins the parts with single spaces: {"a", "b"} gives "a b".
std::string arg(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : " ") + p;
    return s;
}

// The model is written once per suite. Each test gets a fresh pipeline with a 40-token context.
class PrefixFiles : public testing::Test {
   protected:
    static void SetUpTestSuite() { files_ = new ModelFiles(decoder_test::write_text_model("prefix")); }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    void SetUp() override {
        // The pipeline's load messages on stderr are captured and discarded.
        testing::internal::CaptureStderr();
        p_ = decoder_test::make_pipeline(*files_, kContext);
        testing::internal::GetCapturedStderr();
        const auto& c = p_->language_model->config;
        layers_ = c.num_hidden_layers;
        // Values per cache row of one layer: key/value heads times head_dim.
        width_ = c.num_key_value_heads * c.head_dim;
        rows_ = static_cast<int>(p_->language_model->layers[0].self_attn.k_cache->ne[1]);
        // The rows (64) outnumber the context (40), so a save must cut to the context rather than
        // the full row count.
        ASSERT_EQ(rows_, 64);
    }

    std::string path(const std::string& name) const { return files_->dir + "/" + name; }

    // The caches' memory in the raw-dump layout of npy_check.py.
    std::string dump_cache(const std::string& name) const {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary);
        for (const auto& t : raw_caches(*p_)) {
            out.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size() * 2));
        }
        return file;
    }

    void numpy(const std::string& args) const {
        std::string out;
        // On failure the script's combined output is printed.
        EXPECT_EQ(run_python(NPY_CHECK_SCRIPT, args, &out), 0) << out;
    }

    // Returns a copy of the logits after feeding ids. Feeding kPrefix advances n_past by 10.
    std::vector<float> step(const std::vector<int>& ids) {
        EXPECT_GE(p_->generate_next_token(ids), 0);
        return p_->logits;
    }

    static ModelFiles* files_;
    std::unique_ptr<velkan::PipelineImpl> p_;
    int layers_ = 0, width_ = 0, rows_ = 0;
};

ModelFiles* PrefixFiles::files_ = nullptr;

// Fills positions 0 to 9.
const std::vector<int> kPrefix = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};

}  // namespace

TEST_F(PrefixFiles, SavedFileReadsInNumpy) {
    step(kPrefix);
    const std::string file = path("saved.npy");
    const std::string out = stdout_of([&] { p_->save_kv_cache(file, 10); });
    EXPECT_EQ(out, "KV-cache prefix (10 tokens) saved to " + file + "\n");
    numpy(arg({"saved", file, dump_cache("saved.raw"), std::to_string(layers_), std::to_string(rows_),
               std::to_string(width_), "10"}));

    // More tokens than the context holds: the whole context.
    const std::string all = path("all.npy");
    testing::internal::CaptureStdout();
    // 1000 is clamped to the context, so the file's shape is (2 * layers, 40, width).
    p_->save_kv_cache(all, 1000);
    testing::internal::GetCapturedStdout();
    std::string shape;
    ASSERT_EQ(run_python(NPY_CHECK_SCRIPT, "shape " + all, &shape), 0) << shape;
    EXPECT_EQ(shape, "(" + std::to_string(2 * layers_) + ", 40, " + std::to_string(width_) + ")\n");
}

// Save, overwrite the cache with another conversation, load, rewind: the next token's
// logits are those of the uninterrupted conversation, bit for bit.
TEST_F(PrefixFiles, RestoredPrefixContinuesBitForBit) {
    const std::string file = path("prefix.npy");
    step(kPrefix);
    testing::internal::CaptureStdout();
    p_->save_kv_cache(file, 10);
    // Token 7 at position 10 after the 10-token prefix.
    const std::vector<float> uninterrupted = step({7});

    p_->reset_state();
    step({5, 6, 7, 8, 9, 11, 12, 13, 14, 15, 16, 17, 18});  // overwrites positions 0 .. 12
    p_->load_kv_cache(file, 10);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Loaded KV-cache prefix (10 tokens) from " + file + "\n"), std::string::npos) << out;
    EXPECT_EQ(p_->get_n_past(), 13);  // loading leaves the past length to the caller
    // Rewinds to 10, so position 10 is recomputed and the stale positions 11 and 12 are ignored.
    p_->set_n_past(10);
    const std::vector<float> restored = step({7});
    ASSERT_EQ(restored.size(), uninterrupted.size());
    // memcmp demands identical bits, not closeness within a tolerance.
    EXPECT_EQ(std::memcmp(restored.data(), uninterrupted.data(), restored.size() * sizeof(float)), 0);
}

TEST_F(PrefixFiles, NumpyWrittenFilesLoad) {
    step(kPrefix);
    const std::string L = std::to_string(layers_), R = std::to_string(rows_), W = std::to_string(width_);
    struct Case {
        const char* name;
        int tokens;    // in the file
        int version;   // .npy major version
        int n_tokens;  // asked for
        int loaded;
    };
    const Case cases[] = {
        {"all of a 12-token file", 12, 1, 1000, 12},
        {"the first 5 of 12", 12, 1, 5, 5},
        {"version 2.0", 7, 2, 7, 7},
        {"the whole context", kContext, 1, kContext, kContext},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("numpy.npy");
        // Each case gets its own value from tokens * 31 + version, for example 373 for the first
        // case.
        numpy(arg({"write", file, L, std::to_string(c.tokens), W, std::to_string(c.tokens * 31 + c.version),
                   std::to_string(c.version)}));
        const std::string before = dump_cache("before.raw");
        const std::string out = stdout_of([&] { p_->load_kv_cache(file, c.n_tokens); });
        EXPECT_EQ(out, "Loaded KV-cache prefix (" + std::to_string(c.loaded) + " tokens) from " + file + "\n");
        // The check is given the cache before and after the load and the count that should have
        // been copied.
        numpy(arg({"loaded", file, before, dump_cache("after.raw"), L, R, W, std::to_string(c.loaded)}));
    }
}

// Every refused file leaves the cache exactly as it was, with a message that says why.
TEST_F(PrefixFiles, RefusedFilesLeaveTheCacheAlone) {
    step(kPrefix);
    const std::string L = std::to_string(layers_), W = std::to_string(width_);
    const std::string good = path("good.npy");
    numpy(arg({"write", good, L, "12", W, "3"}));
    std::ifstream in(good, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Data bytes = 2 * layers entries * 12 tokens * width * 2 bytes. What precedes them is header,
    // so cut(data_offset) keeps exactly the header.
    const size_t data_offset = bytes.size() - size_t(2 * layers_) * 12 * width_ * 2;

    // Returns a writer that asks the script for a malformed file of the given kind, with the
    // context as the token limit.
    auto numpy_bad = [&](const char* kind) {
        return [this, kind, L, W](const std::string& file) {
            numpy(arg({"bad", file, kind, L, "12", W, std::to_string(kContext)}));
        };
    };
    auto cut = [&](size_t size) {
        // bytes is captured by reference. It outlives every use because the cases run within this
        // test.
        return [&bytes, size](const std::string& file) { std::ofstream(file, std::ios::binary) << bytes.substr(0, size); };
    };
    const std::string shape = "KV-cache file has incompatible shape\n";
    const std::string failed = "Failed to load KV-cache file: ";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> write;
        int n_tokens;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"two entries too many", numpy_bad("entries"), 12, shape},
        {"another feature width", numpy_bad("width"), 12, shape},
        {"more tokens than the context", numpy_bad("tokens"), 12, shape},
        {"no tokens", numpy_bad("no_tokens"), 12, shape},
        {"two dimensions", numpy_bad("flat"), 12, shape},
        {"float16 dtype", numpy_bad("f2"), 12, failed + "dtype '<f2'"},
        {"int16 dtype", numpy_bad("i2"), 12, failed + "dtype '<i2'"},
        {"big-endian", numpy_bad("big_endian"), 12, failed + "dtype '>u2'"},
        {"Fortran order", numpy_bad("fortran"), 12, failed + "Fortran-ordered arrays are not supported"},
        {"version 3.0", numpy_bad("version3"), 12, failed + "unsupported .npy version 3.0"},
        {"truncated data", cut(bytes.size() - 100), 12, failed + "file is truncated"},
        {"header only", cut(data_offset), 12, failed + "file is truncated"},
        {"cut inside the header", cut(40), 12, failed + "truncated .npy header"},
        {"text file", [](const std::string& f) { std::ofstream(f) << "not an array\n"; }, 12,
         failed + "not a NumPy .npy file"},
        {"missing file", [](const std::string& f) { std::filesystem::remove(f); }, 12, failed + "cannot open"},
        {"no tokens asked", cut(bytes.size()), 0, "A KV-cache prefix needs at least 1 token, got 0\n"},
        {"negative tokens asked", cut(bytes.size()), -3, "A KV-cache prefix needs at least 1 token, got -3\n"},
    };
    // Taken once. Each refusal in the loop must leave the caches equal to it, so an earlier case
    // cannot hide a later change.
    const auto before = raw_caches(*p_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path("refused.npy");
        c.write(file);
        std::string out;
        // Stdout is captured inside the stderr capture. A refusal must print its reason on stderr
        // and no success line on stdout.
        const std::string err = stderr_of([&] { out = stdout_of([&] { p_->load_kv_cache(file, c.n_tokens); }); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(raw_caches(*p_) == before);
    }
}

TEST_F(PrefixFiles, Preconditions) {
    const std::string file = path("never.npy");
    std::string err = stderr_of([&] { p_->save_kv_cache(file, 0); });
    EXPECT_EQ(err, "A KV-cache prefix needs at least 1 token, got 0\n");
    // Set directly on the config. Both save and load must then refuse before touching the file.
    p_->language_model->config.context_length = 0;
    err = stderr_of([&] {
        p_->save_kv_cache(file, 4);
        p_->load_kv_cache(file, 4);
    });
    EXPECT_EQ(err,
              "Context length is set to 0, didn't save the kv_cache\n"
              "Context length is set to 0, didn't load the kv_cache\n");
    p_->free();
    err = stderr_of([&] {
        p_->save_kv_cache(file, 4);
        p_->load_kv_cache(file, 4);
    });
    EXPECT_EQ(err, "Model not loaded\nModel not loaded\n");
    // None of the refused calls created the file.
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A save that cannot be written whole fails and leaves the earlier file and nothing else.
TEST_F(PrefixFiles, FailedSavesKeepTheOldFile) {
    step(kPrefix);
    // The save throws, and the missing folder is not created.
    EXPECT_THROW(p_->save_kv_cache(path("missing-folder/prefix.npy"), 10), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(path("missing-folder")));

    const std::string file = path("kept.npy");
    testing::internal::CaptureStdout();
    p_->save_kv_cache(file, 2);
    testing::internal::GetCapturedStdout();
    std::ifstream in(file, std::ios::binary);
    const std::string old_bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The 2-token file stays under the 4096-byte limit set below, so it is the file that must
    // survive.
    ASSERT_LT(old_bytes.size(), 4096u);

    // Files may not grow past 4 KiB: the full context (10 KiB) cannot be written.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    rlimit small = saved_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    testing::internal::CaptureStdout();
    try {
        p_->save_kv_cache(file, kContext);
    } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
    // The limit is restored right after the attempt, before later file reads and writes in the
    // test.
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(threw);
    // No "saved" message may appear for the failed save.
    EXPECT_EQ(out.find("saved"), std::string::npos);

    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), old_bytes);
    for (const auto& entry : std::filesystem::directory_iterator(files_->dir)) {
        // rfind(name, 0) tests for a prefix: no file whose name starts with ".kept.npy" may
        // remain.
        EXPECT_EQ(entry.path().filename().string().rfind(".kept.npy", 0), std::string::npos)
            << "temporary file left: " << entry.path();
    }
}
