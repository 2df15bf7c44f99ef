// Cuts the data section into whitespace-separated tokens, reading the input
// in 64 KiB blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

namespace tabulo {

inline constexpr std::size_t data_block_size = 65536;

namespace byte_class {

// Space, tab, LF and CR separate tokens; ';' ends the data section. Every
// other byte, NUL and 0x80.. included, belongs to a token.
constexpr std::uint64_t separator_mask = (std::uint64_t{1} << ' ') | (std::uint64_t{1} << '\t') |
                                         (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '\r');
constexpr std::uint64_t token_end_mask = separator_mask | (std::uint64_t{1} << ';');

constexpr bool is_separator(unsigned char c) noexcept {
    return c <= ' ' && ((separator_mask >> c) & 1U) != 0;
}
constexpr bool ends_token(unsigned char c) noexcept {
    return c <= ';' && ((token_end_mask >> c) & 1U) != 0;
}

}  // namespace byte_class

// Reads `input` from its current position to the first ';', to its end, or
// until on_token answers true (every cell done), whichever comes first, and
// calls emitter.on_token(std::string_view) once per token in input order.
// The view is valid only during that call: it points into the block, or into
// the pending copy for a token that crosses a block boundary. Exceptions
// from the stream or the emitter pass through.
template <class Emitter>
void scan_data_section(std::streambuf& input, Emitter& emitter) {
    using byte_class::ends_token;
    using byte_class::is_separator;

    const std::unique_ptr<char[]> block(new char[data_block_size]());
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.get());
    std::string pending;
    for (;;) {
        const std::streamsize delivered =
            input.sgetn(block.get(), static_cast<std::streamsize>(data_block_size));
        if (delivered <= 0) {
            if (!pending.empty()) {
                emitter.on_token(std::string_view(pending));
            }
            return;
        }
        const auto n = static_cast<std::size_t>(delivered);
        // Invariant: bytes before i are consumed; `pending` is non-empty only
        // while i == 0, holding a token that ran up to the previous block's end.
        std::size_t i = 0;
        while (i < n) {
            std::size_t j = i;
            bool done = false;
            if (pending.empty()) {
                const unsigned char c = bytes[i];
                if (c == ';') {
                    return;
                }
                if (is_separator(c)) {
                    ++i;
                    continue;
                }
                j = i + 1;
                while (j < n && !ends_token(bytes[j])) {
                    ++j;
                }
                if (j == n) {
                    pending.assign(block.get() + i, n - i);
                    break;
                }
                done = emitter.on_token(std::string_view(block.get() + i, j - i));
            } else {
                while (j < n && !ends_token(bytes[j])) {
                    ++j;
                }
                pending.append(block.get() + i, j - i);
                if (j == n) {
                    break;
                }
                done = emitter.on_token(std::string_view(pending));
                pending.clear();
            }
            // The terminator is acted on before the answer.
            if (bytes[j] == ';' || done) {
                return;
            }
            i = j + 1;
        }
    }
}

}  // namespace tabulo
