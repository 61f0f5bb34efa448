// The command line of kavri-host: one table of options serves parsing and the usage text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri_host {

// A command line that cannot be run as given; main prints the usage and exits with 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Unset values are the sampling library's neutral ones: every filter off, temperature 1.
struct SamplerOptions {
    float temperature = 1.0f;
    float top_p = 1.0f;
    int32_t top_k = 0;
    float min_p = 0.0f;
    float repeat_penalty = 1.0f;
    float presence_penalty = 0.0f;
    float frequency_penalty = 0.0f;
    int32_t seed = 0;
    std::string grammar_file;
    bool json = false;
};

struct ChatOptions {
    std::string model_dir;  // holds model.gguf; the plug-in finds the other files beside it
    std::string model, tokenizer, vision;
    int32_t n_ctx = 0;       // 0: the plug-in's default
    int32_t max_tokens = 0;  // 0: the plug-in's default
    int32_t image_max_length = 0;
    std::vector<std::string> images;  // go with the first turn
    std::string prompt = "Describe this picture.";
    bool prompt_given = false;
    bool interactive = false;
    SamplerOptions sampler;

    // model.gguf in --model-dir, or --model.
    std::string model_path() const;
};

struct OcrOptions {
    std::string detector, recognizer, dictionary;
    std::vector<std::string> images;
};

struct RerankOptions {
    std::string model, tokenizer;
    std::string query;
    std::vector<std::string> documents;
};

struct HostOptions {
    std::string command;  // "devices", "chat", "ocr" or "rerank"
    std::string plugin_path;  // empty: the plug-in built beside this program
    bool verbose = false;
    bool help = false;
    ChatOptions chat;
    OcrOptions ocr;
    RerankOptions rerank;
};

// Throws UsageError for unknown options, missing or malformed values, missing choices and
// operands the command does not take. "--" ends the options.
HostOptions parse_options(int argc, const char* const* argv);

std::string usage_text();

}  // namespace kavri_host
