// The bytes of a data block as bitmasks, 64 bytes a word and the first byte
// the lowest bit: the tokenizer walks the bits instead of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tabulo {

struct mask_word {
    std::uint64_t stops;       // ends a token's plain run: a token end, or a quote when decoded
    std::uint64_t separators;  // skipped between tokens
    std::uint64_t high;        // outside ASCII
    std::uint64_t line_ends;   // a CR, or an LF that does not follow one
};

// Classifies bytes[0, length) into (length + 63) / 64 words; the bytes up to
// the next multiple of 64 must be readable. Bits past `length` are stops and
// nothing else, so a walk for a stop ends there. Raw reading: white space
// separates, and ';' stops too; decoded: ',' and ';' separate as well, and a
// quote stops. `after_cr`: the byte before the block is a CR.
void classify_block(const unsigned char* bytes, std::size_t length, bool raw, bool after_cr,
                    mask_word* words) noexcept;

}  // namespace tabulo
