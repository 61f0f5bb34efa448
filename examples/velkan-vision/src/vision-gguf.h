// Reading and checking the vision GGUF configuration without ggml's typed getters
// aborting on a key of another type.
#pragma once

#include <string>

#include "gguf.h"
#include "velkan-vision.h"

namespace velkan_vision {

// Overwrites config from the "vision." keys present and recomputes the derived fields.
// Returns an error message (empty when every present key has its expected type and range).
std::string read_vision_config(const gguf_context* file, VisionConfig& config);

// Checks what the network and the position tables need of a configuration; empty when usable.
std::string validate_vision_config(const VisionConfig& config);

}  // namespace velkan_vision
