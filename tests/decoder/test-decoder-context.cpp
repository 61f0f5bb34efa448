// Backends, scheduler and the CPU thread pool of the decoder's model context.
#include <gtest/gtest.h>

#include <thread>

#include "decoder-test-support.h"
#include "reference-decoder.h"
#include "thread-count.h"

using namespace decoder_test;

TEST(DecoderContext, DeviceOrderTable) {
    using E = velkan::DeviceEntry;
    const auto GPU = GGML_BACKEND_DEVICE_TYPE_GPU, IGPU = GGML_BACKEND_DEVICE_TYPE_IGPU,
               ACCEL = GGML_BACKEND_DEVICE_TYPE_ACCEL, CPU = GGML_BACKEND_DEVICE_TYPE_CPU;
    struct Case {
        const char* name;
        std::vector<E> devices;
        std::vector<size_t> order;
        int primary;
    };
    const std::vector<Case> cases = {
        {"CPU only", {{"CPU", CPU}}, {0}, 0},
        {"one GPU", {{"GPU0", GPU}, {"CPU", CPU}}, {0, 1}, 0},
        {"BLAS helper is never primary", {{"BLAS", ACCEL}, {"CPU", CPU}}, {0, 1}, 1},
        {"mixed, in ggml order", {{"BLAS", ACCEL}, {"GPU0", GPU}, {"CPU", CPU}, {"iGPU", IGPU}}, {1, 3, 0, 2}, 1},
        {"two GPUs", {{"GPU0", GPU}, {"GPU1", GPU}, {"CPU", CPU}}, {0, 1, 2}, 0},
    };
    for (const Case& c : cases) {
        int primary = -2;
        EXPECT_EQ(velkan::order_devices(c.devices, primary), c.order) << c.name;
        EXPECT_EQ(primary, c.primary) << c.name;
    }
}

TEST(DecoderContext, CpuOnlyMachine) {
    velkan::ModelContext ctx(7);
    ASSERT_EQ(ctx.backend_names.size(), ctx.backends.size());
    EXPECT_EQ(ctx.backend_names.back(), ggml_backend_dev_name(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)));
    ASSERT_NE(ctx.backend_cpu, nullptr);
    if (ctx.backend_names.size() == 1) {
        EXPECT_EQ(ctx.backend_primary, ctx.backend_cpu);
        EXPECT_EQ(ctx.sched_bufts[0], ggml_backend_get_default_buffer_type(ctx.backend_cpu));
    }
    bool cpu_has_thread_fn = false;
    for (const auto& entry : ctx.set_n_threads_fns) cpu_has_thread_fn |= entry.first == ctx.backend_cpu;
    EXPECT_TRUE(cpu_has_thread_fn);
    EXPECT_NE(ctx.sched, nullptr);
    EXPECT_EQ(ctx.reserved, 7);
    EXPECT_EQ(ctx.graph_size(), 65536u);
    ctx.n_tensors = 20000;
    EXPECT_EQ(ctx.graph_size(), 100000u);
    EXPECT_NE(ctx.graph_init(), nullptr);  // the metadata buffer grows with the graph
    EXPECT_EQ(ctx.threadpool, nullptr);
}

// The CPU backend always holds a live pool (or none): a replaced pool is freed only after
// the new one is handed over, re-attaching the same pool frees nothing, and detaching
// leaves no pool behind in the backend. Every step is followed by a computation.
TEST(DecoderContext, ThreadPoolHandOver) {
    const ModelFiles files = write_text_model("threadpool");
    auto p = make_pipeline(files, 64);
    const std::vector<int> ids = {3, 1, 4, 1, 5, 9, 2, 6};
    const auto expected = decoder_ref::Reference(files.fixture).text_logits(ids);
    auto check = [&](const char* step) {
        p->reset_state();
        EXPECT_LT(decoder_ref::relative_error(eval_text(*p, ids), expected), 1e-3) << step;
    };

    ASSERT_TRUE(p->init_threadpool(2));
    ggml_threadpool* first = p->ctx->threadpool;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(p->ctx->n_threads, 2);
    check("first pool");

    ASSERT_TRUE(p->init_threadpool(3));
    EXPECT_NE(p->ctx->threadpool, first);
    check("second pool replaces the first");

    ggml_threadpool* current = p->ctx->threadpool;
    p->attach_threadpool(current);
    EXPECT_EQ(p->ctx->threadpool, current);
    check("same pool attached again");

    p->detach_threadpool();
    EXPECT_EQ(p->ctx->threadpool, nullptr);
    check("detached");
    p->detach_threadpool();
    check("detached twice");

    ASSERT_TRUE(p->init_threadpool(0));
    EXPECT_EQ(p->ctx->n_threads, kavri::default_thread_count());
    check("default thread count");
    p->free();  // detaches before the context goes
    EXPECT_FALSE(p->is_initialized());
    p->free();
}
