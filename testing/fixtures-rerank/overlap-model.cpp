// The hand-set overlap model. Hidden vectors hold, for a vocabulary of V tokens:
//
//   [0, V)  the token, one-hot         V+0 ORD: a word or "##" piece   V+1 SPC: otherwise
//   V+2 T0, V+3 T1: the token type     V+4 A, V+5 B: "found in the query" (starts 0, 1)
//   V+6 C, V+7 D: "counted" (0, 1)     V+8 E, V+9 F: count / K and its negative
//
// Every token starts with exactly five ones (token, ORD/SPC, type, B, D) and each layer
// only moves a one inside a pair or adds +e/-e, so every LayerNorm sees the same mean and
// variance; gamma = that deviation and beta = that mean make it the identity.
//
// Layer 0 attention (one head): a token attends with score 2b to tokens of the same word
// plus b to type-0 tokens. A document word present in the query reaches 3b there and
// takes nearly all the weight; one that is absent only reaches 2b on itself. The values
// carry T0, so A becomes 1 exactly when the word occurs in the query.
// Layer 0 feed-forward: GELU(g (A + ORD + T1 - 2.5)) is about g/2 when all three hold and
// about 0 otherwise; scaled back it moves D's one into C.
// Layer 1 attention: [CLS] attends to itself with score ln K and to the other n-1 tokens
// with 0, so it collects sum(C) / (K + n - 1): the count over K, nearly exactly.
// Pooler and classifier: logit = 16 tanh(K/16 * E) = count within a few percent up to 4.
//
// A LayerNorm whose input is off the five-ones pattern by a little (A is 0.9998, not 1)
// shifts every zero of that token by the same small amount, which K would magnify; so
// counts are read as differences with a dimension that is zero at that point (C - F into
// layer 1's values, E - F into the pooler), where the shifts cancel.
#include <cctype>
#include <cmath>

#include "rerank-fixture.h"

namespace kavri_fixture {

namespace {

bool is_word(const std::string& token) {
    const size_t start = token.rfind("##", 0) == 0 ? 2 : 0;
    return token.size() > start && std::isalpha(static_cast<unsigned char>(token[start])) != 0;
}

// A [in, out] matrix in ggml order: element (out, in) at out * in_size + in.
struct Matrix {
    int64_t in, out;
    std::vector<float> v;
    Matrix(int64_t in, int64_t out) : in(in), out(out), v(static_cast<size_t>(in * out), 0.0f) {}
    float& at(int64_t o, int64_t i) { return v[static_cast<size_t>(o * in + i)]; }
};

}  // namespace

void write_overlap_model(const std::string& path) {
    const auto& vocab = rerank_fixture_vocab();
    const int64_t V = static_cast<int64_t>(vocab.size());
    const int64_t ORD = V, SPC = V + 1, T0 = V + 2, T1 = V + 3, A = V + 4, B = V + 5, C = V + 6, D = V + 7, E = V + 8,
                  F = V + 9;
    const int64_t H = V + 10, I = 4;
    const float beta = 10.0f;   // attention margins: e^-10 leaks
    const float gate = 10.0f;   // feed-forward gate steepness
    const float log_k = 10.0f;  // [CLS]'s weight on itself, as a log
    const float k = std::exp(log_k);
    const float root_h = std::sqrt(static_cast<float>(H));  // the attention divides by it
    const int32_t cls = rerank_fixture_token("[CLS]");

    // Every LayerNorm sees five ones among H values.
    const float mean = 5.0f / static_cast<float>(H);
    const float deviation = std::sqrt(mean - mean * mean);

    GgufWriter w;
    w.set_u32("rerank.num_layers", 2);
    w.set_u32("rerank.num_heads", 1);
    w.set_u32("rerank.hidden_size", static_cast<uint32_t>(H));
    w.set_u32("rerank.intermediate_size", static_cast<uint32_t>(I));
    w.set_u32("rerank.max_positions", kOverlapMaxPositions);
    w.set_u32("rerank.type_vocab_size", 2);
    w.set_u32("rerank.vocab_size", static_cast<uint32_t>(V));
    w.set_f32("rerank.layer_norm_eps", 1e-12f);

    auto vec = [&](const std::string& name, const std::vector<float>& v) {
        w.add_tensor(name, {static_cast<int64_t>(v.size())}, v);
    };
    auto mat = [&](const std::string& name, const Matrix& m) { w.add_tensor(name, {m.in, m.out}, m.v); };
    auto identity_norm = [&](const std::string& prefix) {
        vec(prefix + ".weight", std::vector<float>(static_cast<size_t>(H), deviation));
        vec(prefix + ".bias", std::vector<float>(static_cast<size_t>(H), mean));
    };
    const std::vector<float> zeros(static_cast<size_t>(H), 0.0f);
    // One encoder layer: attention with only a query bias, then the feed-forward pair; every
    // LayerNorm the identity.
    auto layer = [&](const std::string& p, const Matrix& q, const std::vector<float>& q_bias, const Matrix& kk,
                     const Matrix& v, const Matrix& o, const Matrix& up, const std::vector<float>& up_bias,
                     const Matrix& down) {
        mat(p + "attention.self.query.weight", q);
        vec(p + "attention.self.query.bias", q_bias);
        mat(p + "attention.self.key.weight", kk);
        vec(p + "attention.self.key.bias", zeros);
        mat(p + "attention.self.value.weight", v);
        vec(p + "attention.self.value.bias", zeros);
        mat(p + "attention.output.dense.weight", o);
        vec(p + "attention.output.dense.bias", zeros);
        identity_norm(p + "attention.output.LayerNorm");
        mat(p + "intermediate.dense.weight", up);
        vec(p + "intermediate.dense.bias", up_bias);
        mat(p + "output.dense.weight", down);
        vec(p + "output.dense.bias", zeros);
        identity_norm(p + "output.LayerNorm");
    };

    Matrix word(H, V);  // rows are tokens
    for (int64_t t = 0; t < V; t++) {
        word.at(t, t) = 1.0f;
        word.at(t, is_word(vocab[static_cast<size_t>(t)]) ? ORD : SPC) = 1.0f;
    }
    Matrix types(H, 2);
    for (int64_t t = 0; t < 2; t++) {
        types.at(t, t == 0 ? T0 : T1) = 1.0f;
        types.at(t, B) = 1.0f;
        types.at(t, D) = 1.0f;
    }
    mat("embeddings.word_embeddings.weight", word);
    mat("embeddings.position_embeddings.weight", Matrix(H, kOverlapMaxPositions));
    mat("embeddings.token_type_embeddings.weight", types);
    identity_norm("embeddings.LayerNorm");

    // Layer 0: find each token's word among the type-0 tokens.
    {
        const std::string p = "encoder.layer.0.";
        Matrix q(H, H), kk(H, H), v(H, H), o(H, H);
        std::vector<float> q_bias = zeros;
        const float word_weight = std::sqrt(2.0f * beta * root_h);
        for (int64_t t = 0; t < V; t++) {
            if (is_word(vocab[static_cast<size_t>(t)])) {
                q.at(t, t) = word_weight;
                kk.at(t, t) = word_weight;
            }
        }
        q_bias[static_cast<size_t>(T0)] = beta * root_h;
        kk.at(T0, T0) = 1.0f;
        v.at(A, T0) = 1.0f;
        v.at(B, T0) = -1.0f;
        o.at(A, A) = 1.0f;
        o.at(B, B) = 1.0f;
        Matrix up(H, I), down(I, H);
        std::vector<float> up_bias(static_cast<size_t>(I), 0.0f);
        up.at(0, A) = gate;
        up.at(0, ORD) = gate;
        up.at(0, T1) = gate;
        up_bias[0] = -2.5f * gate;
        down.at(C, 0) = 2.0f / gate;
        down.at(D, 0) = -2.0f / gate;
        layer(p, q, q_bias, kk, v, o, up, up_bias, down);
    }
    // Layer 1: [CLS] sums the counted tokens, scaled down by about K.
    {
        const std::string p = "encoder.layer.1.";
        Matrix q(H, H), kk(H, H), v(H, H), o(H, H);
        const float cls_weight = std::sqrt(log_k * root_h);
        q.at(cls, cls) = cls_weight;
        kk.at(cls, cls) = cls_weight;
        v.at(E, C) = 1.0f;
        v.at(E, F) = -1.0f;
        v.at(F, C) = -1.0f;
        v.at(F, F) = 1.0f;
        o.at(E, E) = 1.0f;
        o.at(F, F) = 1.0f;
        layer(p, q, zeros, kk, v, o, Matrix(H, I), std::vector<float>(static_cast<size_t>(I), 0.0f), Matrix(I, H));
    }
    Matrix pool(H, H);
    pool.at(0, E) = k / 32.0f;
    pool.at(0, F) = -k / 32.0f;
    mat("pooler.dense.weight", pool);
    vec("pooler.dense.bias", zeros);
    Matrix classify(H, 1);
    classify.at(0, 0) = 16.0f;
    mat("classifier.weight", classify);
    vec("classifier.bias", {0.0f});
    w.write(path);
}

}  // namespace kavri_fixture
