// Byte-at-a-time UTF-8 decoding that keeps a character split across tokens pending.
#pragma once

#include <cstdint>

namespace kavri_sampling {

// Accepts exactly the well-formed sequences: no overlong forms, no surrogates,
// nothing above U+10FFFF.
class Utf8Decoder {
   public:
    enum class Step { Invalid, Partial, Complete };

    Step push(uint8_t byte, uint32_t& code_point) {
        if (need_ == 0) return lead(byte, code_point);
        if (byte < next_lo_ || byte > next_hi_) {
            *this = Utf8Decoder();
            return Step::Invalid;
        }
        bits_ = (bits_ << 6) | (byte & 0x3Fu);
        next_lo_ = 0x80;
        next_hi_ = 0xBF;
        if (--need_ > 0) return Step::Partial;
        code_point = bits_;
        bits_ = 0;
        return Step::Complete;
    }

    bool pending() const { return need_ != 0; }

    // The smallest and largest code point that the pending bytes can still become.
    void completion_range(uint32_t& first, uint32_t& last) const {
        const unsigned rest = 6u * (need_ - 1u);
        first = ((bits_ << 6) | (next_lo_ & 0x3Fu)) << rest;
        last = (((bits_ << 6) | (next_hi_ & 0x3Fu)) << rest) | ((1u << rest) - 1u);
    }

    bool operator==(const Utf8Decoder& o) const {
        return bits_ == o.bits_ && need_ == o.need_ && next_lo_ == o.next_lo_ && next_hi_ == o.next_hi_;
    }

   private:
    Step lead(uint8_t byte, uint32_t& code_point) {
        if (byte < 0x80) {
            code_point = byte;
            return Step::Complete;
        }
        if (byte < 0xC2) return Step::Invalid;
        if (byte < 0xE0) return start(byte & 0x1Fu, 1, 0x80, 0xBF);
        if (byte < 0xF0)
            return start(byte & 0x0Fu, 2, byte == 0xE0 ? 0xA0 : 0x80, byte == 0xED ? 0x9F : 0xBF);
        if (byte < 0xF5)
            return start(byte & 0x07u, 3, byte == 0xF0 ? 0x90 : 0x80, byte == 0xF4 ? 0x8F : 0xBF);
        return Step::Invalid;
    }

    Step start(uint32_t bits, uint8_t need, uint8_t lo, uint8_t hi) {
        bits_ = bits;
        need_ = need;
        next_lo_ = lo;
        next_hi_ = hi;
        return Step::Partial;
    }

    uint32_t bits_ = 0;
    uint8_t need_ = 0;
    uint8_t next_lo_ = 0x80;
    uint8_t next_hi_ = 0xBF;
};

}  // namespace kavri_sampling
