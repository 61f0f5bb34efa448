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

// The file's tensor can fill `slot` (type and shape; the device can run the op the layer
// uses on it). Empty, or what is wrong.
std::string check_weight(const kavri::WeightSlot& slot, const ggml_tensor* tensor, ggml_backend_dev_t device);

}  // namespace oskel_rerank
