// Fatal checks, the owners of every ggml and gguf handle and the backend feature report, compiled into
// every model library.
#pragma once

#include <cstddef>
#include <memory>
#include <sstream>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

// Each model library exports its own copy of these helpers.
#define KAVRI_COMMON_API __attribute__((visibility("default")))

class KAVRI_COMMON_API LogMessageFatal {
   public:
    LogMessageFatal(const char* file, int line);
    LogMessageFatal(const LogMessageFatal&) = delete;
    LogMessageFatal& operator=(const LogMessageFatal&) = delete;
    // Throws std::runtime_error carrying everything streamed so far.
    [[noreturn]] ~LogMessageFatal() noexcept(false);

    std::ostringstream& stream() { return stream_; }

   private:
    std::ostringstream stream_;
};

// The message operands after `CHECK(cond) <<` are evaluated only when cond is false.
#define CHECK(condition) \
    if (condition) {     \
    } else               \
        LogMessageFatal(__FILE__, __LINE__).stream() << "check failed (" #condition ") "

struct ggml_backend_buffer_deleter_t {
    void operator()(ggml_backend_buffer* buffer) const { ggml_backend_buffer_free(buffer); }
};

struct ggml_backend_deleter_t {
    void operator()(ggml_backend* backend) const { ggml_backend_free(backend); }
};

struct ggml_context_deleter_t {
    void operator()(ggml_context* ctx) const { ggml_free(ctx); }
};

struct ggml_gallocr_deleter_t {
    void operator()(ggml_gallocr* allocr) const { ggml_gallocr_free(allocr); }
};

using unique_ggml_context_t = std::unique_ptr<ggml_context, ggml_context_deleter_t>;
using unique_ggml_backend_t = std::unique_ptr<ggml_backend, ggml_backend_deleter_t>;
using unique_ggml_buffer_t = std::unique_ptr<ggml_backend_buffer, ggml_backend_buffer_deleter_t>;
using unique_ggml_gallocr_t = std::unique_ptr<ggml_gallocr, ggml_gallocr_deleter_t>;
// The handles with no deleter above take ggml's own owners.
using unique_gguf_t = gguf_context_ptr;
using unique_ggml_sched_t = ggml_backend_sched_ptr;

// Element type of the graph-metadata buffers: a vector of n reserves n bytes without writing them.
template <typename T>
struct no_init {
    T value;
    no_init() {}  // NOLINT: deliberately leaves value uninitialised
};

KAVRI_COMMON_API unique_ggml_context_t make_unique_ggml_context(size_t mem_size, void* mem_buffer, bool no_alloc);

// Gives `tensor` a backend buffer of its own; the caller frees it through tensor->buffer.
// On failure a message goes to the standard error stream and the tensor stays unallocated
// (tensor->buffer and tensor->data null).
KAVRI_COMMON_API void kavri_allocate_tensor_memory(ggml_backend* backend, ggml_tensor* tensor);

// One line naming every loaded backend registry's features; valid until the next call.
KAVRI_COMMON_API const char* print_system_info();
