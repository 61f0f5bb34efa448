// Paths in the host's records that do not name a regular file, or name one past its size
// limit: a FIFO, /dev/zero, a folder, a sparse file over the limit. Each is refused with a
// status and a message before anything reads it, and the adapter keeps serving; an
// unreadable grammar file still means generation without a grammar.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <stb_image_write.h>

#include "ocr-host.h"
#include "plugin-host.h"
#include "rerank-host.h"
#include "test-paths.h"
#include "vlm-host.h"

using namespace plugin_host;

namespace {

LogLine error(const std::string& text) { return {ML_LOG_LEVEL_ERROR, text}; }

constexpr uint64_t kImageLimit = uint64_t(1) << 30;
constexpr uint64_t kTokenizerLimit = uint64_t(256) << 20;
constexpr uint64_t kGrammarLimit = uint64_t(16) << 20;

// The odd paths, made once per test process. The oversized files are sparse: one byte
// over each limit, taking no room on the disk.
struct OddPaths {
    std::string fifo, zero = "/dev/zero", folder, big_image, big_tokenizer, big_grammar;
};

std::string sparse_file(const std::string& path, uint64_t size) {
    std::ofstream(path).put('x');
    std::filesystem::resize_file(path, size);
    return path;
}

const OddPaths& odd_paths() {
    static const OddPaths paths = [] {
        const std::string dir = kavri_test::temp_dir("host-files");
        OddPaths p;
        p.fifo = dir + "/fifo";
        EXPECT_EQ(mkfifo(p.fifo.c_str(), 0600), 0);
        p.folder = dir + "/folder";
        std::filesystem::create_directories(p.folder);
        p.big_image = sparse_file(dir + "/big.png", kImageLimit + 1);
        p.big_tokenizer = sparse_file(dir + "/big.json", kTokenizerLimit + 1);
        p.big_grammar = sparse_file(dir + "/big.gbnf", kGrammarLimit + 1);
        return p;
    }();
    return paths;
}

std::string not_regular(const char* what, const std::string& path) {
    return std::string("Cannot read ") + what + " " + path + ": not a regular file";
}

std::string over_limit(const char* what, const std::string& path, uint64_t limit, const char* shown) {
    return std::string("Cannot read ") + what + " " + path + ": " + std::to_string(limit + 1) +
           " bytes, over the limit of " + shown;
}

// Guards every test against a read that blocks on the FIFO: once the time is up it opens
// the FIFO for writing and closes it again (the blocked reader then sees its end), and
// the test fails.
class FifoWatchdog {
   public:
    explicit FifoWatchdog(const std::string& fifo) : fifo_(fifo), thread_([this] { watch(); }) {}
    ~FifoWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        EXPECT_FALSE(fired_) << "a call blocked on the FIFO " << fifo_;
    }

   private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(20), [this] { return done_; })) {
            return;
        }
        fired_ = true;
        while (!wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return done_; })) {
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    const std::string fifo_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// --- vision-language ---

std::function<int32_t()> vlm_create_with(std::function<void(ml_VlmCreateInput&)> edit) {
    return [edit] {
        VlmPtr vlm = make_vlm();
        ml_VlmCreateInput in = vlm_host::create_input(vlm_host::shared_model());
        edit(in);
        return vlm->create(&in);
    };
}

}  // namespace

TEST(HostFiles, VlmCreateRefusesWhatIsNotARegularFile) {
    const OddPaths& odd = odd_paths();
    FifoWatchdog watchdog(odd.fifo);
    const Refusal refusals[] = {
        {"FIFO as tokenizer", vlm_create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = odd.fifo.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("tokenizer", odd.fifo))}, ML_LOG_LEVEL_WARN},
        {"/dev/zero as tokenizer",
         vlm_create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = odd.zero.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("tokenizer", odd.zero))}, ML_LOG_LEVEL_WARN},
        {"tokenizer over its limit",
         vlm_create_with([&](ml_VlmCreateInput& in) { in.tokenizer_path = odd.big_tokenizer.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(over_limit("tokenizer", odd.big_tokenizer, kTokenizerLimit, "256 MiB"))},
         ML_LOG_LEVEL_WARN},
        {"FIFO as model", vlm_create_with([&](ml_VlmCreateInput& in) { in.model_path = odd.fifo.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("model", odd.fifo))}, ML_LOG_LEVEL_WARN},
        {"/dev/zero as vision model",
         vlm_create_with([&](ml_VlmCreateInput& in) { in.mmproj_path = odd.zero.c_str(); }), ML_ERROR_INVALID_INPUT,
         {error(not_regular("vision model", odd.zero))}, ML_LOG_LEVEL_WARN},
        {"folder as vision model",
         vlm_create_with([&](ml_VlmCreateInput& in) { in.mmproj_path = odd.folder.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("vision model", odd.folder))}, ML_LOG_LEVEL_WARN},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }

    // A refused create leaves the model it replaces serving.
    VlmPtr vlm = vlm_host::created_vlm(vlm_host::shared_model());
    ml_VlmCreateInput in = vlm_host::create_input(vlm_host::shared_model());
    in.tokenizer_path = odd.fifo.c_str();
    {
        NoLog quiet;
        ASSERT_EQ(vlm->create(&in), ML_ERROR_INVALID_INPUT);
    }
    ml_GenerationConfig config = vlm_host::generation_config(2);
    EXPECT_EQ(vlm_host::generate(*vlm, vlm_host::user_turn("Hi"), &config).status, ML_SUCCESS);
}

// Images are checked before anything of the turn happens: not rescaled, not fed, and the
// same text without them is then fed whole.
TEST(HostFiles, GenerateRefusesImagesThatAreNotRegularFiles) {
    const OddPaths& odd = odd_paths();
    FifoWatchdog watchdog(odd.fifo);
    VlmPtr vlm = vlm_host::created_vlm(vlm_host::shared_model());
    const std::string prompt = vlm_host::user_turn(vlm_host::picture_group() + "What is this?");
    struct Case {
        const char* name;
        const std::string& path;
        int32_t max_length;
        int32_t status;
        std::string message;
    };
    const Case cases[] = {
        {"FIFO", odd.fifo, 0, ML_ERROR_INVALID_INPUT, not_regular("image", odd.fifo)},
        {"FIFO to rescale", odd.fifo, 48, ML_ERROR_INVALID_INPUT, not_regular("image", odd.fifo)},
        {"/dev/zero", odd.zero, 0, ML_ERROR_INVALID_INPUT, not_regular("image", odd.zero)},
        {"folder", odd.folder, 0, ML_ERROR_INVALID_INPUT, not_regular("image", odd.folder)},
        {"over its limit", odd.big_image, 0, ML_ERROR_INVALID_INPUT,
         over_limit("image", odd.big_image, kImageLimit, "1 GiB")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* paths[] = {c.path.c_str()};
        ml_GenerationConfig config = vlm_host::generation_config(2);
        config.image_paths = paths;
        config.image_count = 1;
        config.image_max_length = c.max_length;
        LogCapture log;
        const vlm_host::Turn turn = vlm_host::generate(*vlm, prompt, &config);
        EXPECT_EQ(turn.status, c.status);
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_ERROR, c.message)) << log.dump();
        EXPECT_TRUE(log.starting_with("Processed image").empty()) << log.dump();
        EXPECT_EQ(turn.calls.size(), 0u);
        EXPECT_EQ(config.image_paths, paths);
    }
    // Nothing of the refused calls was fed: the same text with a real 64 x 64 image (2 x 2
    // merged patches in place of its marker) is fed whole.
    const std::string square = kavri_test::temp_dir("host-files-image") + "/square.png";
    const std::vector<uint8_t> pixels(64 * 64 * 3, 128);
    ASSERT_NE(stbi_write_png(square.c_str(), 64, 64, 3, pixels.data(), 64 * 3), 0);
    const char* paths[] = {square.c_str()};
    ml_GenerationConfig config = vlm_host::generation_config(2);
    config.image_paths = paths;
    config.image_count = 1;
    const vlm_host::Turn turn = vlm_host::generate(*vlm, prompt, &config);
    EXPECT_EQ(turn.status, ML_SUCCESS);
    EXPECT_EQ(turn.profile.prompt_tokens, vlm_host::token_count(prompt) - 1 + 4);
}

// A grammar file that cannot be used is logged with its reason, and the turn samples
// without a grammar, as for a file that does not exist.
TEST(HostFiles, UnusableGrammarFileMeansNoGrammar) {
    const OddPaths& odd = odd_paths();
    FifoWatchdog watchdog(odd.fifo);
    VlmPtr vlm = vlm_host::created_vlm(vlm_host::shared_model());
    const std::string prompt = vlm_host::user_turn("Hi");
    ml_SamplerConfig greedy{};
    greedy.param1 = 1.0f;
    greedy.param4 = 1.0f;
    ml_GenerationConfig plain_config = vlm_host::generation_config(4, &greedy);
    const vlm_host::Turn plain = vlm_host::generate(*vlm, prompt, &plain_config);
    ASSERT_EQ(plain.status, ML_SUCCESS);

    const std::pair<const std::string&, std::string> cases[] = {
        {odd.fifo, not_regular("grammar", odd.fifo)},
        {odd.zero, not_regular("grammar", odd.zero)},
        {odd.big_grammar, over_limit("grammar", odd.big_grammar, kGrammarLimit, "16 MiB")},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        ASSERT_EQ(vlm->reset(), ML_SUCCESS);
        ml_SamplerConfig s = greedy;
        s.grammar_path = path.c_str();
        s.enable_json = true;
        ml_GenerationConfig config = vlm_host::generation_config(4, &s);
        LogCapture log;
        const vlm_host::Turn turn = vlm_host::generate(*vlm, prompt, &config);
        EXPECT_EQ(turn.status, ML_SUCCESS);
        EXPECT_EQ(turn.full_text, plain.full_text);
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_ERROR, reason)) << log.dump();
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_ERROR, "Failed to read grammar file: " + path)) << log.dump();
    }
}

// --- reranker and OCR ---

TEST(HostFiles, RerankerCreateRefusesWhatIsNotARegularFile) {
    const OddPaths& odd = odd_paths();
    FifoWatchdog watchdog(odd.fifo);
    auto create_with = [](std::function<void(ml_RerankerCreateInput&)> edit) {
        return [edit] {
            RerankerPtr reranker = make_reranker();
            ml_RerankerCreateInput in = rerank_host::create_input(rerank_host::shared_files());
            edit(in);
            return reranker->create(&in);
        };
    };
    const Refusal refusals[] = {
        {"FIFO as tokenizer", create_with([&](ml_RerankerCreateInput& in) { in.tokenizer_path = odd.fifo.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("tokenizer", odd.fifo))}},
        {"/dev/zero as tokenizer",
         create_with([&](ml_RerankerCreateInput& in) { in.tokenizer_path = odd.zero.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("tokenizer", odd.zero))}},
        {"tokenizer over its limit",
         create_with([&](ml_RerankerCreateInput& in) { in.tokenizer_path = odd.big_tokenizer.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(over_limit("tokenizer", odd.big_tokenizer, kTokenizerLimit, "256 MiB"))}},
        {"FIFO as model", create_with([&](ml_RerankerCreateInput& in) { in.model_path = odd.fifo.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("model", odd.fifo))}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}

TEST(HostFiles, OcrRefusesWhatIsNotARegularFile) {
    const OddPaths& odd = odd_paths();
    FifoWatchdog watchdog(odd.fifo);
    auto create_with = [](std::function<void(ml_CVCreateInput&)> edit) {
        return [edit] {
            CvPtr cv = make_cv();
            ml_CVCreateInput in = ocr_host::create_input(ocr_host::shared_files());
            edit(in);
            return cv->create(&in);
        };
    };
    CvPtr created = ocr_host::created_cv();
    auto infer_on = [&](const std::string& path) {
        return [&created, path] {
            const ml_CVInferInput in{path.c_str()};
            ml_CVInferOutput out{};
            const int32_t status = created->infer(&in, &out);
            EXPECT_EQ(out.results, nullptr);
            return status;
        };
    };
    const Refusal refusals[] = {
        {"FIFO as detector",
         create_with([&](ml_CVCreateInput& in) { in.detection_model_path = odd.fifo.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("detection model", odd.fifo))}},
        {"/dev/zero as recognizer",
         create_with([&](ml_CVCreateInput& in) { in.recognition_model_path = odd.zero.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("recognition model", odd.zero))}},
        {"FIFO as dictionary", create_with([&](ml_CVCreateInput& in) { in.character_dict_path = odd.fifo.c_str(); }),
         ML_ERROR_INVALID_INPUT, {error(not_regular("character dictionary", odd.fifo))}},
        {"FIFO as image", infer_on(odd.fifo), ML_ERROR_INVALID_INPUT, {error(not_regular("image", odd.fifo))}},
        {"/dev/zero as image", infer_on(odd.zero), ML_ERROR_INVALID_INPUT, {error(not_regular("image", odd.zero))}},
        {"image over its limit", infer_on(odd.big_image), ML_ERROR_INVALID_INPUT,
         {error(over_limit("image", odd.big_image, kImageLimit, "1 GiB"))}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
    // The adapter still reads a real image.
    EXPECT_EQ(ocr_host::infer(*created, ocr_host::shared_files().image.c_str()).status, ML_SUCCESS);
}

// --- a path through a regular file ---

namespace {

// What a call with one image path leaves a host: its status and every log line, with the
// path written as PATH and the system's reason for failing to open it as REASON, the one
// thing a path through a file may say differently from a missing one.
struct PathOutcome {
    int32_t status = 0;
    std::string log;

    bool operator==(const PathOutcome& o) const { return status == o.status && log == o.log; }
    friend std::ostream& operator<<(std::ostream& os, const PathOutcome& o) {
        return os << "status " << o.status << ", log:\n" << o.log;
    }
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

// The errno that opening `path` fails with, 0 when it opens.
int open_error(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno;
}

PathOutcome outcome_of(const std::function<int32_t(const char*)>& call, const std::string& path) {
    const std::string reason = std::strerror(open_error(path));
    LogCapture log;
    PathOutcome out;
    out.status = call(path.c_str());
    out.log = log.dump();
    replace_all(out.log, path, "PATH");
    replace_all(out.log, ": " + reason, ": REASON");
    return out;
}

}  // namespace

// "picture.png/x.png" where picture.png is a file fails to open with ENOTDIR: no such image
// exists, and the host hears exactly what it hears for an image that does not exist.
TEST(HostFiles, ImagePathThroughAFileIsAMissingImage) {
    const std::string dir = kavri_test::temp_dir("host-files-through");
    std::ofstream(dir + "/picture.png") << "not a folder";
    const std::string through = dir + "/picture.png/x.png";
    const std::string missing = dir + "/absent.png/x.png";
    ASSERT_EQ(open_error(through), ENOTDIR);
    ASSERT_EQ(open_error(missing), ENOENT);

    VlmPtr vlm = vlm_host::created_vlm(vlm_host::shared_model());
    const std::string prompt = vlm_host::user_turn(vlm_host::picture_group() + "What is this?");
    auto generate_with = [&](int32_t max_length) {
        return [&, max_length](const char* path) {
            EXPECT_EQ(vlm->reset(), ML_SUCCESS);
            const char* paths[] = {path};
            ml_GenerationConfig config = vlm_host::generation_config(2);
            config.image_paths = paths;
            config.image_count = 1;
            config.image_max_length = max_length;
            return vlm_host::generate(*vlm, prompt, &config).status;
        };
    };
    CvPtr cv = ocr_host::created_cv();
    const std::function<int32_t(const char*)> infer = [&](const char* path) {
        return ocr_host::infer(*cv, path).status;
    };
    const std::pair<const char*, std::function<int32_t(const char*)>> calls[] = {
        {"generate", generate_with(0)},
        {"generate, rescaled", generate_with(48)},
        {"OCR infer", infer},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        const PathOutcome absent = outcome_of(call, missing);
        ASSERT_NE(absent.status, ML_SUCCESS);
        EXPECT_EQ(outcome_of(call, through), absent);
    }
}
