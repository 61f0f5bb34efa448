// The host's sampler record as the sampling library's settings.
#pragma once

#include <string>

#include "kavri-plugin.h"
#include "kavri-sampling.h"

namespace kavri {

// Grammar text, else the grammar file's content, else the built-in JSON grammar when asked;
// empty for none. A file that cannot be read (not a regular file, or over its size limit,
// among others) is logged and means no grammar.
std::string choose_grammar(const ml_SamplerConfig& config);

// Library defaults with the host's eight settings and the chosen grammar over them.
kavri_sampler_params sampler_params(const ml_SamplerConfig& config);

}  // namespace kavri
