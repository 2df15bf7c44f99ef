// What a number is among data values, for every reader, writer and check:
// an optional sign, digits with at most one decimal point (digits on at least
// one side of it), an optional exponent of digits with an optional sign.
// "5.", ".5", "-0", "007", "+5", "1E-3" are numbers; "+-5", "1,000", "1e",
// "e5", "nan", "inf", "0x10" are not. A number float64 cannot hold (1e400,
// or 1e-400, which would read as 0) is out of range, not a value.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>

namespace tabulo {

enum class number_form : std::uint8_t {
    number,      // a value
    other,       // text that is no number
    overflow,    // beyond the largest float64
    underflow,   // not zero, but below the smallest float64
    // Read as a decimal of a given scale:
    beyond_scale,     // more decimals than the scale, not all zeros
    too_many_digits,  // more than 38 digits at the scale: past decimal128
};

__extension__ using int128 = __int128;

// The digits decimal128 holds.
inline constexpr int decimal128_digits = 38;

// The bytes of a text of 1 to 8 bytes as a word, the first the lowest and
// zeros past its end, reading no byte past it (two loads may overlap: the
// bytes they share are the same).
inline std::uint64_t short_text_word(const char* text, std::size_t size) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const auto load = [bytes](std::size_t at, std::size_t count) {
        std::uint64_t part = 0;
        std::memcpy(&part, bytes + at, count);
        return part;
    };
    if (size >= 4) {
        return load(0, 4) | (load(size - 4, 4) << (8 * (size - 4)));
    }
    std::uint64_t word = bytes[0];
    word |= size > 1 ? static_cast<std::uint64_t>(bytes[1]) << 8 : 0;
    word |= size > 2 ? static_cast<std::uint64_t>(bytes[2]) << 16 : 0;
    return word;
}

// Up to 8 digits with at most one point, read 8 bytes at once. False when
// the text holds anything else: the digit loop decides then.
inline bool parse_short_decimal(const char* text, std::size_t size, std::uint64_t& mantissa,
                                std::size_t& decimals) noexcept {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return false;
#endif
    constexpr std::uint64_t ones = 0x0101010101010101;
    std::uint64_t word = short_text_word(text, size);
    std::size_t digits = size;
    decimals = 0;
    // The first point's byte: the lowest zero byte of word ^ '.'...
    const std::uint64_t x = word ^ (ones * '.');
    const std::uint64_t points = (x - ones) & ~x & (ones * 0x80);
    if (points != 0) {
        const auto at = static_cast<std::size_t>(__builtin_ctzll(points)) / 8;
        const std::uint64_t before = (std::uint64_t{1} << (8 * at)) - 1;
        word = (word & before) | ((word >> 8) & ~before);
        digits = size - 1;
        decimals = digits - at;
    }
    if (digits == 0) {
        return false;
    }
    // The digits to the top, leading zeros below them: the first digit is
    // the most significant, in the lowest byte.
    const auto empty = static_cast<unsigned>(8 * (8 - digits));
    if (empty != 0) {
        word = (word << empty) | ((ones * '0') & ((std::uint64_t{1} << empty) - 1));
    }
    constexpr std::uint64_t high_nibbles = ones * 0xF0;
    if (((word & high_nibbles) | (((word + ones * 6) & high_nibbles) >> 4)) != ones * 0x33) {
        return false;
    }
    word -= ones * '0';
    word = word * 10 + (word >> 8);
    constexpr std::uint64_t pairs = 0x000000FF000000FF;
    word = (((word & pairs) * (100 + (1000000ULL << 32))) + (((word >> 16) & pairs) * (1 + (10000ULL << 32)))) >> 32;
    mantissa = static_cast<std::uint32_t>(word);
    return true;
}

// Most values are a few digits with at most one decimal point. Below 2^53
// with at most 22 decimals, the digits and the power of ten are exact
// doubles, so one division gives the correctly rounded value, as from_chars
// would.
inline bool parse_plain_decimal(std::string_view text, double& number) noexcept {
    static constexpr double powers_of_ten[] = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* at = text.data();
    const char* const end = at + text.size();
    const bool negative = at != end && *at == '-';
    at += negative ? 1 : 0;
    std::uint64_t mantissa = 0;
    std::size_t decimals = 0;
    const auto size = static_cast<std::size_t>(end - at);
    if (size != 0 && size <= 8 && parse_short_decimal(at, size, mantissa, decimals)) [[likely]] {
        const double value = static_cast<double>(mantissa) / powers_of_ten[decimals];
        number = negative ? -value : value;
        return true;
    }
    // The digits before the point, then those after it, each in a loop of
    // its own: no test of the point per digit.
    const char* const integer = at;
    for (unsigned digit = 0; at != end && (digit = static_cast<unsigned char>(*at) - 48U) < 10; ++at) {
        mantissa = mantissa * 10 + digit;
    }
    std::size_t digit_count = static_cast<std::size_t>(at - integer);
    if (at != end && *at == '.') {
        const char* const fraction = ++at;
        for (unsigned digit = 0; at != end && (digit = static_cast<unsigned char>(*at) - 48U) < 10; ++at) {
            mantissa = mantissa * 10 + digit;
        }
        decimals = static_cast<std::size_t>(at - fraction);
        digit_count += decimals;
    }
    if (at != end || digit_count == 0 || digit_count > 15 || decimals > 22) {
        return false;
    }
    const double value = static_cast<double>(mantissa) / powers_of_ten[decimals];
    number = negative ? -value : value;
    return true;
}

// The parts of a number's text; `valid` false when the text is no number.
struct number_parts {
    bool valid = false;
    bool negative = false;
    std::string_view integer;   // digits before the point, maybe none
    std::string_view fraction;  // digits after it, maybe none
    bool point = false;
    bool exponent_negative = false;
    std::string_view exponent_sign;  // as written: "", "+" or "-"
    std::string_view exponent;       // digits, none without an exponent
};

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline number_parts split_number(std::string_view text) noexcept {
    number_parts parts;
    std::size_t i = 0;
    const std::size_t n = text.size();
    const auto digits = [&] {
        const std::size_t begin = i;
        while (i < n && is_digit(text[i])) {
            ++i;
        }
        return text.substr(begin, i - begin);
    };
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        parts.negative = text[i] == '-';
        ++i;
    }
    parts.integer = digits();
    if (i < n && text[i] == '.') {
        parts.point = true;
        ++i;
        parts.fraction = digits();
    }
    if (parts.integer.empty() && parts.fraction.empty()) {
        return parts;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            parts.exponent_negative = text[i] == '-';
            parts.exponent_sign = text.substr(i, 1);
            ++i;
        }
        parts.exponent = digits();
        if (parts.exponent.empty()) {
            return parts;
        }
    }
    parts.valid = i == n;
    return parts;
}

// Out of range one way or the other: the power of ten of the first digit
// that is not zero, plus the exponent, tells which.
[[gnu::noinline]] inline number_form out_of_range(const number_parts& parts) noexcept {
    std::int64_t magnitude = 0;
    const std::size_t lead = parts.integer.find_first_not_of('0');
    if (lead != std::string_view::npos) {
        magnitude = static_cast<std::int64_t>(parts.integer.size() - lead);
    } else {
        const std::size_t first = parts.fraction.find_first_not_of('0');
        magnitude = -static_cast<std::int64_t>(first == std::string_view::npos ? 0 : first);
    }
    std::int64_t exponent = 0;
    for (const char c : parts.exponent) {
        exponent = exponent < 100000000 ? exponent * 10 + (c - '0') : exponent;
    }
    magnitude += parts.exponent_negative ? -exponent : exponent;
    return magnitude > 0 ? number_form::overflow : number_form::underflow;
}

// The rest: exponents, long mantissas, a leading '+', and in the raw reading
// a quoted number.
[[gnu::noinline]] inline number_form read_other_number(std::string_view text, bool raw,
                                                       double& number) noexcept {
    if (raw && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    const number_parts parts = split_number(text);
    if (!parts.valid) {
        return number_form::other;
    }
    // from_chars takes no '+'.
    const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, number);
    if (error == std::errc::result_out_of_range) {
        return out_of_range(parts);
    }
    return stop == end && error == std::errc() ? number_form::number : number_form::other;
}

// `text` exactly as a count of units of 10^-scale: its digits moved by its
// exponent and the scale, no digit dropped but zeros ("1.50" at scale 1 is
// 15; "1.55" is beyond_scale).
inline number_form read_scaled_decimal(std::string_view text, bool raw, int scale,
                                       int128& number) noexcept {
    if (raw && text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    const number_parts parts = split_number(text);
    if (!parts.valid) {
        return number_form::other;
    }
    std::int64_t exponent = 0;
    for (const char c : parts.exponent) {
        exponent = exponent < 100000000 ? exponent * 10 + (c - '0') : exponent;
    }
    const std::int64_t digits = static_cast<std::int64_t>(parts.integer.size() + parts.fraction.size());
    // The value is digits * 10^shift; a negative shift drops digits.
    const std::int64_t shift =
        (parts.exponent_negative ? -exponent : exponent) - static_cast<std::int64_t>(parts.fraction.size()) + scale;
    const std::int64_t kept = digits + (shift < 0 ? shift : 0);
    int128 value = 0;
    int significant = 0;
    for (std::int64_t i = 0; i < digits; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const char c = at < parts.integer.size() ? parts.integer[at] : parts.fraction[at - parts.integer.size()];
        if (i >= kept) {
            if (c != '0') {
                return number_form::beyond_scale;
            }
        } else if (significant != 0 || c != '0') {
            if (++significant > decimal128_digits) {
                return number_form::too_many_digits;
            }
            value = value * 10 + (c - '0');
        }
    }
    if (value != 0 && shift > 0) {
        if (significant + shift > decimal128_digits) {
            return number_form::too_many_digits;
        }
        for (std::int64_t i = 0; i < shift; ++i) {
            value *= 10;
        }
    }
    number = parts.negative ? -value : value;
    return number_form::number;
}

// `text` as a float64 when it is a number in range.
inline number_form read_number(std::string_view text, bool raw, double& number) noexcept {
    if (parse_plain_decimal(text, number)) [[likely]] {
        return number_form::number;
    }
    return read_other_number(text, raw, number);
}

inline number_form read_number(std::string_view text, double& number) noexcept {
    return read_number(text, false, number);
}

inline number_form number_form_of(std::string_view text) noexcept {
    double ignored = 0.0;
    return read_number(text, false, ignored);
}

}  // namespace tabulo
