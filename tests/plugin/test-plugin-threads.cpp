// A host that chats on one thread while it reads an image and reranks on others: separate
// adapters, two of them of one kind, each made and driven on its own thread at the same time,
// answer exactly as they do alone. What they share is the log sink, the temporary-file
// names of the rescaled images, ggml's backend registry and whatever the libraries keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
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
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 20;

bool rescaled_round(int round) { return round % 5 == 0; }

// ml_log for many threads: the plug-in calls it on whichever thread makes the call.
class SharedLog {
   public:
    SharedLog() : previous_(ml_log) {
        active_ = this;
        ml_log = &SharedLog::record;
    }
    ~SharedLog() {
        ml_log = previous_;
        active_ = nullptr;
    }
    SharedLog(const SharedLog&) = delete;
    SharedLog& operator=(const SharedLog&) = delete;

    // Every line at WARN or above, one a line.
    std::string problems() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const LogLine& line : lines_) {
            if (line.level >= ML_LOG_LEVEL_WARN) all += line.text + "\n";
        }
        return all;
    }
    size_t count_starting_with(const std::string& prefix) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const LogLine& line : lines_) n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // What a host does that changes its hook while adapters work: an atomic store of another
    // function (one that records the same way, so that no line is lost).
    void swap_hook() {
        const ml_LogFunction now = __atomic_load_n(&ml_log, __ATOMIC_RELAXED);
        __atomic_store_n(&ml_log, now == &SharedLog::record ? &SharedLog::record_too : &SharedLog::record,
                         __ATOMIC_RELAXED);
    }

   private:
    static void record_too(ml_LogLevel level, const char* text) { record(level, text); }
    static void record(ml_LogLevel level, const char* text) {
        SharedLog* self = active_;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, text != nullptr ? text : "(null)"});
    }

    static SharedLog* active_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
    ml_LogFunction previous_;
};

SharedLog* SharedLog::active_ = nullptr;

std::string hex(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%a", value);
    return text;
}

std::string write_png(const std::string& path, int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (uint8_t& v : pixels) v = static_cast<uint8_t>(rng() & 0xff);
    if (stbi_write_png(path.c_str(), width, height, 3, pixels.data(), width * 3) == 0) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

// One adapter kind as a host drives it: `make` creates the adapter (through a plug-in object
// of its own) and returns what runs one request on it: every output in one text, exact to
// the bit, so that two rounds compare as strings. `rescale` is for the chats alone.
using Round = std::function<std::string(bool rescale)>;

struct Job {
    std::string name;
    std::function<Round()> make;
    bool rescales = false;
};

// A two-turn chat with one image and a sampler of its own; reset first, so that every round
// starts from an empty conversation. With `rescale` the image goes through the reader and ffmpeg
// into a temporary file; that costs most of a round, so only some rounds ask for it.
Job chat_job(const std::string& name, std::string image, float temperature, int32_t seed, std::string question) {
    Job job;
    job.name = name;
    job.rescales = true;
    job.make = [image, temperature, seed, question]() -> Round {
        std::shared_ptr<kavri::IVlm> vlm = vlm_host::created_vlm(vlm_host::shared_model());
        return [vlm, image, temperature, seed, question](bool rescale) {
            std::string result;
            if (const int32_t status = vlm->reset(); status != ML_SUCCESS) {
                return "reset " + std::to_string(status);
            }
            ml_SamplerConfig sampler{};
            sampler.param0 = temperature;
            sampler.param7 = seed;
            const char* paths[] = {image.c_str()};
            ml_GenerationConfig config = vlm_host::generation_config(3, &sampler);
            config.image_paths = paths;
            config.image_count = 1;
            config.image_max_length = rescale ? 48 : 0;
            std::string prompt = vlm_host::user_turn(vlm_host::picture_group() + question);
            for (int turn_index = 0; turn_index < 2; turn_index++) {
                const vlm_host::Turn turn = vlm_host::generate(*vlm, prompt, &config);
                result += std::to_string(turn.status) + "|" + turn.full_text.value_or("<null>") + "|" +
                          turn.stop_reason.value_or("<null>") + "|" + turn.streamed() + "|" +
                          std::to_string(turn.profile.prompt_tokens) + "|" +
                          std::to_string(turn.profile.generated_tokens) + "\n";
                prompt += turn.full_text.value_or("") + vlm_host::user_turn("And then?");
                config.image_count = 0;
                config.image_paths = nullptr;
                config.sampler_config = nullptr;
            }
            return result;
        };
    };
    return job;
}

Job ocr_job() {
    Job job;
    job.name = "ocr";
    job.make = []() -> Round {
        std::shared_ptr<kavri::ICv> cv = ocr_host::created_cv();
        return [cv](bool) {
            const ocr_host::Reading reading = ocr_host::infer(*cv, ocr_host::shared_files().image.c_str());
            std::string result = std::to_string(reading.status) + "|" + std::to_string(reading.result_count);
            for (const ocr_host::Line& line : reading.lines) result += "|" + line.text + "@" + hex(line.confidence);
            return result;
        };
    };
    return job;
}

Job rerank_job() {
    Job job;
    job.name = "rerank";
    job.make = []() -> Round {
        std::shared_ptr<kavri::IReranker> reranker = rerank_host::created_reranker();
        return [reranker](bool) {
            const rerank_host::Scores scores = rerank_host::rerank(
                *reranker, "red apple pie", {"apple pie with red apples", "a blue car", "red paint", ""});
            std::string result = std::to_string(scores.status) + "|" + std::to_string(scores.score_count);
            for (float value : scores.values) result += "|" + hex(value);
            return result;
        };
    };
    return job;
}

// Rescaled copies go to a folder of this test's own (TMPDIR, set before any thread starts).
class Threads : public testing::Test {
   protected:
    Threads() : dir_(kavri_test::temp_dir("threads")), tmp_(kavri_test::temp_dir("threads-tmp")),
                tmpdir_("TMPDIR", tmp_.c_str()) {}

    const std::string dir_, tmp_;
    ScopedEnv tmpdir_;
};

}  // namespace

// Each job alone first, on this thread; then every job on a thread of its own, all started at
// once, each making a new adapter and running kRounds rounds against the answers it gave alone,
// while this thread keeps swapping the log hook.
TEST_F(Threads, SeparateAdaptersAnswerAsTheyDoAlone) {
    const std::vector<Job> jobs = {
        chat_job("chat greedy", write_png(dir_ + "/wide.png", 96, 64, 1), 0.0f, 0, "What is this?"),
        chat_job("chat sampled", write_png(dir_ + "/strip.png", 128, 32, 2), 0.9f, 7, "Describe it."),
        ocr_job(),
        rerank_job(),
    };
    SharedLog log;

    struct Answers {
        std::string plain, rescaled;
    };
    std::vector<Answers> alone;
    for (const Job& job : jobs) {
        const Round round = job.make();
        alone.push_back({round(false), round(true)});
    }
    // The answers alone are real answers, so that agreeing with them means something.
    for (size_t i = 0; i < 2; i++) {
        ASSERT_TRUE(jobs[i].rescales);
        EXPECT_EQ(alone[i].plain.rfind("0|", 0), 0u) << alone[i].plain;
        EXPECT_EQ(alone[i].plain.find("\n0|"), alone[i].plain.find('\n')) << alone[i].plain;
        EXPECT_NE(alone[i].plain, alone[i].rescaled);
    }
    EXPECT_NE(alone[0].plain, alone[1].plain);
    EXPECT_EQ(alone[2].plain.rfind("0|1|" + std::string(ocr_host::kForcedText) + "@", 0), 0u) << alone[2].plain;
    EXPECT_EQ(alone[3].plain.rfind("0|4|", 0), 0u) << alone[3].plain;
    const size_t resized_alone = log.count_starting_with("Resizing image from ");
    ASSERT_EQ(resized_alone, 2u) << "each chat rescales its image once";

    std::mutex mutex;
    std::condition_variable start_line;
    bool go = false;
    std::vector<std::vector<std::string>> answers(jobs.size());
    std::vector<std::string> failures(jobs.size());
    std::vector<std::atomic<bool>> finished(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); i++) {
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                start_line.wait(lock, [&] { return go; });
            }
            try {
                const Round round = jobs[i].make();
                for (int r = 0; r < kRounds; r++) answers[i].push_back(round(rescaled_round(r)));
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
            finished[i] = true;
        });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    start_line.notify_all();
    for (size_t done = 0; done < threads.size(); done = std::count(finished.begin(), finished.end(), true)) {
        log.swap_hook();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& thread : threads) thread.join();

    size_t rescaled_rounds = 0;
    for (size_t i = 0; i < jobs.size(); i++) {
        SCOPED_TRACE(jobs[i].name);
        EXPECT_EQ(failures[i], "");
        ASSERT_EQ(answers[i].size(), static_cast<size_t>(kRounds));
        for (int r = 0; r < kRounds; r++) {
            const bool rescaled = jobs[i].rescales && rescaled_round(r);
            rescaled_rounds += rescaled ? 1 : 0;
            EXPECT_EQ(answers[i][r], rescaled ? alone[i].rescaled : alone[i].plain) << "round " << r;
        }
    }
    EXPECT_EQ(log.problems(), "");
    EXPECT_EQ(log.count_starting_with("Resizing image from "), resized_alone + rescaled_rounds);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a rescaled copy was left behind";
}
