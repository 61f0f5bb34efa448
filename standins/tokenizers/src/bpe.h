// The BPE model: a vocabulary and ranked merges, applied word by word.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model.h"

namespace tokenizers::detail {

// Results of recent words. Readers share it; a writer that would wait skips its
// insert instead, so encoding threads never queue on it.
class WordCache {
   public:
    explicit WordCache(size_t capacity) : capacity_(capacity) {}
    bool lookup(const std::string& word, std::vector<int32_t>& out) const;
    void store(const std::string& word, const std::vector<int32_t>& ids);

   private:
    size_t capacity_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, std::vector<int32_t>> map_;
};

class Bpe : public Model {
   public:
    // Throws std::runtime_error for settings it cannot serve or inconsistent merges.
    explicit Bpe(const nlohmann::json& spec);

    void tokenize(const std::string& word, std::vector<int32_t>& out) const override;

   private:
    struct Merge {
        int32_t rank;
        int32_t new_id;
    };
    static uint64_t pair_key(int32_t a, int32_t b) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
    }
    const Merge* find_merge(int32_t a, int32_t b) const;
    int32_t char_id(const std::string& word, size_t begin, size_t end, char32_t cp) const;
    void merge_word(const std::string& word, std::vector<int32_t>& out) const;

    std::vector<int32_t> small_char_ids_;  // ids of one-character tokens below U+0800
    std::unordered_map<uint64_t, Merge> merges_;
    std::optional<int32_t> unk_id_;
    bool fuse_unk_ = false;
    bool ignore_merges_ = false;
    std::unique_ptr<WordCache> cache_;
};

}  // namespace tokenizers::detail
