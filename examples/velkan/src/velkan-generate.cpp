// Token generation: next-token evaluation and sampling, streaming detokenization, the
// sampler, the conversation state and the generation loops (callback and console).
#include <iostream>
#include <stdexcept>

#include "velkan-impl.h"

namespace velkan {

namespace {

std::vector<int> ids_of(const mm_process::BatchFeatures& features) {
    // A default-constructed xarray is zero-dimensional yet holds one element, so copying it would
    // yield one stray id. Such features count as an empty prompt.
    if (features.input_ids.dimension() == 0) {
        return {};
    }
    return std::vector<int>(features.input_ids.begin(), features.input_ids.end());
}

mm_process::BatchFeatures features_of(const std::vector<int>& ids) {
    mm_process::BatchFeatures features;
    // For example, ids {5, 9} give a 1-D input_ids of shape {2}. Every other feature field keeps
    // its default, so these features carry no image.
    features.input_ids = xt::xarray<int32_t>::from_shape({ids.size()});
    std::copy(ids.begin(), ids.end(), features.input_ids.begin());
    return features;
}

}  // namespace

int PipelineImpl::sample_logits() {
    const int64_t t0 = ggml_time_us();
    // Without a sampler the choice is greedy over the logits. Either way, the time taken is added
    // to t_sampling_us.
    const int token = sampler ? sampler->sample(logits, false) : KavriSampler::sample_greedy(logits);
    t_sampling_us += ggml_time_us() - t0;
    return token;
}

int PipelineImpl::generate_next_token(mm_process::BatchFeatures features) {
    // The scheduler is released and the step counted however the step ends.
    struct StepEnd {
        PipelineImpl& p;
        ~StepEnd() {
            if (p.ctx && p.ctx->sched) {
                ggml_backend_sched_reset(p.ctx->sched.get());
            }
            p.n_eval += 1;
        }
    } step_end{*this};

    if (!evaluate_request(features)) {
        std::cerr << "Failed to get logits tensor" << std::endl;
        // -1 is the failure value that every caller checks before using the token.
        return -1;
    }
    return sample_logits();
}

int PipelineImpl::generate_next_token(const std::vector<int>& tokens) { return generate_next_token(features_of(tokens)); }

std::string PipelineImpl::detokenize(const std::vector<int>& tokens) const {
    // With a streamer, the streamer decides what text each put returns and carries state between
    // calls. Without one, each call decodes its tokens on their own.
    if (streamer) {
        return streamer->put(tokens, false);
    }
    if (!tokenizer) {
        std::cerr << "Tokenizer not loaded" << std::endl;
        return {};
    }
    return tokenizer->Decode(tokens);
}

std::string PipelineImpl::finish_streaming() { return streamer ? streamer->end(false) : std::string(); }

std::vector<int> PipelineImpl::tokenize(const std::string& text) const {
    if (!tokenizer) {
        std::cerr << "Tokenizer not loaded" << std::endl;
        return {};
    }
    const std::vector<int32_t> ids = tokenizer->Encode(text);
    return std::vector<int>(ids.begin(), ids.end());
}

bool PipelineImpl::is_eog(int token) const {
    if (!language_model) {
        return false;
    }
    return token == language_model->config.eos_token_id || token == language_model->config.eot_token_id;
}

bool PipelineImpl::set_sampler(const kavri_sampler_params& params) {
    if (!tokenizer) {
        std::cout << "Tokenizer not set, skipping sampler initialization" << std::endl;
        return false;
    }
    // The caller's params are copied, so filling in default end tokens does not change them.
    auto settings = std::make_unique<kavri_sampler_params>(params);
    // A grammar can only end on an end token; without any the sampler could never stop.
    if (settings->eog_token_ids.empty() && language_model) {
        settings->eog_token_ids = {language_model->config.eos_token_id, language_model->config.eot_token_id};
    }
    // Both members are replaced only after the constructor returns, so a throw leaves the previous
    // sampler and its params paired.
    auto fresh = std::make_unique<KavriSampler>(*settings, tokenizer.get());  // may throw: the old one stays
    sampler = std::move(fresh);
    sampler_params = std::move(settings);
    return true;
}

void PipelineImpl::reset_sampler() {
    if (sampler) {
        sampler->reset();
    }
}

// Rewinds the position and the rope offset for a new conversation; the sampler is left as it is.
void PipelineImpl::reset_state() {
    reset_perf();
    n_past = 0;
    rope_deltas = xt::xarray<int>({0});
}

int PipelineImpl::get_n_past() const { return n_past; }

void PipelineImpl::set_n_past(int value) { n_past = value; }

void PipelineImpl::generate(mm_process::BatchFeatures features, bool (*callback)(const char*, void*),
                            void* user_data, int n_predict) {
    if (!is_initialized()) {
        std::cerr << "Pipeline not fully initialized" << std::endl;
        return;
    }
    reset_perf();
    detokenize(ids_of(features));  // the prompt is the streamer's context; its text is not delivered

    int previous = -1;
    // With n_predict of 0 or less nothing is evaluated, and only the streamer's tail is delivered.
    for (int i = 0; i < n_predict; i++) {
        // The first step evaluates the whole request, images included. Each later step feeds back
        // only the token sampled just before it.
        const int token = i == 0 ? generate_next_token(features) : generate_next_token(std::vector<int>{previous});
        if (token == -1) {
            std::cerr << "Failed to generate next token" << std::endl;
            break;
        }
        // An end token stops generation without being delivered.
        if (is_eog(token)) {
            break;
        }
        // Every sampled token is delivered, the last one of the budget too.
        const std::string piece = detokenize({token});
        // A false return stops generation, but the tail below is still delivered.
        if (callback && !callback(piece.c_str(), user_data)) {
            break;
        }
        previous = token;
    }
    // This flushes text the streamer held back. It goes to the callback even when empty, or after
    // the callback asked to stop.
    const std::string tail = finish_streaming();
    if (callback) {
        callback(tail.c_str(), user_data);
    }
}

GenerationResult PipelineImpl::run(mm_process::BatchFeatures features, int n_predict) {
    return run_console(std::move(features), false, n_predict);
}

GenerationResult PipelineImpl::run(std::string prompt, int n_predict) {
    if (!language_model || !ctx) {
        std::cerr << "Model not loaded" << std::endl;
        return {-1, ""};
    }
    if (!tokenizer) {
        throw std::runtime_error("Tokenizer not loaded. A tokenizer is required for inference.");
    }
    const std::vector<int32_t> ids = tokenizer->Encode(prompt);
    // An empty prompt returns before run_console, with the perf counters reset and -1 as the
    // position.
    if (ids.empty()) {
        reset_perf();
        std::cerr << "Warning: Text tokenized to empty sequence: " << prompt << std::endl;
        return {-1, ""};
    }
    return run_console(features_of(std::vector<int>(ids.begin(), ids.end())), true, n_predict);
}

GenerationResult PipelineImpl::run_console(mm_process::BatchFeatures features, bool from_text, int n_predict) {
    if (!language_model || !ctx) {
        std::cerr << "Model not loaded" << std::endl;
        return {-1, ""};
    }
    if (!tokenizer) {
        throw std::runtime_error("Tokenizer not loaded. A tokenizer is required for inference.");
    }
    reset_perf();
    const std::vector<int> ids = ids_of(features);
    n_prompt_tokens = static_cast<int32_t>(ids.size());
    // Only the text form seeds the sampler with the prompt ids.
    if (from_text) {
        if (sampler) {
            sampler->init(ids);
        }
        std::cout << "Starting generation..." << std::endl;
    }

    // console echoes the prompt and then each token as it is fed in, so the last sampled token is
    // never printed through it.
    TextStreamer console(&std::cout, tokenizer.get(), true, true);
    std::vector<int32_t> generated;
    int64_t t = ggml_time_ms();
    int previous = -1;
    // The loop has no index bound and ends through the breaks below; n_predict of 0 or less skips
    // it entirely.
    for (int i = 0; n_predict > 0; i++) {
        const std::vector<int> step = i == 0 ? ids : std::vector<int>{previous};
        console.put(step);
        // The text form evaluates its ids as a plain list; the features form keeps the
        // request (images included) for its first step.
        const int token = i == 0 && !from_text ? generate_next_token(features) : generate_next_token(step);
        // t_prompt_eval_ms covers the first step, which is prompt evaluation plus the first
        // sample. t_eval_ms then covers the remaining steps.
        if (i == 0) {
            t_prompt_eval_ms = ggml_time_ms() - t;
            t = ggml_time_ms();
        }
        if (token == -1) {
            std::cerr << "Failed to generate next token" << std::endl;
            break;
        }
        // Example: n_predict 3 stops at i 2 with n_eval 3. This message prints before the
        // end-token test, so an end token sampled last within the budget shows both messages.
        if (i + 1 == n_predict) {
            t_eval_ms = ggml_time_ms() - t;
            n_eval = i + 1;
            std::cout << "\033[32m[Reached n_predict=" << n_predict << "]\033[0m" << std::endl;
        }
        if (token == language_model->config.eos_token_id || token == language_model->config.eot_token_id) {
            t_eval_ms = ggml_time_ms() - t;
            n_eval = i + 1;
            std::cout << "\033[32m[EOS]\033[0m" << std::endl;
            break;
        }
        generated.push_back(token);
        previous = token;
        if (i + 1 >= n_predict) {
            break;
        }
    }
    print_perf();
    // The result pairs the position reached with the text of the generated tokens, excluding the
    // end token.
    return {n_past, tokenizer->Decode(generated)};
}

}  // namespace velkan
