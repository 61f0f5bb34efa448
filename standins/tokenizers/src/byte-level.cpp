#include "byte-level.h"

#include "utf8.h"

namespace tokenizers::detail {

const ByteAlphabet& ByteAlphabet::get() {
    static const ByteAlphabet alphabet;
    return alphabet;
}

ByteAlphabet::ByteAlphabet() {
    bytes_.fill(-1);
    // Printable Latin-1 bytes stand for themselves; the rest (controls, space,
    // and a few others) take the code points from 256 on, in byte order.
    const auto printable = [](int b) {
        return (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
        char32_t cp = printable(b) ? static_cast<char32_t>(b) : next++;
        append_utf8(chars_[b], cp);
        bytes_[cp] = static_cast<int16_t>(b);
    }
}

void ByteAlphabet::encode(std::string_view text, std::string& out) const {
    out.reserve(out.size() + text.size() * 2);
    for (unsigned char b : text) {
        out += chars_[b];
    }
}

bool ByteAlphabet::decode(std::string_view token, std::string& out) const {
    const size_t mark = out.size();
    size_t i = 0;
    while (i < token.size()) {
        const unsigned char c = static_cast<unsigned char>(token[i]);
        // Alphabet characters are at most two bytes long.
        if (c >= 0xE0 || (c >= 0x80 && c < 0xC0)) {
            out.resize(mark);
            return false;
        }
        int b = byte_of(next_code_point(token, i));
        if (b < 0) {
            out.resize(mark);
            return false;
        }
        out.push_back(static_cast<char>(b));
    }
    return true;
}

}  // namespace tokenizers::detail
