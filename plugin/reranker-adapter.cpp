// Reranking through the host's reranker records.
#include "reranker-adapter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "adapter-common.h"
#include "boundary.h"
#include "host-files.h"

namespace kavri {

// OskelRerank is the only implementation type named here, and "oskel-rerank" is the one supported
// name the error text lists; impl and model_name are the members handed over for dispatch_create
// to work with.
int32_t KavriMLReranker::do_create(const ml_RerankerCreateInput* in) {
    return dispatch_create<OskelRerank>(
        in, "oskel-rerank", "Unsupported Reranker model for KavriML: {}. Supported models: oskel-rerank", impl,
        model_name);
}

int32_t KavriMLReranker::rerank(const ml_RerankerRerankInput* in, ml_RerankerRerankOutput* out) {
    // Each call is forwarded through dispatch_call to IReranker::rerank on whatever impl holds.
    return dispatch_call(impl, in, out, &IReranker::rerank);
}

int32_t OskelRerank::do_create(const ml_RerankerCreateInput* in) {
    // Checked before the dereference that guarded's lambda makes.
    if (in == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters");
        return ML_ERROR_INVALID_INPUT;
    }
    // create_pipeline runs inside guarded, which is given the exception message template and
    // ML_ERROR_MODEL_LOAD_FAILED.
    return guarded("Exception during pipeline creation: {}", ML_ERROR_MODEL_LOAD_FAILED,
                   [&] { return create_pipeline(*in); });
}

int32_t OskelRerank::create_pipeline(const ml_RerankerCreateInput& in) {
    // Both paths are stored in the members before any check, so they stay set even when a later
    // check fails.
    model_path = or_empty(in.model_path);
    tokenizer_path = or_empty(in.tokenizer_path);
    // Presence of both paths is checked before either file is examined; only the tokenizer file is
    // held to a size limit.
    if (const int32_t status = check_required_path(model_path, "Model"); status != ML_SUCCESS) {
        return status;
    }
    if (const int32_t status = check_required_path(tokenizer_path, "Tokenizer"); status != ML_SUCCESS) {
        return status;
    }
    if (const int32_t status = check_host_file(model_path, "model", kNoSizeLimit); status != ML_SUCCESS) {
        return status;
    }
    if (const int32_t status = check_host_file(tokenizer_path, "tokenizer", kTokenizerSizeLimit);
        status != ML_SUCCESS) {
        return status;
    }
    // The pipeline is built from the tokenizer first, and the model is then loaded into it.
    rerank_pipeline = oskel_rerank::create_pipeline(tokenizer_path);
    if (!rerank_pipeline) {
        log_message(ML_LOG_LEVEL_ERROR, "Failed to create Oskel Rerank pipeline");
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    if (!rerank_pipeline->load_model(model_path)) {
        log_formatted(ML_LOG_LEVEL_ERROR, "Failed to load model from: {}", model_path);
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    return ML_SUCCESS;
}

int32_t OskelRerank::rerank(const ml_RerankerRerankInput* in, ml_RerankerRerankOutput* out) {
    // The query and the document array must both be present; single documents may still be null.
    if (in == nullptr || out == nullptr || in->query == nullptr || in->documents == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters for reranking");
        return ML_ERROR_INVALID_INPUT;
    }
    if (!rerank_pipeline) {
        log_message(ML_LOG_LEVEL_ERROR, "Pipeline not initialized");
        return ML_ERROR_NOT_INITIALIZED;
    }
    // A count of zero or below is refused here, which also keeps the size_t cast in
    // score_documents from turning a negative count into a huge reservation.
    if (in->documents_count < 1) {
        log_message(ML_LOG_LEVEL_ERROR, "No documents provided for reranking");
        return ML_ERROR_INVALID_INPUT;
    }
    return guarded("Exception during reranking: {}", ML_ERROR_RERANK_FAILED, [&] { return score_documents(*in, out); });
}

int32_t OskelRerank::score_documents(const ml_RerankerRerankInput& in, ml_RerankerRerankOutput* out) {
    std::vector<std::string> documents;
    documents.reserve(static_cast<size_t>(in.documents_count));
    for (int32_t i = 0; i < in.documents_count; i++) {
        // A null document is scored as an empty string, so the document count stays as the host
        // gave it.
        documents.push_back(or_empty(in.documents[i]));
    }
    const std::string query = in.query;
    const auto inputs = rerank_pipeline->encode(query, documents, 1);
    const xt::xarray<float> scores = rerank_pipeline->score(std::get<0>(inputs), std::get<1>(inputs), std::get<2>(inputs));
    const size_t n = scores.size();
    // malloc(0) may return null, which would look like out of memory; asking for at least one byte
    // keeps an empty score array apart from a failed allocation.
    auto* copy = static_cast<float*>(std::malloc(n > 0 ? n * sizeof(float) : 1));
    if (copy == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Memory allocation failed");
        return ML_ERROR_OUT_OF_MEMORY;
    }
    std::copy(scores.begin(), scores.end(), copy);
    out->scores = copy;
    // The count is narrowed to int32_t to fit the host's field.
    out->score_count = static_cast<int32_t>(n);
    return ML_SUCCESS;
}

}  // namespace kavri
