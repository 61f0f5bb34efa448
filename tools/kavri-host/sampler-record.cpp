#include "sampler-record.h"

namespace kavri_host {

ml_SamplerConfig sampler_record(const SamplerOptions& s) {
    ml_SamplerConfig c{};
    c.param0 = s.temperature;
    c.param1 = s.top_p;
    c.param2 = s.top_k;
    c.param3 = s.min_p;
    c.param4 = s.repeat_penalty;
    c.param5 = s.presence_penalty;
    c.param6 = s.frequency_penalty;
    c.param7 = s.seed;
    c.grammar_path = s.grammar_file.empty() ? nullptr : s.grammar_file.c_str();
    c.enable_json = s.json;
    return c;
}

}  // namespace kavri_host
