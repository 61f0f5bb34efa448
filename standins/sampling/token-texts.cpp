/*
 * Finds the raw bytes of each token id, first through Decode. If the decoded text holds U+FFFD, it
 * maps the vocabulary string back through the byte-level alphabet instead. load runs once per id;
 * get in the header caches the result and its state.
 */
#include "token-texts.h"

#include <array>
#include <stdexcept>

#include "tokenizers-cpp.h"
#include "utf8-decoder.h"

namespace kavri_sampling {

namespace {

// Byte b is shown as itself when printable (33..126, 161..172, 174..255) and as
// U+0100 + n otherwise, n counting the other bytes in order.
std::array<int16_t, 324> byte_level_inverse() {
    // There are 188 printable bytes and 68 others, so the table has 256 + 68 = 324 entries. Code
    // points 0..32, 127..160 and 173 stay -1 and are rejected.
    std::array<int16_t, 324> inverse;
    inverse.fill(-1);
    int n = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        // Printable bytes map to themselves. The n-th non-printable byte sits at 256 + n.
        inverse[printable ? b : 256 + n++] = static_cast<int16_t>(b);
    }
    return inverse;
}

bool has_replacement_char(const std::string& s) { return s.find("\xEF\xBF\xBD") != std::string::npos; }

}  // namespace

bool TokenTexts::unmap_byte_level(const std::string& token, std::string& bytes) {
    static const std::array<int16_t, 324> inverse = byte_level_inverse();
    bytes.clear();
    Utf8Decoder decoder;
    for (char c : token) {
        uint32_t cp = 0;
        const auto step = decoder.push(static_cast<uint8_t>(c), cp);
        if (step == Utf8Decoder::Step::Invalid) return false;
        if (step == Utf8Decoder::Step::Partial) continue;
        // A character outside the alphabet makes the whole token unusable.
        if (cp >= inverse.size() || inverse[cp] < 0) return false;
        bytes.push_back(static_cast<char>(inverse[cp]));
    }
    // A trailing, incomplete UTF-8 sequence also fails.
    return !decoder.pending();
}

void TokenTexts::load(size_t id) {
    // The id is marked unusable first, so every early return leaves it unusable and it is never
    // loaded again.
    state_[id] = kUnusable;
    std::string text;
    try {
        text = tokenizer_->Decode({static_cast<int32_t>(id)});
        if (has_replacement_char(text)) {
            std::string raw;
            if (!unmap_byte_level(tokenizer_->IdToToken(static_cast<int32_t>(id)), raw)) return;
            text = std::move(raw);
        }
    } catch (const std::out_of_range&) {
        return;  // an id beyond the tokenizer's vocabulary (padded logits)
    }
    // A token that decodes to no bytes is unusable.
    if (text.empty()) return;
    bytes_[id] = std::move(text);
    state_[id] = kUsable;
}

}  // namespace kavri_sampling
