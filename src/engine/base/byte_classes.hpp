// Byte classes of the data section and of CSV output, in one place. A test
// against one 64-bit mask instead of several comparisons per byte.
#pragma once

#include <cstdint>
#include <string_view>

namespace tabulo::byte_class {

constexpr std::uint64_t bit(char c) noexcept { return std::uint64_t{1} << static_cast<unsigned>(c); }

constexpr bool in_mask(std::uint64_t mask, unsigned char c) noexcept {
    return c < 64 && ((mask >> c) & 1U) != 0;
}

// Raw reading: space, tab, LF and CR separate tokens; ';' ends the data
// section. Every other byte, NUL and 0x80.. included, belongs to a token.
constexpr std::uint64_t raw_separators = bit(' ') | bit('\t') | bit('\n') | bit('\r');
constexpr std::uint64_t raw_token_ends = raw_separators | bit(';');

// Space between the items of a statement: the separators of the raw reading.
constexpr bool is_space(char c) noexcept { return in_mask(raw_separators, static_cast<unsigned char>(c)); }

// Decoded reading: the format's delimiters are synonyms and may be mixed;
// a double quote opens a value that runs to the next one.
constexpr std::uint64_t decoded_separators = raw_separators | bit(',') | bit(';');

// Comma, line feed, carriage return and double quote force a CSV field into
// quotes: a CSV reader ends a row at a bare CR as at LF. The raw reading ends
// lines at CR, so its fields never hold one.
constexpr std::uint64_t csv_quote_triggers = bit('\n') | bit('\r') | bit('"') | bit(',');

constexpr bool needs_quoting(std::string_view field) noexcept {
    for (const char c : field) {
        if (in_mask(csv_quote_triggers, static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

// What one pass over a CSV field finds: bit 1 a byte that forces quoting,
// bit 2 a byte outside ASCII.
inline constexpr unsigned quote_trigger = 1;
inline constexpr unsigned non_ascii = 2;

struct trait_table {
    unsigned char of[256];
};

constexpr trait_table make_trait_table() noexcept {
    trait_table table{};
    for (unsigned b = 0; b < 256; ++b) {
        table.of[b] = static_cast<unsigned char>(
            (in_mask(csv_quote_triggers, static_cast<unsigned char>(b)) ? quote_trigger : 0U) |
            (b >= 0x80 ? non_ascii : 0U));
    }
    return table;
}

inline constexpr trait_table field_trait_table = make_trait_table();

constexpr unsigned field_traits(std::string_view field) noexcept {
    unsigned found = 0;
    for (const char c : field) {
        found |= field_trait_table.of[static_cast<unsigned char>(c)];
    }
    return found;
}

constexpr bool is_ascii(std::string_view text) noexcept {
    // No early exit: the loop stays branch-free over a short token.
    unsigned char any = 0;
    for (const char c : text) {
        any = static_cast<unsigned char>(any | static_cast<unsigned char>(c));
    }
    return any < 0x80;
}

// Control bytes other than the separators (tab, LF, CR): NUL padding, the
// DOS end-of-file mark 0x1A and the like, never part of a value.
constexpr bool is_control(unsigned char c) noexcept {
    return (c < 0x20 && !in_mask(raw_separators, c)) || c == 0x7F;
}

constexpr bool is_all_control(std::string_view text) noexcept {
    for (const char c : text) {
        if (!is_control(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return !text.empty();
}

}  // namespace tabulo::byte_class
