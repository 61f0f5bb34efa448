// Builds and evaluates one small ggml graph on the CPU backend, for layer tests.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace kavri_test {

// Shaped like a library ModelContext: the layer templates only use ctx_compute.
struct TestContext {
    struct ctx_deleter {
        void operator()(ggml_context* c) const { ggml_free(c); }
    };
    std::unique_ptr<ggml_context, ctx_deleter> ctx_compute;
};

class GraphRunner {
   public:
    GraphRunner() {
        ggml_init_params params = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr,
                                   true};
        ctx.ctx_compute.reset(ggml_init(params));
        backend_ = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (backend_ == nullptr) {
            throw std::runtime_error("no CPU backend");
        }
    }
    ~GraphRunner() {
        if (allocr_) ggml_gallocr_free(allocr_);
        if (backend_) ggml_backend_free(backend_);
    }
    GraphRunner(const GraphRunner&) = delete;
    GraphRunner& operator=(const GraphRunner&) = delete;

    ggml_context* c() { return ctx.ctx_compute.get(); }

    // A graph input holding `values` (storage order, ggml ne order for the shape).
    ggml_tensor* input(std::vector<int64_t> ne, std::vector<float> values, ggml_type type = GGML_TYPE_F32) {
        ggml_tensor* t = ggml_new_tensor(c(), type, static_cast<int>(ne.size()), ne.data());
        ggml_set_input(t);
        inputs_.push_back({t, std::move(values)});
        return t;
    }

    // Evaluates the graph ending at `out` and returns its values in storage order.
    std::vector<float> compute(ggml_tensor* out) {
        ggml_set_output(out);
        ggml_cgraph* gf = ggml_new_graph_custom(c(), 4096, false);
        ggml_build_forward_expand(gf, out);
        allocr_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
        if (!ggml_gallocr_alloc_graph(allocr_, gf)) {
            throw std::runtime_error("graph allocation failed");
        }
        for (auto& in : inputs_) {
            if (in.tensor->buffer == nullptr) {
                continue;  // created but not reached by the graph
            }
            if (in.tensor->type == GGML_TYPE_F32) {
                ggml_backend_tensor_set(in.tensor, in.values.data(), 0, ggml_nbytes(in.tensor));
            } else {
                std::vector<char> buf(ggml_nbytes(in.tensor));
                encode_values(in.tensor->type, in.values, buf);
                ggml_backend_tensor_set(in.tensor, buf.data(), 0, buf.size());
            }
        }
        if (ggml_backend_graph_compute(backend_, gf) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("graph compute failed");
        }
        std::vector<float> result(ggml_nelements(out));
        if (!ggml_is_contiguous(out) || out->type != GGML_TYPE_F32) {
            throw std::runtime_error("output must be contiguous F32");
        }
        ggml_backend_tensor_get(out, result.data(), 0, ggml_nbytes(out));
        return result;
    }

    TestContext ctx;

   private:
    static void encode_values(ggml_type type, const std::vector<float>& v,
                                                    std::vector<char>& out) {
        ggml_quantize_chunk(type, v.data(), out.data(), 0, 1, static_cast<int64_t>(v.size()), nullptr);
    }

    struct Input {
        ggml_tensor* tensor;
        std::vector<float> values;
    };
    std::vector<Input> inputs_;
    ggml_backend_t backend_ = nullptr;
    ggml_gallocr_t allocr_ = nullptr;
};

}  // namespace kavri_test
