// A data value's text as a float64, for the numeric outputs.
#pragma once

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace tabulo {

// Most values are a few digits with at most one decimal point. Below 2^53
// with at most 22 decimals, the digits and the power of ten are exact
// doubles, so one division gives the correctly rounded value, as from_chars
// would.
inline bool parse_plain_decimal(std::string_view text, double& number) noexcept {
    static constexpr double powers_of_ten[] = {
        1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    i += negative ? 1 : 0;
    std::uint64_t mantissa = 0;
    std::size_t digit_count = 0;
    std::size_t decimals = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
            ++digit_count;
            decimals += point ? 1 : 0;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    if (digit_count == 0 || digit_count > 15 || decimals > 22) {
        return false;
    }
    const double value = static_cast<double>(mantissa) / powers_of_ten[decimals];
    number = negative ? -value : value;
    return true;
}

// The rest: exponents, long mantissas, a leading '+', and in the raw reading
// a quoted number. Answers false for a text that is not a number.
[[gnu::noinline]] inline bool parse_other_number(std::string_view text, bool raw,
                                                 double& number) {
    std::string_view digits = text;
    if (raw && digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') {
        digits = digits.substr(1, digits.size() - 2);
    }
    // from_chars takes no '+'; "inf" and "nan" are not numbers of a cube.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    const std::size_t lead = !digits.empty() && digits.front() == '-' ? 1 : 0;
    if (digits.size() > lead &&
        (std::isdigit(static_cast<unsigned char>(digits[lead])) != 0 || digits[lead] == '.')) {
        const char* end = digits.data() + digits.size();
        const auto [stop, error] = std::from_chars(digits.data(), end, number);
        if (stop == end && error == std::errc()) {
            return true;
        }
        if (stop == end && error == std::errc::result_out_of_range) {
            // from_chars leaves it unset; strtod gives the infinity or zero
            number = std::strtod(std::string(digits).c_str(), nullptr);
            return true;
        }
    }
    return false;
}

inline bool parse_number(std::string_view text, bool raw, double& number) {
    return parse_plain_decimal(text, number) || parse_other_number(text, raw, number);
}

}  // namespace tabulo
