// An independent decoder forward in double precision over the fixture's weights: plain
// loops, full causal attention over the whole sequence, no cache.
#pragma once

#include <array>
#include <vector>

#include "decoder-fixture.h"

namespace decoder_ref {

using Vec = std::vector<double>;

// Rows added to the hidden state after a layer, from token `first_token` on.
struct Addition {
    int layer = 0;
    size_t first_token = 0;
    std::vector<Vec> rows;
};

class Reference {
   public:
    explicit Reference(const kavri_fixture::DecoderFixture& fixture);

    // Row `id` of the embedding table.
    Vec embedding(int id) const;

    // Logits of the last position for input rows x (one per token), each token's
    // (temporal, height, width) position, and the additions.
    Vec last_logits(std::vector<Vec> x, const std::vector<std::array<int, 3>>& positions,
                    const std::vector<Addition>& additions = {}) const;

    // Text tokens at positions first_position, first_position + 1, ...
    Vec text_logits(const std::vector<int>& ids, int first_position = 0) const;

    // Stream that rotary pair j takes: every third index from 1 goes to height and from
    // 2 to width while below three times their section, the rest stays temporal.
    static int stream_of(int j);

   private:
    Vec matvec(const std::vector<float>& w, const Vec& x, size_t out) const;
    Vec rms_norm(const Vec& x, const std::vector<float>& w) const;
    void rotate(double* v, const std::array<int, 3>& pos) const;

    const kavri_fixture::DecoderFixture& f_;
    const kavri_fixture::DecoderFixtureConfig& c_;
};

// Largest |a - b| relative to the largest |b| (at least 1).
double relative_error(const std::vector<float>& a, const Vec& b);
double relative_error(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace decoder_ref
