/*
 * Builds a byte-level BPE tokenizer document as JSON text. Special tokens are checked and placed
 * at their ids, the 256 byte tokens and then learnt merges take the remaining free ids in order,
 * and filler tokens pad the vocabulary to its exact size. Merges are learnt greedily from the
 * fixed sample: sample_words cuts it into lists of byte tokens, best_pair picks the most frequent
 * adjacent pair not yet in the vocabulary, and each chosen pair is merged in every word before the
 * next search. Ordered JSON and fixed tie-breaking make the same arguments give the same text
 * every time.
 */
#include "tiny-tokenizer.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <vector>

namespace kavri_testing {

namespace {

// Mixed text so that merges cover common English pieces, spaces, digits and a few
// multi-byte characters.
const char* const kSampleText =
    "The quick brown fox jumps over the lazy dog. The dog sleeps; the fox runs away.\n"
    "What is in this image? The image shows a cat sitting on a red chair near the window.\n"
    "There are three people in the picture, and they are talking to each other.\n"
    "I'm sure it's the right answer, isn't it? We'll see what they've done.\n"
    "Numbers: 0 1 2 3 4 5 6 7 8 9 10 100 2024 3.14 and 42.\n"
    "Describe the scene in detail. The scene is a street with cars, trees and houses.\n"
    "Café, naïve, über, 日本語, Привет, Γειά, 你好世界.\n"
    "    indented code();\n\treturn value;\n\n"
    "the the the and and of of to to in in is is it it that that with with for for\n";

// Split pattern stored as given in the pre_tokenizer; the merges below are learnt on plain space
// and newline cuts, not on this pattern.
const char* const kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Each byte as the printable character that stands for it in byte-level vocabularies.
std::vector<std::string> byte_chars() {
    std::vector<std::string> chars(256);
    // Bytes with no printable form get code points from 256 upward in byte order; 188 bytes are
    // printable, so the other 68 take 256 to 323.
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const int cp = printable ? b : next++;
        std::string s;
        // Every code point here is below 0x800, so two UTF-8 bytes suffice: 0x100 becomes lead
        // byte 0xC4 and continuation byte 0x80.
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        chars[static_cast<size_t>(b)] = s;
    }
    return chars;
}

// Words of the sample: runs cut before each space or newline, as symbol lists.
std::vector<std::vector<std::string>> sample_words(const std::vector<std::string>& chars) {
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> current;
    for (const char* p = kSampleText; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // A space or newline closes the current word and becomes the first symbol of the next one,
        // so "fox jumps" gives "fox" and " jumps", each as byte-token lists.
        if ((c == ' ' || c == '\n') && !current.empty()) {
            words.push_back(current);
            current.clear();
        }
        current.push_back(chars[c]);
    }
    if (!current.empty()) {
        words.push_back(current);
    }
    return words;
}

// Most frequent adjacent pair, ties to the smaller pair, so the result is fixed.
bool best_pair(const std::vector<std::vector<std::string>>& words, const std::set<std::string>& known,
               std::pair<std::string, std::string>* best) {
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& w : words) {
        for (size_t i = 0; i + 1 < w.size(); ++i) {
            // Pairs whose concatenation is already a token are not counted, so a merge never adds
            // a token the vocabulary already has.
            if (!known.count(w[i] + w[i + 1])) {
                ++counts[{w[i], w[i + 1]}];
            }
        }
    }
    // The map visits pairs in ascending order and only a strictly higher count replaces the best,
    // so on a tie the smallest pair wins.
    int top = 0;
    for (const auto& [pair, n] : counts) {
        if (n > top) {
            top = n;
            *best = pair;
        }
    }
    // False when no unknown pair is left, which ends the merge loop.
    return top > 0;
}

}  // namespace

std::string make_tiny_tokenizer_json(int32_t vocab_size, const std::map<std::string, int32_t>& special_tokens) {
    std::set<int32_t> taken;
    for (const auto& [text, id] : special_tokens) {
        // Each special token needs non-empty text and a distinct id in 0 to vocab_size - 1; taken
        // keeps these ids so byte and merge tokens skip them.
        if (text.empty() || id < 0 || id >= vocab_size || !taken.insert(id).second) {
            throw std::invalid_argument("tiny tokenizer: special token \"" + text + "\" has a bad or repeated id " +
                                        std::to_string(id));
        }
    }
    // Two special tokens, for example, need a vocab_size of at least 258.
    if (vocab_size < 256 + static_cast<int32_t>(special_tokens.size())) {
        throw std::invalid_argument("tiny tokenizer: the vocabulary has no room for the 256 byte tokens");
    }

    nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
    std::set<std::string> known;
    int32_t next_id = 0;
    // Hands out the lowest id not held by a special token and moves past it; with specials at 0
    // and 1, the first byte token gets 2.
    const auto take_id = [&]() {
        while (taken.count(next_id)) {
            ++next_id;
        }
        return next_id++;
    };
    const auto add = [&](const std::string& token) {
        vocab[token] = take_id();
        known.insert(token);
    };
    for (const auto& [text, id] : special_tokens) {
        vocab[text] = id;
        known.insert(text);
    }
    const std::vector<std::string> chars = byte_chars();
    for (const auto& c : chars) {
        add(c);
    }

    // Each merge adds one token, so at most this many merges are learnt: 300 - 256 - 2 = 42 for a
    // vocabulary of 300 with two specials.
    const size_t room = static_cast<size_t>(vocab_size) - 256 - special_tokens.size();
    auto words = sample_words(chars);
    nlohmann::ordered_json merges = nlohmann::ordered_json::array();
    std::pair<std::string, std::string> pair;
    while (merges.size() < room && best_pair(words, known, &pair)) {
        const std::string merged = pair.first + pair.second;
        merges.push_back({pair.first, pair.second});
        add(merged);
        for (auto& w : words) {
            std::vector<std::string> next;
            // Replaces non-overlapping occurrences from left to right: with the pair (a, a), the
            // word a a a becomes aa a.
            for (size_t i = 0; i < w.size(); ++i) {
                if (i + 1 < w.size() && w[i] == pair.first && w[i + 1] == pair.second) {
                    next.push_back(merged);
                    ++i;
                } else {
                    next.push_back(w[i]);
                }
            }
            w.swap(next);
        }
    }
    // Fillers raise the count to exactly vocab_size when the sample runs out of pairs; n only
    // numbers the filler names and is not an id.
    for (int n = 0; static_cast<int32_t>(known.size()) < vocab_size; ++n) {
        add("<|filler_" + std::to_string(n) + "|>");
    }

    nlohmann::ordered_json added = nlohmann::ordered_json::array();
    std::vector<std::pair<int32_t, std::string>> by_id;
    for (const auto& [text, id] : special_tokens) {
        by_id.emplace_back(id, text);
    }
    // Sorting by id lists added_tokens in id order, not in the map's order of their texts.
    std::sort(by_id.begin(), by_id.end());
    for (const auto& [id, text] : by_id) {
        added.push_back({{"id", id}, {"content", text}, {"single_word", false}, {"lstrip", false},
                         {"rstrip", false}, {"normalized", false}, {"special", true}});
    }

    nlohmann::ordered_json doc;
    doc["version"] = "1.0";
    doc["truncation"] = nullptr;
    doc["padding"] = nullptr;
    doc["added_tokens"] = added;
    doc["normalizer"] = {{"type", "NFC"}};
    doc["pre_tokenizer"] = {
        {"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", kPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}};
    doc["post_processor"] = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
    doc["decoder"] = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}};
    doc["model"] = {{"type", "BPE"},
                    {"dropout", nullptr},
                    {"unk_token", nullptr},
                    {"continuing_subword_prefix", ""},
                    {"end_of_word_suffix", ""},
                    {"fuse_unk", false},
                    {"byte_fallback", false},
                    {"ignore_merges", false},
                    {"vocab", vocab},
                    {"merges", merges}};
    // One-space indent; ordered_json keeps keys in insertion order, so the text is the same on
    // every run.
    return doc.dump(1);
}

void write_tiny_tokenizer(const std::string& path, int32_t vocab_size,
                          const std::map<std::string, int32_t>& special_tokens) {
    const std::string text = make_tiny_tokenizer_json(vocab_size, special_tokens);
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Closing before the check lets a failed flush show in the stream state, as a failed open
    // does.
    out.close();
    if (!out) {
        throw std::runtime_error("tiny tokenizer: cannot write " + path);
    }
}

}  // namespace kavri_testing
