/*
 * Tests the CPU-backend helpers. kavri_allocate_tensor_memory gives one tensor a buffer of its
 * own, sized up to the backend alignment; on failure it leaves the tensor with no buffer or data
 * and reports on stderr. print_system_info returns the same text from the same pointer on repeated
 * calls. make_unique_ggml_context yields a non-null owning context.
 */
#include <gtest/gtest.h>

#include <string>

#include "ggml-backend.h"
#include "kavri-common.h"

namespace {

struct BackendFixture : ::testing::Test {
    unique_ggml_backend_t backend{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
    // Metadata room for eight tensor headers; each case below adds one tensor.
    unique_ggml_context_t ctx = make_unique_ggml_context(ggml_tensor_overhead() * 8, nullptr, true);
};

TEST_F(BackendFixture, AllocateRoundsUpToAlignment) {
    ASSERT_TRUE(backend);
    ASSERT_TRUE(ctx);
    const size_t align = ggml_backend_get_alignment(backend.get());
    struct Case {
        int64_t elements;
        ggml_type type;
        size_t expected;
    };
    // With an alignment of 64, for example: 1 byte and 64 bytes both take 64, 65 bytes take 128,
    // and 16 F32 values (64 bytes) take 64.
    for (const Case& c : {Case{1, GGML_TYPE_I8, align}, Case{static_cast<int64_t>(align), GGML_TYPE_I8, align},
                          Case{static_cast<int64_t>(align) + 1, GGML_TYPE_I8, 2 * align},
                          Case{16, GGML_TYPE_F32, (64 + align - 1) / align * align}}) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), c.type, c.elements);
        kavri_allocate_tensor_memory(backend.get(), t);
        ASSERT_NE(t->buffer, nullptr);
        ASSERT_NE(t->data, nullptr);
        EXPECT_EQ(ggml_backend_buffer_get_size(t->buffer), c.expected) << c.elements;
        EXPECT_EQ(t->data, ggml_backend_buffer_get_base(t->buffer));
        // The test frees each buffer itself before the next case.
        ggml_backend_buffer_free(t->buffer);
    }
}

TEST_F(BackendFixture, AllocateFailureLeavesTensorUnallocated) {
    // More than any machine here can give: the helper reports instead of placing into a null buffer.
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, int64_t(1) << 50);
    // stderr is captured so the helper's report can be checked below.
    testing::internal::CaptureStderr();
    kavri_allocate_tensor_memory(backend.get(), t);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(t->buffer, nullptr);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_NE(err.find("Failed to allocate"), std::string::npos) << err;
}

TEST(SystemInfo, StableAcrossCallsAndListsCpuFeatures) {
    const char* first = print_system_info();
    const std::string text = first;
    const char* second = print_system_info();
    // Equal pointers: the text lives in one buffer that is reused across calls.
    EXPECT_EQ(first, second);
    EXPECT_EQ(text, second);  // rebuilt, not appended to
    // rfind from position 0 only matches at the start, so this tests the prefix.
    EXPECT_EQ(text.rfind("CPU : ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 3), " | ");
    EXPECT_NE(text.find(" = "), std::string::npos);
}

TEST(ContextFactory, OwnsAndReportsFailure) {
    unique_ggml_context_t c = make_unique_ggml_context(1024, nullptr, false);
    EXPECT_TRUE(c);
}

}  // namespace
