// Console reports: the loaded model's description and the timing report.
#include <algorithm>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "velkan-impl.h"

namespace velkan {

namespace {

// kFrame frames the whole report and kRule underlines each section title.
const std::string kFrame(80, '=');
const std::string kRule(50, '-');

template <typename T>
void field(const std::string& label, const T& value) {
    // Labels are padded to column 29, and longer ones get no padding. For example, "Hidden Size:"
    // has 12 characters and gets 17 spaces. The label is bold yellow and the colour resets before
    // the value.
    const size_t pad = label.size() < 29 ? 29 - label.size() : 0;
    std::cout << "  \033[1;33m" << label << "\033[0m" << std::string(pad, ' ') << value << std::endl;
}

void section(const char* pictograph, const char* title) {
    std::cout << std::endl << "\033[1;32m" << pictograph << title << "\033[0m" << std::endl << kRule << std::endl;
}

std::string yes_no(bool v) { return v ? "\u2713 Yes" : "\u2717 No"; }

std::string status(bool ok, const char* good, const char* bad) {
    return ok ? std::string("\u2713 ") + good : std::string("\u2717 ") + bad;
}

// One timing line: label right-aligned in 23, value in 13, count in 5, then the per-token
// value in 8 and, when given, the rate in 8.
template <typename V>
void perf_line(const char* label, V value, int count, const char* separator, double per_token, const double* rate) {
    // Uses the stream's current format. print_perf sets fixed with two decimals first, and that
    // setting stays on the stream.
    std::cout << std::setw(23) << std::right << label << std::setw(13) << value << " ms / " << std::setw(5) << count
              << separator << std::setw(8) << per_token;
    if (rate) {
        std::cout << " ms per token, " << std::setw(8) << *rate << " tokens per second )";
    } else {
        std::cout << " ms per token )";
    }
    std::cout << std::endl;
}

}  // namespace

// Returns early when no language model is loaded, so the component status can print "Loaded" for
// it without a check.
void PipelineImpl::print_model_info() const {
    if (!language_model) {
        std::cout << "Model not loaded" << std::endl;
        return;
    }
    const ModelConfig& c = language_model->config;
    std::cout << std::endl
              << kFrame << std::endl
              << "\033[1;34mVELKAN MULTIMODAL MODEL - COMPREHENSIVE INFORMATION\033[0m" << std::endl
              << kFrame << std::endl;

    section("\U0001F9E0 ", "LANGUAGE MODEL ARCHITECTURE");
    field("Number of Layers:", c.num_hidden_layers);
    field("Hidden Size:", c.hidden_size);
    field("Intermediate Size:", c.intermediate_size);
    field("Number of Attention Heads:", c.num_attention_heads);
    field("Number of KV Heads:", c.num_key_value_heads);
    field("Head Dimension:", c.head_dim);
    field("Hidden Activation:", c.hidden_act);

    section("\u2699\uFE0F  ", "MODEL CONFIGURATION");
    field("Vocabulary Size:", c.vocab_size);
    field("Max Position Embeddings:", c.max_position_embeddings);
    field("Context Length:", c.context_length);
    field("Sliding Window:", c.sliding_window);
    field("Max Window Layers:", c.max_window_layers);
    field("Use Sliding Window:", yes_no(c.use_sliding_window));

    section("\U0001F524 ", "TOKEN CONFIGURATION");
    field("BOS Token ID:", c.bos_token_id);
    field("EOS Token ID:", c.eos_token_id);
    field("End of Text ID:", c.eot_token_id);
    field("Tie Word Embeddings:", yes_no(c.tie_word_embeddings));

    section("\U0001F441\uFE0F  ", "ATTENTION CONFIGURATION");
    field("Attention Bias:", yes_no(c.attention_bias));
    field("Attention Dropout:", c.attention_dropout);
    // Scientific notation shows the small epsilon. Fixed notation is then set for the theta and
    // stays on std::cout afterwards.
    std::cout << std::scientific;
    field("RMS Norm Epsilon:", c.rms_norm_eps);
    std::cout << std::fixed;
    field("RoPE Theta:", c.rope_theta);

    section("\U0001F9E9 ", "MODEL COMPONENTS STATUS");
    field("Language Model:", std::string("\u2713 Loaded"));
    field("Tokenizer:", status(tokenizer != nullptr, "Loaded", "Not loaded"));
    field("Sampler:", status(sampler != nullptr, "Configured", "Not configured"));
    field("Model Context:", status(ctx != nullptr, "Initialized", "Not initialized"));

    if (ctx) {
        section("\U0001F4BB ", "BACKEND INFORMATION");
        std::ostringstream names;
        // Names are joined with ", ". An empty list prints an empty primary backend.
        for (size_t i = 0; i < ctx->backend_names.size(); i++) {
            names << (i ? ", " : "") << ctx->backend_names[i];
        }
        field("Available Backends:", names.str());
        field("Primary Backend:", ctx->backend_names.empty() ? std::string() : ctx->backend_names.front());
        field("Total Backends:", ctx->backends.size());
    }

    section("\u26A1 ", "PERFORMANCE CONFIGURATION");
    field("Max Chunk Length:", max_chunk_len);
    field("Threadpool:", status(ctx && ctx->threadpool != nullptr, "Initialized", "Not initialized"));

    section("\u2696\uFE0F  ", "WEIGHT TENSOR INFORMATION");
    // total counts the registered names and loaded counts the names marked true. "Complete" needs
    // the two to be equal.
    const size_t total = language_model->weight_tensors_kv_map.size();
    const size_t loaded = static_cast<size_t>(std::count_if(language_model->weight_set_map.begin(),
                                                            language_model->weight_set_map.end(),
                                                            [](const auto& e) { return e.second; }));
    field("Total Weight Tensors:", total);
    field("Loaded Tensors:", loaded);
    field("Load Status:", total == loaded ? std::string("\u2713 Complete") : std::string("\u26A0 Incomplete"));

    std::cout << std::endl
              << kFrame << std::endl
              << "\033[1;34mEND OF MODEL INFORMATION\033[0m" << std::endl
              << kFrame << std::endl;
    // The vision model's report follows after the language model's end banner.
    if (vision_pipeline) {
        vision_pipeline->print_model_info();
    }
}

// Also zeroes the context's forward timer, which finish_graph adds to.
void PipelineImpl::reset_perf() {
    t_sampling_us = 0;
    t_graph_build_us = 0;
    t_graph_alloc_us = 0;
    t_graph_set_input_us = 0;
    t_graph_compute_us = 0;
    t_prompt_eval_ms = 0;
    t_eval_ms = 0;
    n_prompt_tokens = 0;
    n_eval = 0;
    if (ctx) {
        ctx->t_model_forward_us = 0;
    }
}

void PipelineImpl::print_perf() const {
    if (sampler) {
        sampler->print_perf();
    }
    // The header is 47 + 13 + 46 = 106 characters wide, matching the footer's 44 + 20 + 42.
    std::cout << "\n\n" << std::string(47, '=') << " Performance " << std::string(46, '=') << std::endl;
    std::cout << std::fixed << std::setprecision(2);

    const double sampling_ms = t_sampling_us / 1000.0;
    // For example, 100 runs in 50000 us give 50 ms, 0.5 ms per run and 2000 runs per second.
    const double sampling_rate = n_eval / (t_sampling_us / 1000000.0);
    perf_line("sampling time = ", sampling_ms, n_eval, " runs   (", sampling_ms / n_eval, &sampling_rate);
    // The prompt line needs both a prompt time and prompt tokens.
    if (t_prompt_eval_ms > 0 && n_prompt_tokens > 0) {
        const double rate = n_prompt_tokens / (t_prompt_eval_ms / 1000.0);
        perf_line("prompt eval time = ", t_prompt_eval_ms, n_prompt_tokens, " tokens (",
                  static_cast<double>(t_prompt_eval_ms) / n_prompt_tokens, &rate);
    }
    // Each graph stage is averaged over n_eval. The model forward time holds only single-token
    // passes.
    if (n_eval > 0) {
        const int64_t forward_us = ctx ? ctx->t_model_forward_us : 0;
        const std::pair<const char*, int64_t> graph_lines[] = {
            {"graph build time = ", t_graph_build_us},    {"model forward time = ", forward_us},
            {"graph alloc time = ", t_graph_alloc_us},    {"graph set input time = ", t_graph_set_input_us},
            {"graph compute time = ", t_graph_compute_us},
        };
        for (const auto& [label, us] : graph_lines) {
            const double ms = us / 1000.0;
            perf_line(label, ms, n_eval, " runs   (", ms / n_eval, nullptr);
        }
    }
    if (t_eval_ms > 0) {
        // For example, 100 tokens in 2000 ms give 20 ms per token and 50 tokens per second.
        const double rate = n_eval / (t_eval_ms / 1000.0);
        perf_line("eval time = ", t_eval_ms, n_eval, " runs   (", static_cast<double>(t_eval_ms) / n_eval, &rate);
    }
    // The total line needs both the prompt and the eval figures, and sums their times and token
    // counts.
    if (t_prompt_eval_ms > 0 && n_prompt_tokens > 0 && t_eval_ms > 0) {
        std::cout << std::setw(23) << std::right << "total time = " << std::setw(13) << t_eval_ms + t_prompt_eval_ms
                  << " ms / " << std::setw(5) << n_prompt_tokens + n_eval << " tokens" << std::endl;
    }
    std::cout << std::string(44, '=') << " End of Performance " << std::string(42, '=') << "\n\n";
}

}  // namespace velkan
