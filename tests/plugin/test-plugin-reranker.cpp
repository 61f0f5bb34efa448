// The reranker adapter as a host reaches it through slot 5: the refusals of create and
// rerank with their messages and codes, the dispatch by model name, and the scores.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oskel-rerank.h"
#include "plugin-host.h"
#include "rerank-fixture.h"
#include "rerank-host.h"
#include "test-paths.h"

using namespace plugin_host;
using namespace rerank_host;

namespace {

LogLine error(const std::string& text) { return {ML_LOG_LEVEL_ERROR, text}; }

std::string unsupported(const std::string& name) {
    return "Unsupported Reranker model for KavriML: " + name + ". Supported models: oskel-rerank";
}

// Paths for the refusals, made once per test process.
struct BadPaths {
    std::string missing, junk, too_long;
};

const BadPaths& bad_paths() {
    static const BadPaths paths = [] {
        const std::string dir = kavri_test::temp_dir("rerank-bad");
        BadPaths p{dir + "/absent", dir + "/junk", dir + "/" + std::string(300, 'x')};
        std::ofstream(p.junk) << "neither a model nor a tokenizer\n";
        return p;
    }();
    return paths;
}

// Files a host may hand over that the library can never score with, and one it can score
// with but whose scores are not numbers; made once per test process.
struct UnscorableFiles {
    std::string no_post_processor;  // tokenizer whose pairs carry no special tokens
    std::string three_positions, four_positions, five_positions;  // models
    std::string nan_classifier;                                    // model
};

const UnscorableFiles& unscorable_files() {
    static const UnscorableFiles files = [] {
        const std::string dir = kavri_test::temp_dir("rerank-unscorable");
        UnscorableFiles f{dir + "/no-post-processor.json", dir + "/positions-3.gguf", dir + "/positions-4.gguf",
                          dir + "/positions-5.gguf", dir + "/nan-classifier.gguf"};
        nlohmann::json doc = nlohmann::json::parse(kavri_fixture::make_rerank_tokenizer_json());
        doc["post_processor"] = nullptr;
        std::ofstream(f.no_post_processor) << doc.dump();
        const std::pair<uint32_t, std::string> sizes[] = {
            {3, f.three_positions}, {4, f.four_positions}, {5, f.five_positions}};
        for (const auto& [positions, path] : sizes) {
            kavri_fixture::RerankFixtureConfig config;
            config.max_positions = positions;
            kavri_fixture::write_rerank_fixture(path, config);
        }
        kavri_fixture::RerankFixtureFaults nan;
        nan.fill_tensor = "classifier.weight";
        nan.fill_value = std::nanf("");
        kavri_fixture::write_rerank_fixture(f.nan_classifier, {}, nan);
        return f;
    }();
    return files;
}

// A create call on a new adapter with the shared record changed by `edit`.
std::function<int32_t()> create_with(std::function<void(ml_RerankerCreateInput&)> edit) {
    return [edit] {
        RerankerPtr reranker = make_reranker();
        ml_RerankerCreateInput in = create_input(shared_files());
        edit(in);
        return reranker->create(&in);
    };
}

std::function<int32_t()> create_named(const char* name) {
    return create_with([name](ml_RerankerCreateInput& in) { in.model_name = name; });
}

// A rerank call on a record of the host's; a refusal hands out no scores.
std::function<int32_t()> rerank_with(kavri::IReranker& reranker, const char* query, const char* const* documents,
                                     int32_t count) {
    return [&reranker, query, documents, count] {
        const ml_RerankerRerankInput in{query, const_cast<const char**>(documents), count};
        ml_RerankerRerankOutput out{};
        const int32_t status = reranker.rerank(&in, &out);
        EXPECT_EQ(out.scores, nullptr) << "a refused call handed out scores";
        return status;
    };
}

// What the library itself gives for the query and documents, a null document read as empty.
std::vector<float> library_scores(const std::string& query, const std::vector<const char*>& documents) {
    const RerankFiles& files = shared_files();
    const auto pipeline = oskel_rerank::create_pipeline(files.tokenizer);
    if (!pipeline || !pipeline->load_model(files.model)) {
        ADD_FAILURE() << "the library cannot load the shared files";
        return {};
    }
    std::vector<std::string> texts;
    for (const char* document : documents) {
        texts.emplace_back(document != nullptr ? document : "");
    }
    const auto inputs = pipeline->encode(query, texts, 1);
    const xt::xarray<float> scores = pipeline->score(std::get<0>(inputs), std::get<1>(inputs), std::get<2>(inputs));
    return std::vector<float>(scores.begin(), scores.end());
}

}  // namespace

TEST(RerankerCreate, Refusals) {
    const BadPaths& bad = bad_paths();
    const char* missing = bad.missing.c_str();
    const std::string not_found = " not found: " + bad.missing;
    const Refusal refusals[] = {
        {"null record", [] { return make_reranker()->create(nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid input parameters")}},
        {"null model name", create_named(nullptr), ML_ERROR_INVALID_INPUT, {error("Invalid input parameters")}},
        {"other letter case", create_named("Oskel-Rerank"), ML_ERROR_UNSUPPORTED_MODEL,
         {error(unsupported("Oskel-Rerank"))}},
        {"trailing blank", create_named("oskel-rerank "), ML_ERROR_UNSUPPORTED_MODEL,
         {error(unsupported("oskel-rerank "))}},
        {"the OCR model's name", create_named("pellanocr"), ML_ERROR_UNSUPPORTED_MODEL,
         {error(unsupported("pellanocr"))}},
        {"empty model path", create_with([](ml_RerankerCreateInput& in) { in.model_path = ""; }),
         ML_ERROR_INVALID_INPUT, {error("Model path is required")}},
        {"null model path", create_with([](ml_RerankerCreateInput& in) { in.model_path = nullptr; }),
         ML_ERROR_INVALID_INPUT, {error("Model path is required")}},
        {"null tokenizer path", create_with([](ml_RerankerCreateInput& in) { in.tokenizer_path = nullptr; }),
         ML_ERROR_INVALID_INPUT, {error("Tokenizer path is required")}},
        {"missing model", create_with([=](ml_RerankerCreateInput& in) { in.model_path = missing; }),
         ML_ERROR_FILE_NOT_FOUND, {error("Model" + not_found)}},
        {"missing tokenizer", create_with([=](ml_RerankerCreateInput& in) { in.tokenizer_path = missing; }),
         ML_ERROR_FILE_NOT_FOUND, {error("Tokenizer" + not_found)}},
        // The model path is checked first.
        {"missing model before empty tokenizer path",
         create_with([=](ml_RerankerCreateInput& in) {
             in.model_path = missing;
             in.tokenizer_path = "";
         }),
         ML_ERROR_FILE_NOT_FOUND, {error("Model" + not_found)}},
        {"tokenizer the library cannot load",
         create_with([&](ml_RerankerCreateInput& in) { in.tokenizer_path = bad.junk.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Failed to create Oskel Rerank pipeline")}},
        {"model the library cannot load",
         create_with([&](ml_RerankerCreateInput& in) { in.model_path = bad.junk.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Failed to load model from: " + bad.junk)}},
        {"file-system error",
         create_with([&](ml_RerankerCreateInput& in) { in.tokenizer_path = bad.too_long.c_str(); }),
         ML_ERROR_MODEL_LOAD_FAILED, {error("Exception during pipeline creation: filesystem error: *")}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}

// What can never give a meaningful score is refused at create: the adapter's message to
// the host, the library's reason, naming the setting, on its own stream.
TEST(RerankerCreate, WhatCanNeverScoreIsRefused) {
    const UnscorableFiles& bad = unscorable_files();
    const RerankFiles& good = shared_files();
    struct Case {
        const char* name;
        std::string model, tokenizer;
        std::string logged;
        std::string reason;
        int32_t then;  // a rerank call's status afterwards
    };
    const Case cases[] = {
        {"tokenizer without a post-processor", good.model, bad.no_post_processor,
         "Failed to create Oskel Rerank pipeline", "post_processor adds no special tokens around a pair",
         ML_ERROR_NOT_INITIALIZED},
        {"three positions", bad.three_positions, good.tokenizer, "Failed to load model from: " + bad.three_positions,
         "GGUF key rerank.max_positions is 3, fewer than the 5 positions", ML_ERROR_RERANK_FAILED},
        {"four positions", bad.four_positions, good.tokenizer, "Failed to load model from: " + bad.four_positions,
         "GGUF key rerank.max_positions is 4, fewer than the 5 positions", ML_ERROR_RERANK_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RerankerPtr reranker = make_reranker();
        const ml_RerankerCreateInput in{"oskel-rerank", c.model.c_str(), c.tokenizer.c_str()};
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(reranker->create(&in), ML_ERROR_MODEL_LOAD_FAILED);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(log.has(ML_LOG_LEVEL_ERROR, c.logged)) << log.dump();
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(rerank(*reranker, "cat", {"cat", "dog"}).status, c.then);
    }
    // Five positions hold [CLS] q [SEP] d [SEP]: documents score apart.
    RerankerPtr reranker = make_reranker();
    const ml_RerankerCreateInput in{"oskel-rerank", bad.five_positions.c_str(), good.tokenizer.c_str()};
    ASSERT_EQ(reranker->create(&in), ML_SUCCESS);
    const Scores scores = rerank(*reranker, "red fox", {"a cat sat", "the dog"});
    ASSERT_EQ(scores.status, ML_SUCCESS);
    ASSERT_EQ(scores.values.size(), 2u);
    EXPECT_NE(scores.values[0], scores.values[1]);
}

TEST(RerankerRerank, Refusals) {
    const BadPaths& bad = bad_paths();
    RerankerPtr created = created_reranker();
    RerankerPtr never_created = make_reranker();
    RerankerPtr unsupported_only = make_reranker();
    RerankerPtr no_pipeline = make_reranker();
    RerankerPtr no_model = make_reranker();
    RerankerPtr nan_scores = make_reranker();
    {
        NoLog quiet;
        testing::internal::CaptureStderr();  // the library's own message about the junk model
        ml_RerankerCreateInput in = create_input(shared_files());
        in.model_name = "oskel";
        EXPECT_EQ(unsupported_only->create(&in), ML_ERROR_UNSUPPORTED_MODEL);
        in.model_name = "oskel-rerank";
        in.model_path = bad.junk.c_str();
        EXPECT_EQ(no_model->create(&in), ML_ERROR_MODEL_LOAD_FAILED);
        in.model_path = bad.missing.c_str();
        EXPECT_EQ(no_pipeline->create(&in), ML_ERROR_FILE_NOT_FOUND);
        in.model_path = unscorable_files().nan_classifier.c_str();
        EXPECT_EQ(nan_scores->create(&in), ML_SUCCESS);
        testing::internal::GetCapturedStderr();
    }
    static const char* const documents[] = {"the cat", "a dog"};
    static const char* const third_not_utf8[] = {"the cat", "a dog", "a \xff fox"};
    const ml_RerankerRerankInput in{"cat", const_cast<const char**>(documents), 2};
    ml_RerankerRerankOutput out{};
    const LogLine invalid = error("Invalid input parameters for reranking");
    const LogLine no_documents = error("No documents provided for reranking");
    const LogLine not_initialized = error("Pipeline not initialized");
    const Refusal refusals[] = {
        {"never created", rerank_with(*never_created, "cat", documents, 2), ML_ERROR_NOT_INITIALIZED,
         {error("Model not initialized")}},
        {"created with an unsupported name", rerank_with(*unsupported_only, "cat", documents, 2),
         ML_ERROR_NOT_INITIALIZED, {error("Model not initialized")}},
        {"never created, no output", [&] { return never_created->rerank(&in, nullptr); }, ML_ERROR_NOT_INITIALIZED,
         {error("Model not initialized")}},
        {"no output", [&] { return created->rerank(&in, nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid output parameter")}},
        // The dispatcher refuses a missing output before the implementation sees the input.
        {"no output and no input", [&] { return created->rerank(nullptr, nullptr); }, ML_ERROR_INVALID_INPUT,
         {error("Invalid output parameter")}},
        {"no input", [&] { return created->rerank(nullptr, &out); }, ML_ERROR_INVALID_INPUT, {invalid}},
        {"null query", rerank_with(*created, nullptr, documents, 2), ML_ERROR_INVALID_INPUT, {invalid}},
        {"null documents", rerank_with(*created, "cat", nullptr, 2), ML_ERROR_INVALID_INPUT, {invalid}},
        {"null documents, none counted", rerank_with(*created, "cat", nullptr, 0), ML_ERROR_INVALID_INPUT, {invalid}},
        {"no documents", rerank_with(*created, "cat", documents, 0), ML_ERROR_INVALID_INPUT, {no_documents}},
        {"negative count", rerank_with(*created, "cat", documents, -1), ML_ERROR_INVALID_INPUT, {no_documents}},
        {"no pipeline, null query", rerank_with(*no_pipeline, nullptr, documents, 2), ML_ERROR_INVALID_INPUT,
         {invalid}},
        {"no pipeline", rerank_with(*no_pipeline, "cat", documents, 2), ML_ERROR_NOT_INITIALIZED, {not_initialized}},
        {"no pipeline, no documents", rerank_with(*no_pipeline, "cat", documents, 0), ML_ERROR_NOT_INITIALIZED,
         {not_initialized}},
        {"query the library refuses", rerank_with(*created, "\xff\xfe", documents, 2), ML_ERROR_RERANK_FAILED,
         {error("Exception during reranking: encode: the query: *")}},
        {"document the library refuses", rerank_with(*created, "cat", third_not_utf8, 3), ML_ERROR_RERANK_FAILED,
         {error("Exception during reranking: encode: document 2: *")}},
        // NaN weights give NaN logits: no score reaches the host.
        {"scores that are not numbers", rerank_with(*nan_scores, "cat", documents, 2), ML_ERROR_RERANK_FAILED,
         {error("Exception during reranking: score: document 0 has a logit of nan*")}},
        // A model that failed to load leaves the pipeline in place, and the library refuses to score.
        {"pipeline without a model", rerank_with(*no_model, "cat", documents, 2), ML_ERROR_RERANK_FAILED,
         {error("Exception during reranking: *")}},
    };
    for (const Refusal& refusal : refusals) {
        expect_refusal(refusal);
    }
}

// The host gets the library's own scores, one per document in document order; a null
// document is an empty one. Every call hands out a new array.
TEST(RerankerRerank, ScoresAreTheLibrarysOwn) {
    struct Case {
        const char* name;
        const char* query;
        std::vector<const char*> documents;
    };
    const Case cases[] = {
        {"shared words", "the cat sat on the mat",
         {"a bird in a tree", "a cat sat on a mat", "the dog sat", "the fox"}},
        {"second document null", "the cat sat on the mat", {"a cat sat on a mat", nullptr, "the fox"}},
        {"one document", "what is the red fox", {"the quick brown fox"}},
    };
    RerankerPtr reranker = created_reranker();
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> expected = library_scores(c.query, c.documents);
        ASSERT_EQ(expected.size(), c.documents.size());
        for (int call = 0; call < 2; call++) {
            const Scores scores = rerank(*reranker, c.query, c.documents);
            EXPECT_EQ(scores.status, ML_SUCCESS);
            EXPECT_EQ(scores.score_count, static_cast<int32_t>(expected.size()));
            EXPECT_EQ(scores.values, expected);
        }
    }
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

// A refused name leaves the implementation in place; a supported one replaces it, even
// when the new one then fails, and a later good create brings the scores back.
TEST(RerankerCreate, DispatchKeepsOrReplacesTheImplementation) {
    const std::vector<const char*> documents = {"a cat sat on a mat", "the fox"};
    const std::vector<float> expected = library_scores("the cat", documents);
    RerankerPtr reranker = created_reranker();
    ml_RerankerCreateInput in = create_input(shared_files());
    NoLog quiet;
    auto scores_match = [&] {
        const Scores scores = rerank(*reranker, "the cat", documents);
        return scores.status == ML_SUCCESS && scores.values == expected;
    };

    in.model_name = "rerank";
    EXPECT_EQ(reranker->create(&in), ML_ERROR_UNSUPPORTED_MODEL);
    EXPECT_TRUE(scores_match());

    in.model_name = "oskel-rerank";
    in.model_path = bad_paths().missing.c_str();
    EXPECT_EQ(reranker->create(&in), ML_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(rerank(*reranker, "the cat", documents).status, ML_ERROR_NOT_INITIALIZED);

    in.model_path = shared_files().model.c_str();
    EXPECT_EQ(reranker->create(&in), ML_SUCCESS);
    EXPECT_TRUE(scores_match());
}
