// What the OCR and reranker adapters share: the required-path check and the dispatch of a
// create record to the implementation its model name selects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin-log.h"

namespace kavri {

// 0 when the path names something that exists (a directory counts); otherwise the status,
// after "{label} path is required" or "{label} not found: {path}". Other file-system
// errors throw std::filesystem::filesystem_error.
int32_t check_required_path(const std::string& path, const char* label);

inline std::string or_empty(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// The dispatchers' create: `Impl` serves exactly `supported`; anything else is refused
// with `unsupported_format` (one "{}" for the name) and the implementation kept.
template <typename Impl, typename Interface, typename Record>
int32_t dispatch_create(const Record* in, const char* supported, const char* unsupported_format,
                        std::unique_ptr<Interface>& impl, std::string& model_name) {
    if (in == nullptr || in->model_name == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid input parameters");
        return ML_ERROR_INVALID_INPUT;
    }
    model_name = in->model_name;
    if (model_name != supported) {
        log_formatted(ML_LOG_LEVEL_ERROR, unsupported_format, model_name);
        return ML_ERROR_UNSUPPORTED_MODEL;
    }
    std::unique_ptr<Interface> fresh(new (std::nothrow) Impl());
    if (!fresh) {
        log_message(ML_LOG_LEVEL_ERROR, "Failed to create model implementation");
        return ML_ERROR_MODEL_LOAD_FAILED;
    }
    impl = std::move(fresh);
    return impl->create(in);
}

// The dispatchers' forwarding: no implementation, no output, or the implementation's answer.
template <typename Interface, typename In, typename Out, typename Call>
int32_t dispatch_call(const std::unique_ptr<Interface>& impl, const In* in, Out* out, Call call) {
    if (!impl) {
        log_message(ML_LOG_LEVEL_ERROR, "Model not initialized");
        return ML_ERROR_NOT_INITIALIZED;
    }
    if (out == nullptr) {
        log_message(ML_LOG_LEVEL_ERROR, "Invalid output parameter");
        return ML_ERROR_INVALID_INPUT;
    }
    return ((*impl).*call)(in, out);
}

}  // namespace kavri
