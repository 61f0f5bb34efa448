/*
 * Runs a cross-encoder reranker on the ggml CPU backend. The constructor measures how many special
 * tokens the tokenizer puts around a query and document pair. load_model goes through try_load,
 * which creates the backend and allocator once, checks the GGUF metadata and weights, and only
 * then installs the model. encode tokenizes and pads the pairs. score calls logits, which splits
 * the rows into token-bounded batches; batch_logits builds, allocates and computes one graph per
 * batch, and score then applies a sigmoid. Each of encode, score and logits throws until a model
 * is loaded.
 */
#include "rerank-pipeline.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "backends.h"
#include "compute-wait.h"
#include "graph-io.h"
#include "rerank-batch.h"
#include "rerank-layers.h"
#include "rerank-weights.h"
#include "thread-count.h"

namespace oskel_rerank {

// compute_meta is sized by try_load to hold the tensor and graph descriptions of one batch graph
// of graph_size nodes. Every batch reuses it as the memory of a context that holds no tensor data.
struct RerankPipeline::Model {
    RerankConfig config;
    std::unique_ptr<CrossEncoder> net;  // points into weights
    LoadedWeights weights;
    std::vector<uint8_t> compute_meta;  // memory of each graph's descriptions
};

namespace {

void log_error(const std::string& message) { std::cerr << "oskel-rerank: " << message << std::endl; }

// The special tokens the tokenizer puts around a pair, which are all that two empty texts
// encode to. Without any the query and the document run together and every score is noise.
size_t pair_special_tokens(tokenizers::Tokenizer* tokenizer) {
    // A null tokenizer counts as 0, so try_load skips its tokenizer checks and encode throws
    // instead.
    if (tokenizer == nullptr) {
        return 0;
    }
    const std::string empty;
    // Encoding two empty texts leaves only the special tokens: for example, [CLS] [SEP] [SEP]
    // gives 3.
    const size_t n = tokenizer->EncodeWithSpecialTokens(empty, &empty, 0).ids.size();
    if (n == 0) {
        throw std::invalid_argument(
            "the tokenizer's post_processor adds no special tokens around a pair of texts, so the model cannot "
            "tell the query from the document");
    }
    return n;
}

}  // namespace

// tokenizer_ is declared before pair_special_tokens_, so it is already moved in when
// pair_special_tokens reads it.
RerankPipeline::RerankPipeline(std::unique_ptr<tokenizers::Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)),
      pair_special_tokens_(pair_special_tokens(tokenizer_.get())),
      n_threads_(kavri::default_thread_count()) {}

RerankPipeline::~RerankPipeline() = default;

void RerankPipeline::set_n_threads(int n_threads) {
    // Before the first load there is no backend; try_load applies n_threads_ when it creates one.
    n_threads_ = std::max(1, n_threads);
    if (backend_) {
        kavri::set_n_threads(backend_.get(), n_threads_);
    }
}

void RerankPipeline::set_batch_tokens(int64_t batch_tokens) { batch_tokens_ = std::max<int64_t>(1, batch_tokens); }

size_t RerankPipeline::compute_buffer_size() const {
    // This is 0 until the first batch has allocated a graph.
    return allocr_ ? ggml_gallocr_get_buffer_size(allocr_.get(), 0) : 0;
}

void RerankPipeline::set_graph_compute(GraphCompute compute) { graph_compute_ = std::move(compute); }

const RerankConfig& RerankPipeline::config() const {
    if (!model_) {
        throw std::runtime_error("no model is loaded");
    }
    return model_->config;
}

// Both returned errors and thrown exceptions end as one log line and false. A failed load leaves
// any earlier model in place.
bool RerankPipeline::load_model(const std::string& model_path) {
    std::string err;
    try {
        err = try_load(model_path);
    } catch (const std::exception& e) {
        err = e.what();
    }
    if (!err.empty()) {
        log_error("cannot load " + model_path + ": " + err);
        return false;
    }
    return true;
}

std::string RerankPipeline::try_load(const std::string& model_path) {
    // The backend and allocator are created on the first load only. Later loads reuse them,
    // together with any compute buffers already grown.
    if (!backend_) {
        if (std::string missing = kavri::missing_cpu_backend(); !missing.empty()) {
            return missing;
        }
        backend_.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        if (!backend_) {
            return "no CPU backend (are ggml's backends loaded?)";
        }
        kavri::set_n_threads(backend_.get(), n_threads_);
        allocr_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_.get())));
    }

    // Metadata only, every tensor checked against the file's size: the data is read below.
    kavri::ModelFile file;
    std::string err = file.open(model_path);
    if (!err.empty()) {
        return err;
    }

    auto model = std::make_unique<Model>();
    err = read_rerank_config(file.gguf(), model->config);
    if (!err.empty()) {
        return err;
    }
    const RerankConfig& config = model->config;
    // [CLS] query [SEP] document [SEP] with one token of each text must fit, or every pair
    // is cut down to the special tokens alone and all documents score alike.
    const size_t shortest_pair = pair_special_tokens_ + 2;
    if (tokenizer_ && static_cast<size_t>(config.max_positions) < shortest_pair) {
        return std::string("GGUF key ") + keys::kMaxPositions + " is " + std::to_string(config.max_positions) +
               ", fewer than the " + std::to_string(shortest_pair) + " positions of a query and a document of one "
               "token each with the tokenizer's " + std::to_string(pair_special_tokens_) + " special tokens";
    }
    // The tokenizer's vocabulary may not be larger than the model's, so every id it produces stays
    // within the model's vocabulary.
    if (tokenizer_ && tokenizer_->GetVocabSize() > static_cast<size_t>(config.vocab_size)) {
        return "the tokenizer has " + std::to_string(tokenizer_->GetVocabSize()) +
               " tokens, more than the model's vocabulary of " + std::to_string(config.vocab_size);
    }
    // Bounds the layer count by what the file holds before anything is built for it; a
    // few missing tensors are left for the weight checks to name.
    const int64_t n_tensors = file.n_tensors();
    // n_tensors / kWeightsPerLayer is the most whole layers the file could fill. The comparison is
    // made before any layer is built, so a huge num_layers allocates nothing.
    if (config.num_layers > n_tensors / CrossEncoder::kWeightsPerLayer) {
        return "the file holds " + std::to_string(n_tensors) + " tensors, too few for " +
               std::to_string(config.num_layers) + " layers";
    }
    model->net = std::make_unique<CrossEncoder>(config);
    ggml_backend_dev_t device = ggml_backend_get_device(backend_.get());
    // The checker captures the device, so each tensor's type is tested against the op its layer
    // runs, not only against its shape.
    err = kavri::load_weights(file, model->net->weight_slots(), backend_.get(), model->weights,
                              [device](const kavri::WeightSlot& slot, const ggml_tensor* t) {
                                  return check_weight(slot, t, device);
                              });
    if (!err.empty()) {
        return err;
    }
    const size_t nodes = CrossEncoder::graph_size(config);
    // This buffer holds only descriptions; the tensor data of each batch lives in allocr_'s
    // buffers.
    model->compute_meta.resize(ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false));
    // model_ changes only here, after every check has passed.
    model_ = std::move(model);
    return "";
}

EncodedPairs RerankPipeline::encode(const std::string& query, const std::vector<std::string>& documents,
                                    int pad_multiple) {
    if (!model_) {
        throw std::runtime_error("encode: no model is loaded");
    }
    if (!tokenizer_) {
        throw std::runtime_error("encode: the pipeline has no tokenizer");
    }
    const size_t max_length = static_cast<size_t>(model_->config.max_positions);
    std::vector<tokenizers::Tokenizer::Encoding> pairs;
    pairs.reserve(documents.size());
    for (size_t i = 0; i < documents.size(); i++) {
        try {
            // max_length makes the tokenizer cut each pair to the model's max_positions.
            pairs.push_back(tokenizer_->EncodeWithSpecialTokens(query, &documents[i], max_length));
        } catch (const std::invalid_argument& e) {
            // Say which text the caller has to mend.
            std::string which = "document " + std::to_string(i);
            // The query is encoded alone. If that throws too, the query is blamed; otherwise
            // document i is.
            try {
                tokenizer_->Encode(query);
            } catch (const std::invalid_argument&) {
                which = "the query";
            }
            throw std::invalid_argument("encode: " + which + ": " + e.what());
        }
    }
    // A negative id means no [PAD] token, and 0 pads instead.
    const int32_t pad = tokenizer_->TokenToId("[PAD]");
    return pad_pairs(pairs, pad_multiple, pad >= 0 ? pad : 0, max_length);
}

xt::xarray<float> RerankPipeline::score(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                                        const xt::xarray<float>& attention_mask) {
    xt::xarray<float> s = logits(input_ids, token_type_ids, attention_mask);
    for (size_t i = 0; i < s.size(); i++) {
        // A sigmoid would turn NaN into a score and an infinity into 0 or 1 that looks sound.
        if (!std::isfinite(s(i))) {
            throw std::runtime_error("score: document " + std::to_string(i) + " has a logit of " +
                                     std::to_string(s(i)) + ": the model's weights or activations are not finite");
        }
        // For example, a logit of 0 gives 0.5, and a logit of 2 gives about 0.881.
        s(i) = 1.0f / (1.0f + std::exp(-s(i)));
    }
    return s;
}

xt::xarray<float> RerankPipeline::logits(const xt::xarray<int32_t>& input_ids,
                                         const xt::xarray<int32_t>& token_type_ids,
                                         const xt::xarray<float>& attention_mask) {
    if (!model_) {
        throw std::runtime_error("score: no model is loaded");
    }
    // check_rows yields one length per row. plan_batches groups the rows into ranges within
    // batch_tokens_, and each range writes out[first, first + count).
    const std::vector<int64_t> lengths = check_rows(model_->config, input_ids, token_type_ids, attention_mask);
    xt::xarray<float> out = xt::xarray<float>::from_shape({lengths.size()});
    for (const RowRange& range : plan_batches(lengths, batch_tokens_)) {
        batch_logits(make_host_batch(input_ids, token_type_ids, attention_mask, range.first, range.count, range.len),
                     out.data() + range.first);
    }
    return out;
}

void RerankPipeline::batch_logits(const HostBatch& b, float* out) {
    // A graph per batch: its shapes are the batch's.
    GraphContext g;
    // The context is created with no_alloc set: it only describes tensors inside compute_meta, and
    // their memory comes from allocr_.
    g.ctx_compute.reset(ggml_init({model_->compute_meta.size(), model_->compute_meta.data(), true}));
    ggml_context* c = g.ctx_compute.get();
    ggml_cgraph* gf = ggml_new_graph_custom(c, CrossEncoder::graph_size(model_->config), false);
    BatchTensors in;
    in.len = b.len;
    in.docs = b.docs;
    in.ids = kavri::new_input(c, GGML_TYPE_I32, {b.len * b.docs});
    in.types = kavri::new_input(c, GGML_TYPE_I32, {b.len * b.docs});
    // There is one position per token column, shared by every document of the batch.
    in.positions = kavri::new_input(c, GGML_TYPE_I32, {b.len});
    in.mask = kavri::new_input(c, GGML_TYPE_F16, {b.len, b.len, 1, b.docs});  // the fused attention's type
    ggml_tensor* result = model_->net->forward(&g, in);
    ggml_set_output(result);
    ggml_build_forward_expand(gf, result);

    // Inputs are set only after this call, because the tensors get their memory here. The
    // allocator grows its buffer when a batch needs more.
    if (!ggml_gallocr_alloc_graph(allocr_.get(), gf)) {
        throw std::runtime_error("score: cannot allocate the compute buffers for " + std::to_string(b.docs) + " x " +
                                 std::to_string(b.len) + " tokens");
    }
    kavri::set_input(in.ids, b.ids.data(), b.ids.size());
    kavri::set_input(in.types, b.types.data(), b.types.size());
    kavri::set_input(in.positions, b.positions.data(), b.positions.size());
    std::vector<ggml_fp16_t> mask(b.mask.size());  // 0 and -inf, exact in F16
    ggml_fp32_to_fp16_row(b.mask.data(), mask.data(), static_cast<int64_t>(mask.size()));
    kavri::set_input(in.mask, mask.data(), mask.size());
    const kavri::BarrierWait barrier_wait;
    const ggml_status status =
        graph_compute_ ? graph_compute_(backend_.get(), gf) : ggml_backend_graph_compute(backend_.get(), gf);
    if (status != GGML_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("score: the graph failed: ") + ggml_status_to_string(status));
    }
    // result holds b.docs floats, one logit per row, copied into the caller's slice.
    ggml_backend_tensor_get(result, out, 0, ggml_nbytes(result));
}

// Both a tokenizer that fails to load and the constructor's std::invalid_argument are logged, and
// null is returned.
std::unique_ptr<Pipeline> create_pipeline(const std::string& tokenizer_path) {
    try {
        return std::make_unique<RerankPipeline>(tokenizers::Tokenizer::FromFile(tokenizer_path));
    } catch (const std::exception& e) {
        log_error("cannot load the tokenizer " + tokenizer_path + ": " + e.what());
        return nullptr;
    }
}

}  // namespace oskel_rerank
