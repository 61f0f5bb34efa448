// Loading: the vision encoder, the decoder GGUF file (configuration, weights, KV cache)
// and the tokenizer with its streamer.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "model-file.h"
#include "velkan-impl.h"

namespace velkan {

namespace {

// The tensors of the file in file order, by name.
using TensorList = std::vector<std::pair<std::string, ggml_tensor*>>;

TensorList::iterator find_tensor(TensorList& list, const std::string& name) {
    return std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; });
}

std::string name_of(const ModelContext& ctx, const ggml_backend* backend) {
    for (const auto& [name, b] : ctx.backends) {
        if (b.get() == backend) return name;
    }
    return ctx.backend_names.front();
}

TensorList collect_tensors(const kavri::ModelFile& file) {
    TensorList tensors;
    for (ggml_tensor* t : file.tensors()) {
        tensors.emplace_back(ggml_get_name(t), t);
    }
    return tensors;
}

// Tied embeddings (or an untied file without a head) read the output head from the
// embedding table; without one, the weight check reports the missing slot.
void tie_output_head(TensorList& tensors, bool tied) {
    auto embed = find_tensor(tensors, "embed_tokens.weight");
    ggml_tensor* embed_tensor = embed == tensors.end() ? nullptr : embed->second;
    if (tied) {
        auto head = find_tensor(tensors, "lm_head.weight");
        if (head != tensors.end()) tensors.erase(head);
    } else if (find_tensor(tensors, "lm_head.weight") == tensors.end()) {
        std::cerr << "config.tie_word_embeddings=false but failed to find tensor " << "lm_head.weight" << "\n"
                  << "Use " << "embed_tokens.weight" << " for lm_head instead" << std::endl;
    } else {
        return;
    }
    if (embed_tensor) tensors.emplace_back("lm_head.weight", embed_tensor);
}

// Every weight must fit the forward (shape, and an element type its operation takes)
// before any memory is committed to it.
// A missing weight is reported later, by check_weight_set.
bool check_shapes(const TensorList& tensors, const VelkanForConditionalGeneration& net) {
    std::unordered_map<std::string, const kavri::WeightSlot*> slots;
    for (const kavri::WeightSlot& slot : net.weight_slots) {
        slots.emplace(slot.name, &slot);
    }
    for (const auto& [name, t] : tensors) {
        auto slot = slots.find(name);
        if (slot == slots.end()) {
            continue;
        }
        const std::string err = kavri::check_weight(*slot->second, t, "Tensor");
        if (!err.empty()) {
            std::cerr << err << std::endl;
            return false;
        }
    }
    return true;
}

bool allocate_kv_cache(ModelContext& ctx) {
    unique_ggml_buffer_t kv(ggml_backend_alloc_ctx_tensors(ctx.ctx_kv.get(), ctx.backend_primary));
    if (kv == nullptr) {
        std::cerr << "Failed to allocate backend memory for KV cache tensors" << std::endl;
        return false;
    }
    // Rows never written are still read (and masked): they must hold finite values.
    ggml_backend_buffer_clear(kv.get(), 0);
    ctx.buf_kv = std::move(kv);
    return true;
}

// A slot per known tensor in the weight context of its backend (the embedding table
// stays with the CPU), then one weight buffer per backend. A head tied to the embedding
// table on the same backend shares its tensor instead of holding a second copy.
bool place_weights(const TensorList& tensors, ModelContext& ctx, VelkanForConditionalGeneration& net) {
    const std::string primary = name_of(ctx, ctx.backend_primary);
    const std::unordered_map<std::string, std::string> placement = {{"embed_tokens.weight", "CPU"}};
    std::map<std::pair<const ggml_tensor*, std::string>, ggml_tensor*> placed;
    for (const auto& [name, t] : tensors) {
        auto slot = net.weight_tensors_kv_map.find(name);
        if (slot == net.weight_tensors_kv_map.end()) {
            if (name.find("lora_A") != std::string::npos || name.find("lora_B") != std::string::npos) {
                std::cerr << "Unknown tensor: " << name << std::endl;
            } else {
                std::cerr << "Tensor not found in model.weight_tensors_kv_map: " << name << std::endl;
            }
            continue;
        }
        auto rule = placement.find(name);
        std::string backend = rule == placement.end() ? primary : rule->second;
        if (ctx.backends.count(backend) == 0) backend = primary;
        ggml_tensor*& copy = placed[{t, backend}];
        if (copy == nullptr) copy = ggml_dup_tensor(ctx.weight_ctxs.at(backend).get(), t);
        *slot->second = copy;
    }
    for (const auto& [name, backend] : ctx.backends) {
        std::string err;
        unique_ggml_buffer_t buf = kavri::alloc_weight_buffer(ctx.weight_ctxs.at(name).get(), backend.get(), err);
        if (!err.empty()) {
            std::cerr << "Failed to allocate backend memory for the weights on " << name << std::endl;
            return false;
        }
        if (buf) {
            ctx.weight_buffers[name] = std::move(buf);
        }
    }
    return true;
}

// Streams each bound weight from the file.
bool upload_weights(const kavri::ModelFile& file, const TensorList& tensors, VelkanForConditionalGeneration& net) {
    std::vector<kavri::ModelFile::Copy> copies;
    std::set<const ggml_tensor*> filled;
    for (const auto& [name, t] : tensors) {
        auto slot = net.weight_tensors_kv_map.find(name);
        if (slot == net.weight_tensors_kv_map.end()) continue;
        ggml_tensor* dst = *slot->second;
        if (!filled.insert(dst).second) continue;  // shared: named and filled once
        ggml_set_name(dst, name.c_str());
        copies.emplace_back(t, dst);
    }
    const std::string err = file.upload(copies);
    if (!err.empty()) {
        std::cerr << "Failed to load model from " << file.path() << ": " << err << std::endl;
        return false;
    }
    for (const auto& [name, t] : tensors) {
        if (net.weight_tensors_kv_map.count(name) != 0) net.weight_set_map[name] = true;
    }
    return true;
}

}  // namespace

bool PipelineImpl::load_vision_model(const std::string& vision_model_path) {
    if (vision_model_path.empty()) {
        std::cerr << "Vision model path is empty, will not load vision model" << std::endl;
        return true;
    }
    vision_pipeline = std::make_unique<velkan_vision::PipelineImpl>();
    if (ctx) {
        ctx->vision_pipeline = vision_pipeline.get();  // never left pointing at the replaced object
    }
    if (!vision_pipeline->load_model(vision_model_path)) {
        std::cerr << "Failed to load vision model from " << vision_model_path << std::endl;
        return false;
    }
    return true;
}

bool PipelineImpl::load_model(const std::string& model_path, const std::string& vision_model_path, int n_ctx) {
    if (!load_vision_model(vision_model_path)) {
        return false;
    }
    if (model_path.empty()) {
        std::cerr << "Model path cannot be empty" << std::endl;
        return false;
    }
    if (!ctx) {
        ctx = std::make_unique<ModelContext>(0);
    }
    ctx->vision_pipeline = vision_pipeline.get();

    kavri::ModelFile file;
    const std::string open_error = file.open(model_path);
    if (!open_error.empty()) {
        std::cerr << "Failed to load model from " << model_path << ": " << open_error << std::endl;
        return false;
    }

    ModelConfig config;
    std::string error;
    if (!read_model_config(file.gguf(), n_ctx, config, error) || !validate_model_config(config, error)) {
        std::cerr << error << std::endl;
        return false;
    }
    if (vision_pipeline && vision_pipeline->model &&
        vision_pipeline->model->config.out_hidden_size != config.hidden_size) {
        std::cerr << "Vision output width " << vision_pipeline->model->config.out_hidden_size
                  << " does not match the decoder hidden size " << config.hidden_size << std::endl;
        return false;
    }

    // A network whose weights are not all in place is never left behind to be run.
    struct NetworkGuard {
        PipelineImpl& p;
        bool loaded = false;
        ~NetworkGuard() {
            if (!loaded && p.ctx) {
                p.ctx->language_model = nullptr;
                p.language_model.reset();
            }
        }
    } guard{*this};

    // The old network's KV tensors go with the old context of cache tensors.
    ctx->language_model = nullptr;
    language_model.reset();
    ctx->ctx_kv = make_unique_ggml_context(ggml_tensor_overhead() * 2048, nullptr, true);
    language_model = std::make_unique<VelkanForConditionalGeneration>(ctx.get(), config);
    ctx->language_model = language_model.get();
    logits.assign(config.vocab_size, 0.0f);
    init_kq_mask_buffer_xt(config);

    const int64_t n_file_tensors = file.n_tensors();
    ctx->n_tensors = static_cast<int32_t>(n_file_tensors);
    for (const std::string& name : ctx->backend_names) {
        ctx->weight_ctxs[name] = make_unique_ggml_context(ggml_tensor_overhead() * (n_file_tensors + 10), nullptr, true);
    }
    TensorList tensors = collect_tensors(file);
    tie_output_head(tensors, config.tie_word_embeddings);
    language_model->create_weight_tensors_map(ctx.get());
    if (!check_shapes(tensors, *language_model) || !allocate_kv_cache(*ctx) ||
        !place_weights(tensors, *ctx, *language_model) || !upload_weights(file, tensors, *language_model)) {
        return false;
    }
    CHECK(language_model->check_weight_set()) << "Failed to load all required weight tensors";
    guard.loaded = true;
    return true;
}

bool PipelineImpl::load_tokenizer(const std::string& tokenizer_path) {
    if (tokenizer_path.empty()) {
        std::cerr << "Tokenizer path cannot be empty" << std::endl;
        return false;
    }
    try {
        std::unique_ptr<tokenizers::Tokenizer> fresh = create_tokenizer_from_file(tokenizer_path);
        auto fresh_streamer = std::make_unique<TextStreamer>(&std::cout, fresh.get(), true, true);
        // The streamer and the sampler borrow the tokenizer that is about to go: both are
        // made anew over the new one (the sampler with its settings) before it is swapped in.
        std::unique_ptr<KavriSampler> fresh_sampler;
        if (sampler && sampler_params) {
            fresh_sampler = std::make_unique<KavriSampler>(*sampler_params, fresh.get());
        }
        streamer.reset();
        sampler.reset();
        tokenizer = std::move(fresh);
        streamer = std::move(fresh_streamer);
        sampler = std::move(fresh_sampler);
    } catch (const std::exception&) {
        throw std::runtime_error("Tokenizer initialization failed");
    }
    return true;
}

std::unique_ptr<tokenizers::Tokenizer> create_tokenizer_from_file(const std::string& path) {
    return tokenizers::Tokenizer::FromBlobJSON(read_file_to_string(path));
}

std::string read_file_to_string(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) {
        std::cerr << "Cannot open " << path << std::endl;
        throw std::runtime_error("Cannot open " + path);
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    std::string data(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0 && !in.read(data.data(), size)) {
        throw std::runtime_error("Cannot read " + path);
    }
    return data;
}

}  // namespace velkan
