/*
 * Computes a double-precision reference of the fixture decoder directly from the fixture's
 * weights, so the pipeline's logits can be checked against it. last_logits runs every layer over
 * all tokens and applies the final norm and output head to the last token. Each layer does
 * RMS-normed attention with per-head q and k norms, rotary angles drawn from three position
 * streams, causal softmax over grouped key/value heads, a gated MLP, residual sums and optional
 * row additions. text_logits feeds plain text with equal positions in all streams, and
 * relative_error compares results scaled by the largest reference magnitude.
 */
#include "reference-decoder.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace decoder_ref {

Reference::Reference(const kavri_fixture::DecoderFixture& fixture) : f_(fixture), c_(fixture.config) {}

// The embedding table is read as consecutive rows of hidden_size floats, and row id is returned.
// id must be below vocab_size.
Vec Reference::embedding(int id) const {
    const auto& e = f_.at("embed_tokens.weight");
    const size_t h = c_.hidden_size;
    return Vec(e.begin() + size_t(id) * h, e.begin() + size_t(id + 1) * h);
}

// w is row-major with out rows of x.size() entries each, and sums are accumulated in double.
Vec Reference::matvec(const std::vector<float>& w, const Vec& x, size_t out) const {
    const size_t in = x.size();
    Vec y(out, 0.0);
    for (size_t o = 0; o < out; o++) {
        double s = 0.0;
        for (size_t i = 0; i < in; i++) s += double(w[o * in + i]) * x[i];
        y[o] = s;
    }
    return y;
}

// Scales x by r = 1 / sqrt(mean(x²) + eps), then multiplies by w. For example, x = {3,4} with eps
// 0 gives mean 12.5 and r ≈ 0.2828, so the result is about {0.849, 1.131} times w.
Vec Reference::rms_norm(const Vec& x, const std::vector<float>& w) const {
    double ss = 0.0;
    for (double v : x) ss += v * v;
    const double r = 1.0 / std::sqrt(ss / double(x.size()) + double(c_.rms_norm_eps));
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); i++) y[i] = x[i] * r * double(w[i]);
    return y;
}

// Chooses which position stream drives frequency index j. For example, j = 4 gives stream 1, j = 5
// gives stream 2, and j = 6 gives stream 0. j = 61 gives 0 because only indices below 60 go to
// streams 1 and 2.
int Reference::stream_of(int j) {
    const int section[3] = {24, 20, 20};
    if (j % 3 == 1 && j < 3 * section[1]) return 1;
    if (j % 3 == 2 && j < 3 * section[2]) return 2;
    return 0;
}

// Rotates element j together with j + half, using the split-half layout. The angle is pos ·
// theta^(-2j/d).
void Reference::rotate(double* v, const std::array<int, 3>& pos) const {
    const int d = int(c_.head_dim), half = d / 2;
    for (int j = 0; j < half; j++) {
        const double angle = double(pos[stream_of(j)]) * std::pow(double(c_.rope_theta), -2.0 * j / d);
        const double a = v[j], b = v[j + half];
        v[j] = a * std::cos(angle) - b * std::sin(angle);
        v[j + half] = b * std::cos(angle) + a * std::sin(angle);
    }
}

Vec Reference::last_logits(std::vector<Vec> x, const std::vector<std::array<int, 3>>& positions,
                           const std::vector<Addition>& additions) const {
    const size_t n = x.size(), h = c_.hidden_size, d = c_.head_dim;
    // Query head h reads key/value head h / group. For example, with 4 query heads and 2 key/value
    // heads, heads 0 and 1 share key/value head 0.
    const size_t nh = c_.num_attention_heads, nkv = c_.num_key_value_heads, group = nh / nkv;
    const double scale = 1.0 / std::sqrt(double(d));
    for (uint32_t l = 0; l < c_.num_hidden_layers; l++) {
        const std::string p = "layers." + std::to_string(l) + ".";
        std::vector<Vec> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const Vec hn = rms_norm(x[t], f_.at(p + "input_layernorm.weight"));
            q[t] = matvec(f_.at(p + "self_attn.q_proj.weight"), hn, nh * d);
            k[t] = matvec(f_.at(p + "self_attn.k_proj.weight"), hn, nkv * d);
            v[t] = matvec(f_.at(p + "self_attn.v_proj.weight"), hn, nkv * d);
            for (size_t head = 0; head < nh; head++) {
                Vec part(q[t].begin() + head * d, q[t].begin() + (head + 1) * d);
                part = rms_norm(part, f_.at(p + "self_attn.q_norm.weight"));
                rotate(part.data(), positions[t]);
                std::copy(part.begin(), part.end(), q[t].begin() + head * d);
            }
            for (size_t head = 0; head < nkv; head++) {
                Vec part(k[t].begin() + head * d, k[t].begin() + (head + 1) * d);
                part = rms_norm(part, f_.at(p + "self_attn.k_norm.weight"));
                rotate(part.data(), positions[t]);
                std::copy(part.begin(), part.end(), k[t].begin() + head * d);
            }
        }
        std::vector<Vec> next(n);
        for (size_t t = 0; t < n; t++) {
            Vec att(nh * d, 0.0);
            for (size_t head = 0; head < nh; head++) {
                const size_t kh = head / group;
                // Token t attends only to positions s ≤ t. The top score is subtracted before exp
                // so the exponentials cannot overflow, which leaves the softmax unchanged.
                Vec score(t + 1);
                double top = -1e300;
                for (size_t s = 0; s <= t; s++) {
                    double dot = 0.0;
                    for (size_t i = 0; i < d; i++) dot += q[t][head * d + i] * k[s][kh * d + i];
                    score[s] = dot * scale;
                    top = std::max(top, score[s]);
                }
                double sum = 0.0;
                for (double& sc : score) sum += (sc = std::exp(sc - top));
                for (size_t s = 0; s <= t; s++)
                    for (size_t i = 0; i < d; i++) att[head * d + i] += score[s] / sum * v[s][kh * d + i];
            }
            const Vec o = matvec(f_.at(p + "self_attn.o_proj.weight"), att, h);
            Vec r(h);
            for (size_t i = 0; i < h; i++) r[i] = x[t][i] + o[i];
            const Vec m = rms_norm(r, f_.at(p + "post_attention_layernorm.weight"));
            const Vec gate = matvec(f_.at(p + "mlp.gate_proj.weight"), m, c_.intermediate_size);
            const Vec up = matvec(f_.at(p + "mlp.up_proj.weight"), m, c_.intermediate_size);
            Vec act(gate.size());
            // gate · sigmoid(gate) (SiLU) times up.
            for (size_t i = 0; i < gate.size(); i++) act[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
            const Vec down = matvec(f_.at(p + "mlp.down_proj.weight"), act, h);
            next[t].resize(h);
            for (size_t i = 0; i < h; i++) next[t][i] = r[i] + down[i];
        }
        x = std::move(next);
        // Additions are applied after the layer's output, adding row j to token first_token + j,
        // so they take effect from the next layer on.
        for (const Addition& a : additions) {
            if (a.layer != int(l)) continue;
            for (size_t j = 0; j < a.rows.size(); j++)
                for (size_t i = 0; i < h; i++) x[a.first_token + j][i] += a.rows[j][i];
        }
    }
    const Vec last = rms_norm(x.back(), f_.at("norm.weight"));
    // The embedding table serves as the output head when the weights are tied or when there is no
    // lm_head.weight.
    const auto& head = c_.tie_word_embeddings || f_.weights.count("lm_head.weight") == 0 ? f_.at("embed_tokens.weight")
                                                                                         : f_.at("lm_head.weight");
    return matvec(head, last, c_.vocab_size);
}

Vec Reference::text_logits(const std::vector<int>& ids, int first_position) const {
    std::vector<Vec> x;
    std::vector<std::array<int, 3>> pos;
    for (size_t i = 0; i < ids.size(); i++) {
        x.push_back(embedding(ids[i]));
        const int p = first_position + int(i);
        // All three streams get the same position, so which stream stream_of picks does not change
        // the angles for plain text.
        pos.push_back({p, p, p});
    }
    return last_logits(std::move(x), pos);
}

double relative_error(const std::vector<float>& a, const Vec& b) {
    // A size mismatch returns 1e30, far above any tolerance a test would use.
    if (a.size() != b.size()) return 1e30;
    // Starting top at 1.0 makes the error absolute when every reference magnitude is below 1. For
    // example, a max difference of 0.02 against a largest |b| of 4 gives 0.005.
    double diff = 0.0, top = 1.0;
    for (size_t i = 0; i < a.size(); i++) {
        diff = std::max(diff, std::fabs(double(a[i]) - b[i]));
        top = std::max(top, std::fabs(b[i]));
    }
    return diff / top;
}

double relative_error(const std::vector<float>& a, const std::vector<float>& b) {
    return relative_error(a, Vec(b.begin(), b.end()));
}

}  // namespace decoder_ref
