/*
 * Turns the host's sampler record into the sampling library's settings: the host's eight numbered
 * fields are copied onto named parameters, and one grammar is picked from inline text, a file, or
 * the built-in JSON grammar, in that order of preference.
 */
#include "sampler-settings.h"

#include "host-files.h"
#include "json-grammar.h"
#include "plugin-log.h"

namespace kavri {

namespace {

// Null and "" both mean "not given".
bool non_empty(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

std::string choose_grammar(const ml_SamplerConfig& config) {
    if (non_empty(config.grammar_string)) {
        return config.grammar_string;
    }
    if (non_empty(config.grammar_path)) {
        std::string text;
        // An unreadable grammar file is logged and yields no grammar rather than an error, so
        // sampling goes on unconstrained.
        if (const HostFileProblem problem = read_host_file(config.grammar_path, kGrammarSizeLimit, text)) {
            log_formatted(ML_LOG_LEVEL_ERROR, "Cannot read grammar {}: {}", config.grammar_path, problem.text);
            log_formatted(ML_LOG_LEVEL_ERROR, "Failed to read grammar file: {}", config.grammar_path);
            return std::string();
        }
        return text;
    }
    // The JSON grammar is used only when neither text nor path was given.
    return config.enable_json ? std::string(kJsonGrammar) : std::string();
}

kavri_sampler_params sampler_params(const ml_SamplerConfig& config) {
    kavri_sampler_params params;
    params.seed = config.param7;
    params.top_k = config.param2;
    params.top_p = config.param1;
    params.min_p = config.param3;
    params.temperature = config.param0;
    params.repetition_penalty = config.param4;
    params.frequency_penalty = config.param6;
    params.presence_penalty = config.param5;
    params.grammar = choose_grammar(config);
    return params;
}

}  // namespace kavri
