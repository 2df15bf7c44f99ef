// Cuts the data section into tokens, reading the input in 64 KiB blocks.
// Resumable: a handler can pause the scan and a later call goes on from the
// same byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "byte_classes.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

inline constexpr std::size_t data_block_size = 65536;
// Past the block's bytes: the separator that ends a scan, and room for a
// 16-byte load that starts at it.
inline constexpr std::size_t block_padding = 17;

class data_reader {
public:
    // Starts at the current position of `input`, which must outlive the reader.
    data_reader(std::streambuf& input, reading mode)
        : input_(input),
          block_(new char[data_block_size + block_padding]()),
          raw_(mode == reading::raw),
          token_ends_(raw_ ? byte_class::raw_token_ends : byte_class::decoded_separators) {
        for (unsigned c = 0; c < 256; ++c) {
            stops_[c] = is_token_end(static_cast<unsigned char>(c)) || (!raw_ && c == '"');
        }
#if defined(__SSE2__)
        // The raw reading repeats the space where the decoded one adds ',' and '"'.
        const char stop_bytes[7] = {' ', '\t', '\n', '\r', ';', raw_ ? ' ' : ',', raw_ ? ' ' : '"'};
        for (int k = 0; k < 7; ++k) {
            stop_vectors_[k] = _mm_set1_epi8(stop_bytes[k]);
        }
#endif
    }

    // Calls handler(token) per token in input order until the handler answers
    // true (returns true: the scan may go on later) or the section ends
    // (returns false). Raw reading: white space separates and the first ';'
    // ends the section. Decoded: the format's delimiters separate, a quoted
    // value is one token whatever it holds, and the section runs to the end
    // of the input; quotes are removed from the token. The view is valid only
    // during the call. Exceptions from the stream or the handler pass through.
    template <class Handler>
    bool scan(Handler& handler);

    bool at_end() const noexcept { return ended_; }

private:
    bool refill() {
        const std::streamsize got =
            input_.sgetn(block_.get(), static_cast<std::streamsize>(data_block_size));
        position_ = 0;
        length_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        // A separator past the end stops the scan of a token without a
        // bounds test per byte.
        block_[length_] = ' ';
        return length_ > 0;
    }

    bool is_token_end(unsigned char c) const noexcept {
        return byte_class::in_mask(token_ends_, c);
    }

    // Where the token that continues at `i` ends in the block, following
    // quotes in the decoded reading; inside_quotes_ carries over blocks.
    std::size_t token_end(std::size_t i) noexcept {
        const auto* bytes = reinterpret_cast<const unsigned char*>(block_.get());
        for (;;) {
            if (inside_quotes_) {
                const void* close = std::memchr(bytes + i, '"', length_ - i);
                if (close == nullptr) {
                    return length_;
                }
                i = static_cast<std::size_t>(static_cast<const unsigned char*>(close) - bytes) + 1;
                inside_quotes_ = false;
            }
            i = plain_run_end(bytes, i);
            if (i < length_ && !raw_ && bytes[i] == '"') {
                inside_quotes_ = true;
                ++i;
                continue;
            }
            return i;
        }
    }

    // The first byte from `i` on that ends a token's plain run; the
    // separator past the block's end bounds the search.
    std::size_t plain_run_end(const unsigned char* bytes, std::size_t i) const noexcept {
#if defined(__SSE2__)
        // Sixteen bytes at a time: a token is a few bytes, and a byte loop
        // mispredicts its end once per token.
        for (;;) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            __m128i hits = _mm_cmpeq_epi8(chunk, stop_vectors_[0]);
            for (int k = 1; k < 7; ++k) {
                hits = _mm_or_si128(hits, _mm_cmpeq_epi8(chunk, stop_vectors_[k]));
            }
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
            if (mask != 0) {
                return i + static_cast<std::size_t>(__builtin_ctz(mask));
            }
            i += 16;
        }
#else
        while (!stops_[bytes[i]]) {
            ++i;
        }
        return i;
#endif
    }

    std::string_view unquoted(std::string_view token) const noexcept {
        if (!raw_ && token.size() >= 2 && token.front() == '"' && token.back() == '"') {
            return token.substr(1, token.size() - 2);
        }
        return token;
    }

    std::streambuf& input_;
    const std::unique_ptr<char[]> block_;
    const bool raw_;
    const std::uint64_t token_ends_;
    bool stops_[256] = {};  // ends a token's plain run: a token end, or a quote when decoded
#if defined(__SSE2__)
    __m128i stop_vectors_[7];
#endif
    std::size_t position_ = 0;
    std::size_t length_ = 0;
    std::string pending_;  // a token that ran up to the end of the block
    bool has_pending_ = false;
    bool inside_quotes_ = false;
    bool ended_ = false;
};

template <class Handler>
bool data_reader::scan(Handler& handler) {
    if (ended_) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(block_.get());
    for (;;) {
        if (position_ == length_ && !refill()) {
            ended_ = true;
            if (has_pending_) {
                has_pending_ = false;
                handler(unquoted(pending_));
            }
            return false;
        }
        // Invariant: bytes before position_ are consumed; has_pending_ holds
        // only while position_ == 0, for a token that ran up to the previous
        // block's end.
        std::size_t i = position_;
        const std::size_t n = length_;
        if (has_pending_) {
            const std::size_t j = token_end(i);
            pending_.append(block_.get() + i, j - i);
            if (j == n) {
                position_ = n;
                continue;
            }
            has_pending_ = false;
            position_ = j;
            if (raw_ && bytes[j] == ';') {
                ended_ = true;
                handler(std::string_view(pending_));
                return false;
            }
            position_ = j + 1;
            if (handler(unquoted(pending_))) {
                return true;
            }
            continue;
        }
        while (i < n) {
            const unsigned char c = bytes[i];
            if (raw_ && c == ';') {
                ended_ = true;
                position_ = i + 1;
                return false;
            }
            if (is_token_end(c)) {
                ++i;
                continue;
            }
            const std::size_t j = token_end(i);
            if (j == n) {
                pending_.assign(block_.get() + i, n - i);
                has_pending_ = true;
                break;
            }
            const std::string_view token(block_.get() + i, j - i);
            // The terminator is acted on before the answer.
            if (raw_ && bytes[j] == ';') {
                ended_ = true;
                position_ = j + 1;
                handler(token);
                return false;
            }
            position_ = j + 1;
            if (handler(unquoted(token))) {
                return true;
            }
            i = j + 1;
        }
        position_ = n;
    }
}

}  // namespace tabulo
