#include "rerank-batch.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace oskel_rerank {

namespace {

std::string shape_text(const xt::svector<size_t>& shape) {
    std::string s = "{";
    for (size_t i = 0; i < shape.size(); i++) {
        s += (i ? ", " : "") + std::to_string(shape[i]);
    }
    return s + "}";
}

template <typename T>
xt::svector<size_t> shape_of(const xt::xarray<T>& a) {
    return xt::svector<size_t>(a.shape().begin(), a.shape().end());
}

}  // namespace

EncodedPairs pad_pairs(const std::vector<tokenizers::Tokenizer::Encoding>& pairs, int pad_multiple, int32_t pad_id,
                       size_t max_length) {
    if (pad_multiple < 1) {
        throw std::invalid_argument("pad_multiple must be at least 1, got " + std::to_string(pad_multiple));
    }
    size_t longest = 0;
    for (const auto& p : pairs) {
        if (p.type_ids.size() != p.ids.size()) {
            throw std::runtime_error("the tokenizer returned " + std::to_string(p.ids.size()) + " ids but " +
                                     std::to_string(p.type_ids.size()) + " type ids");
        }
        longest = std::max(longest, p.ids.size());
    }
    const size_t m = static_cast<size_t>(pad_multiple);
    size_t len = (longest + m - 1) / m * m;
    if (pairs.empty()) {
        len = 0;
    } else if (len > max_length) {
        len = std::max(longest, max_length);
    }
    const std::vector<size_t> shape = {pairs.size(), len};
    xt::xarray<int32_t> ids = xt::xarray<int32_t>::from_shape(shape);
    xt::xarray<int32_t> types = xt::xarray<int32_t>::from_shape(shape);
    xt::xarray<float> mask = xt::xarray<float>::from_shape(shape);
    ids.fill(pad_id);
    types.fill(0);
    mask.fill(0.0f);
    for (size_t r = 0; r < pairs.size(); r++) {
        for (size_t i = 0; i < pairs[r].ids.size(); i++) {
            ids(r, i) = pairs[r].ids[i];
            types(r, i) = pairs[r].type_ids[i];
            mask(r, i) = 1.0f;
        }
    }
    return {std::move(ids), std::move(types), std::move(mask)};
}

std::vector<int64_t> check_rows(const RerankConfig& config, const xt::xarray<int32_t>& input_ids,
                                const xt::xarray<int32_t>& token_type_ids, const xt::xarray<float>& attention_mask) {
    if (input_ids.dimension() != 2) {
        throw std::invalid_argument("input_ids must be {documents, length}, got shape " +
                                    shape_text(shape_of(input_ids)));
    }
    if (shape_of(token_type_ids) != shape_of(input_ids) || shape_of(attention_mask) != shape_of(input_ids)) {
        throw std::invalid_argument("input_ids " + shape_text(shape_of(input_ids)) + ", token_type_ids " +
                                    shape_text(shape_of(token_type_ids)) + " and attention_mask " +
                                    shape_text(shape_of(attention_mask)) + " must have one shape");
    }
    const size_t docs = input_ids.shape()[0], len = input_ids.shape()[1];
    if (docs == 0) {
        return {};
    }
    if (len == 0 || len > static_cast<size_t>(config.max_positions)) {
        throw std::invalid_argument("rows must hold 1 to " + std::to_string(config.max_positions) + " tokens, got " +
                                    std::to_string(len));
    }
    std::vector<int64_t> lengths(docs, 0);
    for (size_t r = 0; r < docs; r++) {
        for (size_t i = 0; i < len; i++) {
            const int32_t id = input_ids(r, i), type = token_type_ids(r, i);
            const float m = attention_mask(r, i);
            auto where = [&] { return " at row " + std::to_string(r) + ", column " + std::to_string(i); };
            if (id < 0 || id >= config.vocab_size) {
                throw std::invalid_argument("input id " + std::to_string(id) + where() +
                                            " is outside the vocabulary of " + std::to_string(config.vocab_size));
            }
            if (type < 0 || type >= config.type_vocab_size) {
                throw std::invalid_argument("token type " + std::to_string(type) + where() + " is outside the " +
                                            std::to_string(config.type_vocab_size) + " token types");
            }
            if (m != 0.0f && m != 1.0f) {
                throw std::invalid_argument("attention mask value " + std::to_string(m) + where() +
                                            " is neither 0 nor 1");
            }
            if (m == 1.0f) {
                lengths[r] = static_cast<int64_t>(i) + 1;
            }
        }
        if (lengths[r] == 0) {
            throw std::invalid_argument("row " + std::to_string(r) + " has no token in its attention mask");
        }
    }
    return lengths;
}

HostBatch make_host_batch(const xt::xarray<int32_t>& input_ids, const xt::xarray<int32_t>& token_type_ids,
                          const xt::xarray<float>& attention_mask, size_t first, size_t count, int64_t len) {
    HostBatch b;
    b.docs = static_cast<int64_t>(count);
    b.len = len;
    const size_t n = static_cast<size_t>(len);
    b.ids.resize(count * n);
    b.types.resize(count * n);
    b.positions.resize(n);
    b.mask.resize(count * n * n);
    for (size_t r = 0; r < count; r++) {
        for (size_t i = 0; i < n; i++) {
            b.ids[r * n + i] = input_ids(first + r, i);
            b.types[r * n + i] = token_type_ids(first + r, i);
        }
        // Every query of the row sees the same keys: one mask row, repeated.
        float* rows = b.mask.data() + r * n * n;
        for (size_t i = 0; i < n; i++) {
            rows[i] = attention_mask(first + r, i) == 1.0f ? 0.0f : -INFINITY;
        }
        for (size_t q = 1; q < n; q++) {
            std::copy(rows, rows + n, rows + q * n);
        }
    }
    for (size_t i = 0; i < n; i++) {
        b.positions[i] = static_cast<int32_t>(i);
    }
    return b;
}

std::vector<RowRange> plan_batches(const std::vector<int64_t>& lengths, int64_t max_tokens) {
    std::vector<RowRange> ranges;
    for (size_t r = 0; r < lengths.size(); r++) {
        if (!ranges.empty()) {
            RowRange& last = ranges.back();
            const int64_t len = std::max(last.len, lengths[r]);
            if (static_cast<int64_t>(last.count + 1) * len <= max_tokens) {
                last.count++;
                last.len = len;
                continue;
            }
        }
        ranges.push_back({r, 1, lengths[r]});
    }
    return ranges;
}

}  // namespace oskel_rerank
