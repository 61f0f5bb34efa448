#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "rerank-fixture.h"

namespace kavri_fixture {

const std::vector<std::string>& rerank_fixture_vocab() {
    static const std::vector<std::string> vocab = {
        "[PAD]", "[UNK]",  "[CLS]", "[SEP]", "[MASK]", "the",  "a",    "is",   "on",    "in",    "and",
        "of",    "to",     "what",  "where", "who",    "how",  "cat",  "dog",  "bird",  "fish",  "fox",
        "mat",   "tree",   "house", "water", "sun",    "moon", "red",  "blue", "green", "brown", "quick",
        "lazy",  "sat",    "run",   "jump",  "sing",   "swim", "play", "over", "under", "night", "day",
        "river", "garden", "##s",   "##ing", "##ed",   "##er", ".",    ",",    "?",     "!",
    };
    return vocab;
}

int32_t rerank_fixture_token(const std::string& token) {
    const auto& vocab = rerank_fixture_vocab();
    for (size_t i = 0; i < vocab.size(); i++) {
        if (vocab[i] == token) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

std::string make_rerank_tokenizer_json() {
    using nlohmann::json;
    const auto& vocab = rerank_fixture_vocab();
    json vocab_map = json::object();
    for (size_t i = 0; i < vocab.size(); i++) {
        vocab_map[vocab[i]] = i;
    }
    json added = json::array();
    for (int32_t id = 0; id < 5; id++) {
        added.push_back({{"id", id},
                         {"content", vocab[static_cast<size_t>(id)]},
                         {"single_word", false},
                         {"lstrip", false},
                         {"rstrip", false},
                         {"normalized", false},
                         {"special", true}});
    }
    auto special = [](const char* token, int type_id) {
        return json{{"SpecialToken", {{"id", token}, {"type_id", type_id}}}};
    };
    auto sequence = [](const char* which, int type_id) {
        return json{{"Sequence", {{"id", which}, {"type_id", type_id}}}};
    };
    json special_tokens = {
        {"[CLS]", {{"id", "[CLS]"}, {"ids", {rerank_fixture_token("[CLS]")}}, {"tokens", {"[CLS]"}}}},
        {"[SEP]", {{"id", "[SEP]"}, {"ids", {rerank_fixture_token("[SEP]")}}, {"tokens", {"[SEP]"}}}},
    };
    json doc = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens", added},
        {"normalizer",
         {{"type", "BertNormalizer"},
          {"clean_text", true},
          {"handle_chinese_chars", true},
          {"strip_accents", nullptr},
          {"lowercase", true}}},
        {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
        {"post_processor",
         {{"type", "TemplateProcessing"},
          {"single", {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0)}},
          {"pair", {special("[CLS]", 0), sequence("A", 0), special("[SEP]", 0), sequence("B", 1), special("[SEP]", 1)}},
          {"special_tokens", special_tokens}}},
        {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
        {"model",
         {{"type", "WordPiece"},
          {"unk_token", "[UNK]"},
          {"continuing_subword_prefix", "##"},
          {"max_input_chars_per_word", 100},
          {"vocab", vocab_map}}},
    };
    return doc.dump(2);
}

void write_rerank_tokenizer(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << make_rerank_tokenizer_json();
    if (!out) {
        throw std::runtime_error("cannot write tokenizer document " + path);
    }
}

}  // namespace kavri_fixture
