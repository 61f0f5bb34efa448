// The plug-in's sampler record as the command line's sampler options fill it.
#pragma once

#include "kavri-plugin.h"
#include "options.h"

namespace kavri_host {

// The record points into `options` (the grammar file's name): it is valid while they live.
ml_SamplerConfig sampler_record(const SamplerOptions& options);

}  // namespace kavri_host
