// Compiled once per instruction set; the widest the machine runs is chosen
// on the first call.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "data/byte_masks.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "data/byte_masks.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tabulo {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The bits of 8 mask bytes, the first the lowest, on any byte order.
inline std::uint64_t word_of(const std::uint8_t* bits) {
    std::uint64_t word = 0;
    std::memcpy(&word, bits, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

void ClassifyBlock(const unsigned char* bytes, std::size_t length, bool raw, bool after_cr,
                   mask_word* words) {
    const hn::CappedTag<std::uint8_t, 64> d;
    const hn::RebindToSigned<decltype(d)> signed_d;
    const std::size_t lanes = hn::Lanes(d);
    // The raw reading repeats the space where the decoded one adds ',' and ';'.
    const auto space = hn::Set(d, ' ');
    const auto tab = hn::Set(d, '\t');
    const auto lf = hn::Set(d, '\n');
    const auto cr = hn::Set(d, '\r');
    const auto comma = hn::Set(d, raw ? ' ' : ',');
    const auto semicolon = hn::Set(d, raw ? ' ' : ';');
    const auto extra_stop = hn::Set(d, raw ? ';' : '"');
    const auto zero = hn::Zero(signed_d);
    const std::size_t count = (length + 63) / 64;
    std::uint64_t cr_carry = after_cr ? 1 : 0;
    for (std::size_t w = 0; w < count; ++w) {
        const unsigned char* at = bytes + w * 64;
        std::uint64_t stops = 0, separators = 0, high = 0, lfs = 0, crs = 0;
        if (lanes >= 8 && 64 % lanes == 0) {
            alignas(8) std::uint8_t bits[5][8] = {};
            for (std::size_t k = 0; k < 64; k += lanes) {
                const auto v = hn::LoadU(d, at + k);
                const auto is_lf = hn::Eq(v, lf);
                const auto is_cr = hn::Eq(v, cr);
                const auto is_separator =
                    hn::Or(hn::Or(hn::Or(hn::Eq(v, space), hn::Eq(v, tab)), hn::Or(is_lf, is_cr)),
                           hn::Or(hn::Eq(v, comma), hn::Eq(v, semicolon)));
                const auto is_stop = hn::Or(is_separator, hn::Eq(v, extra_stop));
                const auto is_high = hn::RebindMask(d, hn::Lt(hn::BitCast(signed_d, v), zero));
                hn::StoreMaskBits(d, is_stop, bits[0] + k / 8);
                hn::StoreMaskBits(d, is_separator, bits[1] + k / 8);
                hn::StoreMaskBits(d, is_high, bits[2] + k / 8);
                hn::StoreMaskBits(d, is_lf, bits[3] + k / 8);
                hn::StoreMaskBits(d, is_cr, bits[4] + k / 8);
            }
            stops = word_of(bits[0]);
            separators = word_of(bits[1]);
            high = word_of(bits[2]);
            lfs = word_of(bits[3]);
            crs = word_of(bits[4]);
        } else {
            const unsigned char c5 = raw ? ' ' : ',', c6 = raw ? ' ' : ';', extra = raw ? ';' : '"';
            for (unsigned k = 0; k < 64; ++k) {
                const unsigned char c = at[k];
                const std::uint64_t bit = std::uint64_t{1} << k;
                const bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == c5 || c == c6;
                stops |= separator || c == extra ? bit : 0;
                separators |= separator ? bit : 0;
                high |= c >= 0x80 ? bit : 0;
                lfs |= c == '\n' ? bit : 0;
                crs |= c == '\r' ? bit : 0;
            }
        }
        std::uint64_t line_ends = crs | (lfs & ~((crs << 1) | cr_carry));
        cr_carry = crs >> 63;
        if (w + 1 == count && length % 64 != 0) {
            const std::uint64_t inside = (std::uint64_t{1} << (length % 64)) - 1;
            stops |= ~inside;
            separators &= inside;
            high &= inside;
            line_ends &= inside;
        }
        words[w] = mask_word{stops, separators, high, line_ends};
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace tabulo
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tabulo {

HWY_EXPORT(ClassifyBlock);

void classify_block(const unsigned char* bytes, std::size_t length, bool raw, bool after_cr,
                    mask_word* words) noexcept {
    HWY_DYNAMIC_DISPATCH(ClassifyBlock)(bytes, length, raw, after_cr, words);
}

}  // namespace tabulo
#endif
