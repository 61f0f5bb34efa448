// Multimodal rotary positions: text advances three position streams together, image
// tokens take their (frame, row, column) in the merged patch grid.
#include <algorithm>
#include <stdexcept>

#include <xtensor/xbuilder.hpp>
#include <xtensor/xmanipulation.hpp>
#include <xtensor/xview.hpp>

#include "velkan-model.h"

namespace velkan {

namespace {

// A 1-D {N} array as {1, N}; 2-D arrays unchanged.
xt::xarray<int> as_rows(const xt::xarray<int>& a) {
    // A 0-D array also fails the check below. The reshape view is evaluated into a new array when
    // it is returned.
    if (a.dimension() == 1) {
        return xt::reshape_view(a, {size_t(1), a.size()});
    }
    if (a.dimension() != 2) {
        throw std::invalid_argument("token ids and attention mask must be 1-D or 2-D");
    }
    return a;
}

// Appends `n` columns s, s+1, ... to all three rows of `pos`.
void append_text(std::vector<std::array<int, 3>>& pos, int s, int n) {
    // With s = 5 and n = 3 this adds (5,5,5), (6,6,6) and (7,7,7).
    for (int i = 0; i < n; i++) {
        pos.push_back({s + i, s + i, s + i});
    }
}

// Returns one past the largest value in any of the three streams, looking only at the columns from
// block_begin to the end. Example: a block of (3,3,3), (3,3,4), (3,4,3), (3,4,4) gives 5.
int next_start(const std::vector<std::array<int, 3>>& pos, size_t block_begin) {
    // With no columns in the block, the first text or image starts at position 0.
    if (pos.size() == block_begin) {
        return 0;
    }
    int m = pos[block_begin][0];
    for (size_t i = block_begin; i < pos.size(); i++) {
        m = std::max({m, pos[i][0], pos[i][1], pos[i][2]});
    }
    return m + 1;
}

}  // namespace

// Returns position ids shaped {3, batch, length} and per-row deltas shaped {batch, 1}. It has a
// text-only path, taken when the ids or the image grid are empty, and an image path that builds
// positions over the attended tokens.
std::pair<xt::xarray<int>, xt::xarray<int>> VelkanForConditionalGeneration::get_rope_index(
    const xt::xarray<int>& input_ids, const xt::xarray<int>& image_grid_thw, const xt::xarray<int>& /*video*/,
    const xt::xarray<int>& attention_mask) const {
    // Text-only path. With no mask, every token gets its index in all three streams. With a mask,
    // positions come from the running count of attended tokens.
    if (is_empty(input_ids) || is_empty(image_grid_thw)) {
        if (is_empty(attention_mask)) {
            // All elements of input_ids are counted, so a {B, L} batch becomes one row of B*L
            // positions, e.g. n = 4 gives [0,1,2,3] in each stream.
            const size_t n = is_empty(input_ids) ? 0 : input_ids.size();
            xt::xarray<int> row = xt::arange<int>(static_cast<int>(n));
            xt::xarray<int> pos = xt::broadcast(xt::reshape_view(row, {size_t(1), size_t(1), n}), {size_t(3), size_t(1), n});
            xt::xarray<int> deltas = xt::zeros<int>({size_t(1), size_t(1)});
            return {pos, deltas};
        }
        const xt::xarray<int> mask = as_rows(attention_mask);
        const size_t b_count = mask.shape()[0];
        const size_t len = mask.shape()[1];
        xt::xarray<int> pos = xt::zeros<int>({size_t(3), b_count, len});
        xt::xarray<int> deltas = xt::zeros<int>({b_count, size_t(1)});
        for (size_t b = 0; b < b_count; b++) {
            int sum = 0;
            int largest = 0;
            for (size_t j = 0; j < len; j++) {
                sum += mask(b, j);
                // Attended tokens take their count minus one and masked tokens take 1. Example:
                // mask [0,0,1,1,1] gives p = 1,1,0,1,2, largest 2, and delta 2+1-5 = -2.
                const int p = mask(b, j) == 0 ? 1 : sum - 1;
                largest = j == 0 ? p : std::max(largest, p);
                for (size_t r = 0; r < 3; r++) pos(r, b, j) = p;
            }
            deltas(b, 0) = largest + 1 - static_cast<int>(len);
        }
        return {pos, deltas};
    }

    // The grid needs shape {images, 3}, one (t, h, w) row per image.
    if (image_grid_thw.dimension() != 2 || image_grid_thw.shape()[1] != 3) {
        throw std::invalid_argument("image grid must have one (t, h, w) row per image");
    }
    // h and w are divided by the merge size with integer division. A grid of (1, 28, 42) with m =
    // 2 gives 14 x 21 = 294 image tokens.
    const int m = config.spatial_merge_size;
    const xt::xarray<int> ids = as_rows(input_ids);
    // With no mask, every token counts as attended.
    const xt::xarray<int> mask = is_empty(attention_mask) ? xt::xarray<int>(xt::ones<int>(ids.shape()))
                                                            : as_rows(attention_mask);
    // The shapes are compared after as_rows, so a 1-D ids array with a 1-D mask of the same length
    // passes.
    if (mask.shape() != ids.shape()) {
        throw std::invalid_argument("attention mask must have one entry per token");
    }
    const size_t b_count = ids.shape()[0];
    const size_t n_full = ids.shape()[1];
    const size_t n_images = image_grid_thw.shape()[0];
    // Starting from ones leaves every masked-out token at position 1 in all three streams.
    xt::xarray<int> position_ids = xt::ones<int>({size_t(3), b_count, n_full});
    xt::xarray<int> deltas = xt::zeros<int>({b_count, size_t(1)});
    // The grid row cursor is shared by the whole batch: images take grid rows in order across
    // batch rows and are not reset for each row.
    size_t k = 0;

    for (size_t b = 0; b < b_count; b++) {
        std::vector<size_t> idx;
        std::vector<int> tokens;
        for (size_t j = 0; j < n_full; j++) {
            // Only a mask value of exactly 1 counts as attended. idx maps each compacted token
            // back to its column in the full row.
            if (mask(b, j) == 1) {
                idx.push_back(j);
                tokens.push_back(ids(b, j));
            }
        }
        const size_t t_count = tokens.size();
        size_t n = 0;
        // An image is counted only where a vision-start token is followed directly by an image
        // token.
        for (size_t j = 0; j + 1 < t_count; j++) {
            if (tokens[j] == config.vision_start_token_id && tokens[j + 1] == config.image_token_id) n++;
        }

        std::vector<std::array<int, 3>> llm;  // one (t, h, w) column per attended token
        size_t block_begin = 0;               // first column of the last block
        size_t st = 0;
        for (size_t img = 0; img < n; img++) {
            // The search begins at the first token not yet placed. std::min keeps the begin
            // iterator inside the range. The vision-start token stays in the text run before ed.
            auto it = std::find(tokens.begin() + std::min(st, t_count), tokens.end(), config.image_token_id);
            if (it == tokens.end()) {
                throw std::invalid_argument("an image has no image tokens after its vision start");
            }
            if (k >= n_images) {
                throw std::invalid_argument("more images in the tokens than rows in the image grid");
            }
            const size_t ed = static_cast<size_t>(it - tokens.begin());
            const int t = image_grid_thw(k, 0);
            const int gh = image_grid_thw(k, 1) / m;
            const int gw = image_grid_thw(k, 2) / m;
            k++;
            // A grid side smaller than the merge size divides to 0 and is rejected here.
            if (t <= 0 || gh <= 0 || gw <= 0) {
                throw std::invalid_argument("image grid rows must be positive and at least one merge window");
            }
            // The image's run must hold exactly its merged tokens.
            const size_t count = static_cast<size_t>(t) * gh * gw;
            size_t run = 0;
            while (ed + run < t_count && tokens[ed + run] == config.image_token_id) run++;
            if (run != count) {
                throw std::invalid_argument("image " + std::to_string(k - 1) + " has " + std::to_string(run) +
                                            " image tokens, its grid needs " + std::to_string(count));
            }
            // Counts the text between the last placed token and this image's run, including its
            // vision-start token.
            const int text_len = static_cast<int>(ed - st);
            // Each block starts above every earlier position, so the last block holds the running
            // maximum, and scanning only that block is enough.
            const int s = next_start(llm, block_begin);
            if (text_len > 0) {
                block_begin = llm.size();
                append_text(llm, s, text_len);
            }
            block_begin = llm.size();
            // Each merged patch gets s+text_len plus its (frame, row, column). Example: s = 0,
            // text_len = 3 and a 1x2x2 grid give (3,3,3), (3,3,4), (3,4,3), (3,4,4).
            for (int ti = 0; ti < t; ti++)
                for (int r = 0; r < gh; r++)
                    for (int q = 0; q < gw; q++) llm.push_back({ti + text_len + s, r + text_len + s, q + text_len + s});
            st = ed + count;
        }
        // Trailing text after the last image continues from the image block's maximum plus one.
        if (st < t_count) {
            const int s = next_start(llm, block_begin);
            block_begin = llm.size();
            append_text(llm, s, static_cast<int>(t_count - st));
        }
        int largest = 0;
        // The text runs, image runs and tail cover each attended token exactly once, so llm has
        // t_count columns that match idx.
        for (size_t i = 0; i < t_count; i++) {
            for (size_t r = 0; r < 3; r++) {
                position_ids(r, b, idx[i]) = llm[i][r];
                largest = std::max(largest, llm[i][r]);
            }
        }
        // Example: 3 text tokens, the 2x2 image above and 2 trailing tokens reach 6, so with 9
        // columns the delta is 7-9 = -2. A row with no attended tokens gets -n_full.
        deltas(b, 0) = (t_count ? largest + 1 : 0) - static_cast<int>(n_full);
    }
    return {position_ids, deltas};
}

// Starts from the temporal stream's {B, n, f} slice. For streams 1 and 2 it takes columns s, s+3,
// s+6, ... below min(f, 3*section[s]). Example: f = 8 and sections {_,2,2} take columns 1 and 4
// from stream 1 and columns 2 and 5 from stream 2. Entry 0 is unused, negative entries take
// nothing, and a shorter section list skips streams.
xt::xarray<float> VelkanForConditionalGeneration::apply_interleaved_mrope(const xt::xarray<float>& freqs,
                                                                          const std::vector<int>& mrope_section) const {
    xt::xarray<float> out = xt::view(freqs, 0);
    const size_t f = freqs.shape()[3];
    for (size_t s = 1; s <= 2 && s < mrope_section.size(); s++) {
        const size_t limit = std::min(f, size_t(3) * size_t(std::max(mrope_section[s], 0)));
        for (size_t j = s; j < limit; j += 3) {
            xt::view(out, xt::all(), xt::all(), j) = xt::view(freqs, s, xt::all(), xt::all(), j);
        }
    }
    return out;
}

// Each stream's angles are inv_freq[j] times its position. They are interleaved into one {B, n, f}
// array, then doubled along the last axis to 2f before cos and sin.
std::pair<xt::xarray<float>, xt::xarray<float>> VelkanForConditionalGeneration::prepare_cos_sin(
    const xt::xarray<int>& position_ids) const {
    const size_t f = inv_freq.size();
    const size_t b_count = position_ids.shape()[1];
    const size_t n = position_ids.shape()[2];
    xt::xarray<float> freqs = xt::zeros<float>({size_t(3), b_count, n, f});
    for (size_t s = 0; s < 3; s++)
        for (size_t b = 0; b < b_count; b++)
            for (size_t i = 0; i < n; i++)
                for (size_t j = 0; j < f; j++)
                    freqs(s, b, i, j) = inv_freq(j) * static_cast<float>(position_ids(s, b, i));
    const xt::xarray<float> half = apply_interleaved_mrope(freqs, config.mrope_section);
    // Duplicating the half makes the last axis 2f long, so both halves of each head dimension get
    // the same angles.
    const xt::xarray<float> emb = xt::concatenate(xt::xtuple(half, half), 2);
    return {xt::cos(emb), xt::sin(emb)};
}

}  // namespace velkan
