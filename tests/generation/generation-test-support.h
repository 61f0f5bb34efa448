// Shared helpers of the generation tests: initialized pipelines on tiny models, callback
// collectors, raw cache reads and console capture.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "json-checks.h"
#include "decoder-test-support.h"

namespace gen_test {

using decoder_test::ModelFiles;

// The text fixture (vocabulary 300) with a vision file beside it, so that the pipeline is
// initialized and generate runs.
ModelFiles write_chat_model(const std::string& name, const kavri_fixture::DecoderFixtureConfig& config = {});

// What generate's callback received, and the call after which it answers false
// (-1: never).
struct Collector {
    std::vector<std::string> calls;
    int refuse_at = -1;

    static bool callback(const char* text, void* self);
    std::string text() const;
};

// Up to n tokens by the plug-in's own loop over generate_next_token: stops before an end token.
std::vector<int> next_tokens(velkan::PipelineImpl& p, const std::vector<int>& prompt, int n);

bool valid_utf8(const std::string& s);

using kavri_test::is_json_prefix;

std::string stdout_of(const std::function<void()>& fn);
std::string stderr_of(const std::function<void()>& fn);

// A cache tensor's memory as stored, F16 bits.
std::vector<uint16_t> raw_cache(const ggml_tensor* t);
// Every layer's key then value cache, layer by layer.
std::vector<std::vector<uint16_t>> raw_caches(const velkan::PipelineImpl& p);

// Runs the interpreter that has numpy on `script` with `args`; the exit status, with its
// output in *out.
int run_python(const std::string& script, const std::string& args, std::string* out);

}  // namespace gen_test
