#include "bpe.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "json-fields.h"
#include "utf8.h"

namespace tokenizers::detail {

namespace {

constexpr size_t kCacheCapacity = 50000;
// Longer words are rare and would only crowd the cache.
constexpr size_t kMaxCachedWord = 256;
constexpr char32_t kSmallCharLimit = 0x800;

}  // namespace

bool WordCache::lookup(const std::string& word, std::vector<int32_t>& out) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(word);
    if (it == map_.end()) {
        return false;
    }
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
}

void WordCache::store(const std::string& word, const std::vector<int32_t>& ids) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || map_.size() >= capacity_) {
        return;
    }
    map_.emplace(word, ids);
}

Bpe::Bpe(const nlohmann::json& spec) {
    const std::string what = "BPE model";
    if (auto d = spec.find("dropout"); d != spec.end() && !d->is_null() &&
                                      !(d->is_number() && d->get<double>() == 0.0)) {
        throw std::runtime_error("unsupported BPE setting: dropout");
    }
    if (bool_field(spec, "byte_fallback", false, what)) {
        throw std::runtime_error("unsupported BPE setting: byte_fallback");
    }
    if (!string_field(spec, "continuing_subword_prefix", "", what).empty()) {
        throw std::runtime_error("unsupported BPE setting: continuing_subword_prefix");
    }
    if (!string_field(spec, "end_of_word_suffix", "", what).empty()) {
        throw std::runtime_error("unsupported BPE setting: end_of_word_suffix");
    }
    fuse_unk_ = bool_field(spec, "fuse_unk", false, what);
    ignore_merges_ = bool_field(spec, "ignore_merges", false, what);

    load_vocab(spec, what);
    small_char_ids_.assign(kSmallCharLimit, -1);
    for (const auto& [token, id] : vocab_) {
        size_t i = 0;
        if (!token.empty() && utf8_sequence_length(token, 0) == token.size()) {
            char32_t cp = next_code_point(token, i);
            if (cp < kSmallCharLimit) {
                small_char_ids_[cp] = id;
            }
        }
    }

    if (auto unk = spec.find("unk_token"); unk != spec.end() && !unk->is_null()) {
        if (!unk->is_string()) {
            throw std::runtime_error("BPE unk_token is not a string");
        }
        unk_id_ = required_id(unk->get<std::string>(), "BPE unk_token");
    }

    const auto token_id = [&](const std::string& token) {
        auto it = vocab_.find(token);
        if (it == vocab_.end()) {
            throw std::runtime_error("BPE merge uses \"" + token + "\", which is not in the vocabulary");
        }
        return it->second;
    };
    const auto& merges = array_field(spec, "merges", "BPE model");
    merges_.reserve(merges.size());
    std::string a, b;
    for (size_t rank = 0; rank < merges.size(); ++rank) {
        const auto& m = merges[rank];
        if (m.is_string()) {
            const std::string& line = m.get_ref<const std::string&>();
            const size_t space = line.find(' ');
            if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
                throw std::runtime_error("BPE merge \"" + line + "\" is not two tokens");
            }
            a.assign(line, 0, space);
            b.assign(line, space + 1, std::string::npos);
        } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
            a = m[0].get<std::string>();
            b = m[1].get<std::string>();
        } else {
            throw std::runtime_error("BPE merge " + std::to_string(rank) + " is neither \"a b\" nor [a, b]");
        }
        const int32_t ia = token_id(a);
        const int32_t ib = token_id(b);
        const int32_t merged = token_id(a + b);
        // A repeated pair keeps its later rank.
        merges_[pair_key(ia, ib)] = Merge{static_cast<int32_t>(rank), merged};
    }
    cache_ = std::make_unique<WordCache>(kCacheCapacity);
}

const Bpe::Merge* Bpe::find_merge(int32_t a, int32_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
}

int32_t Bpe::char_id(const std::string& word, size_t begin, size_t end, char32_t cp) const {
    if (cp < kSmallCharLimit) {
        return small_char_ids_[cp];
    }
    auto it = vocab_.find(word.substr(begin, end - begin));
    return it == vocab_.end() ? -1 : it->second;
}

void Bpe::tokenize(const std::string& word, std::vector<int32_t>& out) const {
    if (word.empty()) {
        return;
    }
    if (ignore_merges_) {
        if (auto it = vocab_.find(word); it != vocab_.end()) {
            out.push_back(it->second);
            return;
        }
    }
    const bool cacheable = word.size() <= kMaxCachedWord;
    if (cacheable && cache_->lookup(word, out)) {
        return;
    }
    const size_t mark = out.size();
    merge_word(word, out);
    if (cacheable) {
        cache_->store(word, std::vector<int32_t>(out.begin() + static_cast<std::ptrdiff_t>(mark), out.end()));
    }
}

void Bpe::merge_word(const std::string& word, std::vector<int32_t>& out) const {
    struct Symbol {
        int32_t id;
        int32_t prev;
        int32_t next;
        bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    const auto add = [&](int32_t id) {
        const int32_t n = static_cast<int32_t>(symbols.size());
        if (n > 0) {
            symbols.back().next = n;
        }
        symbols.push_back({id, n - 1, -1, true});
    };

    // Characters outside the vocabulary become the unknown token (runs fused when
    // asked) or vanish when there is none.
    bool pending_unk = false;
    size_t i = 0;
    while (i < word.size()) {
        const size_t begin = i;
        const char32_t cp = next_code_point(word, i);
        const int32_t id = char_id(word, begin, i, cp);
        if (id >= 0) {
            if (pending_unk) {
                add(*unk_id_);
                pending_unk = false;
            }
            add(id);
        } else if (unk_id_) {
            if (pending_unk && !fuse_unk_) {
                add(*unk_id_);
            }
            pending_unk = true;
        }
    }
    if (pending_unk) {
        add(*unk_id_);
    }

    // Lowest rank first, then leftmost; entries made stale by earlier merges are
    // recognised and dropped when they surface.
    struct Candidate {
        int32_t rank;
        int32_t pos;
        int32_t new_id;
    };
    const auto later = [](const Candidate& x, const Candidate& y) {
        return x.rank != y.rank ? x.rank > y.rank : x.pos > y.pos;
    };
    std::vector<Candidate> queue;
    queue.reserve(symbols.size());
    for (size_t k = 0; k + 1 < symbols.size(); ++k) {
        if (const Merge* m = find_merge(symbols[k].id, symbols[k + 1].id)) {
            queue.push_back({m->rank, static_cast<int32_t>(k), m->new_id});
        }
    }
    std::make_heap(queue.begin(), queue.end(), later);
    const auto push = [&](const Candidate& c) {
        queue.push_back(c);
        std::push_heap(queue.begin(), queue.end(), later);
    };
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), later);
        const Candidate top = queue.back();
        queue.pop_back();
        Symbol& left = symbols[static_cast<size_t>(top.pos)];
        if (!left.alive || left.next < 0) {
            continue;
        }
        Symbol& right = symbols[static_cast<size_t>(left.next)];
        const Merge* current = find_merge(left.id, right.id);
        if (!current || current->new_id != top.new_id) {
            continue;
        }
        left.id = top.new_id;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[static_cast<size_t>(right.next)].prev = top.pos;
        }
        if (left.prev >= 0) {
            const Symbol& before = symbols[static_cast<size_t>(left.prev)];
            if (const Merge* m = find_merge(before.id, left.id)) {
                push({m->rank, left.prev, m->new_id});
            }
        }
        if (left.next >= 0) {
            const Symbol& after = symbols[static_cast<size_t>(left.next)];
            if (const Merge* m = find_merge(left.id, after.id)) {
                push({m->rank, top.pos, m->new_id});
            }
        }
    }
    for (const Symbol& s : symbols) {
        if (s.alive) {
            out.push_back(s.id);
        }
    }
}

}  // namespace tokenizers::detail
