// A tokenizer over a fixed list of byte strings, for driving the sampler without a
// tokenizer document. It behaves like a byte-level BPE vocabulary: Decode turns bytes
// that are not whole UTF-8 characters into U+FFFD, and IdToToken shows every byte as
// one printable character of the byte-level alphabet.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tokenizers-cpp.h"

namespace sampling_fixtures {

class SyntheticTokenizer : public tokenizers::Tokenizer {
   public:
    // bytes[id] is the token's raw text; ids listed in silent decode to "" (like
    // special tokens skipped by a decoder).
    explicit SyntheticTokenizer(std::vector<std::string> bytes, std::vector<int32_t> silent = {})
        : bytes_(std::move(bytes)), silent_(std::move(silent)) {}

    std::vector<int32_t> Encode(const std::string&) override { throw std::logic_error("not used"); }
    std::vector<std::vector<int32_t>> EncodeBatch(const std::vector<std::string>&) override {
        throw std::logic_error("not used");
    }

    std::string Decode(const std::vector<int32_t>& ids) override {
        std::string raw;
        for (int32_t id : ids) {
            if (id < 0 || static_cast<size_t>(id) >= bytes_.size()) throw std::out_of_range("unknown id");
            bool quiet = false;
            for (int32_t s : silent_) quiet = quiet || s == id;
            if (!quiet) raw += bytes_[static_cast<size_t>(id)];
        }
        return replace_invalid_utf8(raw);
    }

    size_t GetVocabSize() override { return bytes_.size(); }

    std::string IdToToken(int32_t id) override {
        if (id < 0 || static_cast<size_t>(id) >= bytes_.size()) return "";
        std::string shown;
        for (unsigned char b : bytes_[static_cast<size_t>(id)]) append_utf8(shown, byte_level_char(b));
        return shown;
    }

    int32_t TokenToId(const std::string& token) override {
        for (size_t i = 0; i < bytes_.size(); ++i)
            if (IdToToken(static_cast<int32_t>(i)) == token) return static_cast<int32_t>(i);
        return -1;
    }

    const std::string& bytes(int32_t id) const { return bytes_.at(static_cast<size_t>(id)); }

    // The byte-level alphabet: printable Latin-1 bytes stand for themselves, the other
    // 68 bytes take U+0100 onwards in byte order.
    static uint32_t byte_level_char(unsigned char b) {
        const auto printable = [](int x) { return (x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174; };
        if (printable(b)) return b;
        uint32_t n = 0;
        for (int x = 0; x < b; ++x)
            if (!printable(x)) ++n;
        return 256 + n;
    }

    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Each byte that does not start a well-formed character becomes U+FFFD.
    static std::string replace_invalid_utf8(const std::string& s) {
        std::string out;
        size_t i = 0;
        while (i < s.size()) {
            const auto b = static_cast<unsigned char>(s[i]);
            size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
                                                                   : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
            bool ok = len > 0 && i + len <= s.size();
            uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
            for (size_t k = 1; ok && k < len; ++k) {
                const auto c = static_cast<unsigned char>(s[i + k]);
                ok = (c & 0xC0) == 0x80;
                cp = (cp << 6) | (c & 0x3F);
            }
            if (ok && len == 3) ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
            if (ok && len == 4) ok = cp >= 0x10000 && cp <= 0x10FFFF;
            if (ok) {
                out.append(s, i, len);
                i += len;
            } else {
                out += "\xEF\xBF\xBD";
                i += 1;
            }
        }
        return out;
    }

   private:
    std::vector<std::string> bytes_;
    std::vector<int32_t> silent_;
};

}  // namespace sampling_fixtures
