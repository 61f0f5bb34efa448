// Reading the cross-encoder's weights from a GGUF file without trusting it: the header is
// parsed for metadata only, every tensor is checked against the file's size and the
// layers' expectations, and only then is memory allocated and the data read.
#pragma once

#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "rerank-layers.h"

namespace oskel_rerank {

// The weights of one model, in one backend buffer.
using LoadedWeights = kavri::WeightBuffers;

// The file's tensor `name` can fill `spec` (type and shape; the device can run the op the
// layer uses on it). Empty, or what is wrong.
std::string check_weight(const WeightSpec& spec, const ggml_tensor* tensor, ggml_backend_dev_t device);

// Checks every slot, allocates the weights on `backend`, streams them from `file` and points
// the slots at them. On failure returns the message and leaves the slots and `out` as they were.
std::string load_weights(const kavri::ModelFile& file, std::vector<WeightSpec>& specs, ggml_backend_t backend,
                         LoadedWeights& out);

}  // namespace oskel_rerank
