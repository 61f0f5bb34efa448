// A stand-in for the decoder's side of the vision seam, built as a shared library of its
// own with hidden visibility and its own copy of the shared helpers, as the decoder is.
#pragma once

#include <string>

#include "velkan-vision.h"

struct SeamOutcome {
    bool loaded = false;
    size_t n_deepstack_layers = 0;  // read through the object, as the decoder does
    velkan_vision::InferenceResult result;
};

__attribute__((visibility("default"))) SeamOutcome seam_encode(const std::string& model_path,
                                                                const xt::xarray<float>& pixel_values,
                                                                const xt::xarray<int>& grid_thw);
