/*
 * Carries the fatal-check logger, a context factory, one-tensor buffer allocation and the report
 * of backend features. CHECK builds a LogMessageFatal whose destructor turns the streamed text
 * into an exception.
 */
#include "kavri-common.h"

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

LogMessageFatal::LogMessageFatal(const char* file, int line) { stream_ << file << ':' << line << ' '; }

// The destructor has to be noexcept(false); a destructor is noexcept by default, and throwing from
// one would end the program instead of raising std::runtime_error.
LogMessageFatal::~LogMessageFatal() noexcept(false) { throw std::runtime_error(stream_.str()); }

unique_ggml_context_t make_unique_ggml_context(size_t mem_size, void* mem_buffer, bool no_alloc) {
    ggml_init_params params = {mem_size, mem_buffer, no_alloc};
    return unique_ggml_context_t(ggml_init(params));
}

void kavri_allocate_tensor_memory(ggml_backend* backend, ggml_tensor* tensor) {
    // The buffer type may need more than ggml_nbytes (padding of quantized rows).
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    size_t n = ggml_backend_buft_get_alloc_size(buft, tensor);
    const int32_t a = static_cast<int32_t>(ggml_backend_get_alignment(backend));
    // Rounds n up to a multiple of the alignment by masking with -a, which assumes a power of two;
    // for example, n=100 and a=32 give 128.
    const size_t size = (n + a - 1) & static_cast<size_t>(-static_cast<int64_t>(a));

    ggml_backend_buffer_t buffer = ggml_backend_alloc_buffer(backend, size);
    if (buffer == nullptr) {
        std::cerr << "Failed to allocate " << size << " bytes for tensor " << ggml_get_name(tensor) << std::endl;
        return;
    }
    ggml_tallocr tallocr = ggml_tallocr_new(buffer);
    if (ggml_tallocr_alloc(&tallocr, tensor) != GGML_STATUS_SUCCESS) {
        std::cerr << "Failed to place tensor " << ggml_get_name(tensor) << " in its buffer" << std::endl;
        // Frees the buffer that could not hold the tensor and clears the tensor's buffer and data
        // pointers, leaving it unallocated.
        ggml_backend_buffer_free(buffer);
        tensor->buffer = nullptr;
        tensor->data = nullptr;
    }
}

const char* print_system_info() {
    // The string is static and cleared on each call, so the pointer returned stays valid only
    // until the next call.
    static std::string s;
    s.clear();
    for (size_t i = 0; i < ggml_backend_reg_count(); i++) {
        ggml_backend_reg_t reg = ggml_backend_reg_get(i);
        auto get_features = reinterpret_cast<ggml_backend_get_features_t>(
            ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
        if (get_features == nullptr) {
            continue;
        }
        s += ggml_backend_reg_name(reg);
        s += " : ";
        // The feature array ends at the first entry whose name is null.
        for (ggml_backend_feature* f = get_features(reg); f->name != nullptr; f++) {
            s += f->name;
            s += " = ";
            s += f->value;
            s += " | ";
        }
    }
    return s.c_str();
}
