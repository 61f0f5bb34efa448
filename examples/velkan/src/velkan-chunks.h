// One piece of a request as the decoder evaluates it: a run of text or one image.
#pragma once

#include <utility>
#include <vector>

#include <xtensor/xarray.hpp>

#include "velkan-vision.h"

struct MMChunk {
    xt::xarray<int> input_ids;
    xt::xarray<int> input_pos;  // text: one position per token
    xt::xarray<float> cos;      // image: {1, n, head_dim}
    xt::xarray<float> sin;
    velkan_vision::InferenceResult vision_result;
    bool is_image = false;

    MMChunk(xt::xarray<int> input_ids, xt::xarray<int> input_pos)
        : input_ids(std::move(input_ids)), input_pos(std::move(input_pos)) {}
    MMChunk(xt::xarray<int> input_ids, xt::xarray<float> cos, xt::xarray<float> sin,
            velkan_vision::InferenceResult vision_result)
        : input_ids(std::move(input_ids)),
          cos(std::move(cos)),
          sin(std::move(sin)),
          vision_result(std::move(vision_result)),
          is_image(true) {}
};

namespace velkan {

// Maximal runs of `token` as (first, last) index pairs, last inclusive, in order.
std::vector<std::pair<size_t, size_t>> find_token_runs(const xt::xarray<int>& ids, int token);

// Causal-mask rows [n_past, n_past + n_tokens) over pad32(n_past + n_tokens) key columns:
// 0 where the key is at most the query position, -infinity elsewhere.
xt::xarray<float> make_kq_mask(int n_past, int n_tokens);

}  // namespace velkan
