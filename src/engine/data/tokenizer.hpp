// Cuts the data section into tokens, reading the input in 64 KiB blocks,
// each classified into bitmasks at once (data/byte_masks.hpp). Resumable: a handler can pause the scan and a later call goes on from the
// same byte.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/byte_classes.hpp"
#include "base/line_ends.hpp"
#include "data/byte_masks.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

inline constexpr std::size_t data_block_size = 65536;
// Past the block's bytes: the separator that ends a scan, and the rest of
// its 64-byte word for the classifier's loads.
inline constexpr std::size_t block_padding = 64;
inline constexpr std::size_t block_words = (data_block_size + block_padding) / 64;

class tokenizer {
public:
    // Starts at the current position of `input`, which must outlive the reader.
    tokenizer(std::streambuf& input, reading mode)
        : input_(input),
          block_(new char[data_block_size + block_padding]()),
          raw_(mode == reading::raw),
          token_ends_(raw_ ? byte_class::raw_token_ends : byte_class::decoded_separators),
          masks_(new mask_word[block_words]()) {}

    // Calls handler(token, ascii) per token in input order until the handler answers
    // true (returns true: the scan may go on later) or the section ends
    // (returns false). Raw reading: white space separates and the first ';'
    // ends the section. Decoded: the format's delimiters separate, a quoted
    // value is one token whatever it holds, and the section runs to the end
    // of the input; quotes are removed from the token. `ascii` true: the
    // decoded reading saw only ASCII bytes on the way (false when unsure).
    // The view is valid only during the call. Exceptions from the stream or
    // the handler pass through.
    template <class Handler>
    bool scan(Handler& handler) {
        return raw_ ? scan_as<true>(handler) : scan_as<false>(handler);
    }

    // Decoded reading, for the token being handled (error paths: these
    // count or look back on demand): the data line it starts on, the rest of
    // the "DATA=" line being line 0; and whether a ';' stands between it and
    // the token before, with only separators and control bytes around.
    std::uint64_t current_line() const noexcept {
        if (token_start_ == pending_token) {
            return pending_line_;
        }
        return lines_before_block_ + lines_before(token_start_);
    }
    // Decoded reading: the data line of the last token handled; 0 before any.
    std::uint64_t last_token_line() const noexcept {
        if (token_in_block_) {
            return lines_before_block_ + count_line_ends(0, token_start_, block_after_cr_);
        }
        return last_line_;
    }
    bool semicolon_before_current() const noexcept {
        if (token_start_ == pending_token) {
            return pending_after_semicolon_;
        }
        return semicolon_before(token_start_, semicolon_before_block_);
    }

    // For a part of the section read on its own (decoded reading): whether
    // its end fell inside quotes, and the line ends it held, once scanned;
    // and the data line a part starts on.
    bool ended_inside_quotes() const noexcept { return inside_quotes_; }
    // Once a scan has returned false: whether a ';' closed the section
    // (decoded reading: after the last token, with only separators and
    // control bytes around it).
    bool ended_with_semicolon() const noexcept { return raw_ ? semicolon_end_ : semicolon_before_block_; }
    std::uint64_t line_ends_read() const noexcept { return lines_before_block_; }
    void start_at_line(std::uint64_t line) noexcept { lines_before_block_ = line; }

private:
    static constexpr std::size_t pending_token = static_cast<std::size_t>(-1);

    // Line ends in block_[from, to); `after_cr`, the byte before `from`
    // being a CR, is in the masks already.
    std::uint64_t count_line_ends(std::size_t from, std::size_t to, bool /*after_cr*/) const noexcept {
        if (from >= to) {
            return 0;
        }
        const std::size_t first = from >> 6;
        const std::size_t last = (to - 1) >> 6;
        const std::uint64_t head = ~std::uint64_t{0} << (from & 63);
        const std::uint64_t tail = ~std::uint64_t{0} >> (63 - ((to - 1) & 63));
        if (first == last) {
            return bits_in(masks_[first].line_ends & head & tail);
        }
        std::uint64_t count = bits_in(masks_[first].line_ends & head);
        for (std::size_t w = first + 1; w < last; ++w) {
            count += bits_in(masks_[w].line_ends);
        }
        return count + bits_in(masks_[last].line_ends & tail);
    }

    // Line ends in block_[0, to), counted on from the word where the last
    // call stopped: a caller asking at tokens in order pays once per block.
    std::uint64_t lines_before(std::size_t to) const noexcept {
        const std::size_t word = to >> 6;
        if (word < counted_words_) {
            return count_line_ends(0, to, false);
        }
        for (; counted_words_ < word; ++counted_words_) {
            counted_lines_ += bits_in(masks_[counted_words_].line_ends);
        }
        const std::uint64_t below = (to & 63) == 0 ? 0 : ~std::uint64_t{0} >> (64 - (to & 63));
        return counted_lines_ + bits_in(masks_[word].line_ends & below);
    }

    // Line ends are a few in a word: cheaper bit by bit than through the
    // library call of a machine without POPCNT.
    static std::uint64_t bits_in(std::uint64_t word) noexcept {
        std::uint64_t count = 0;
        for (; word != 0; word &= word - 1) {
            ++count;
        }
        return count;
    }

    bool semicolon_before(std::size_t start, bool at_block_start) const noexcept {
        for (std::size_t k = start; k > 0; --k) {
            const auto c = static_cast<unsigned char>(block_[k - 1]);
            if (c == ';') {
                return true;
            }
            if (!is_token_end(c) && !byte_class::is_control(c)) {
                return false;
            }
        }
        return at_block_start;
    }

    // Decoded reading: what current_line() and semicolon_before_current()
    // need of the block about to be replaced. One pass over its bytes.
    void leave_block() noexcept {
        if (pending_from_ != pending_token) {
            pending_line_ = lines_before_block_ + count_line_ends(0, pending_from_, block_after_cr_);
            pending_after_semicolon_ = semicolon_before(pending_from_, semicolon_before_block_);
            pending_from_ = pending_token;
        }
        if (length_ == 0) {
            return;
        }
        if (token_in_block_) {
            // Counted in two parts, so the last token's line costs no second pass.
            const std::uint64_t before = count_line_ends(0, token_start_, block_after_cr_);
            last_line_ = lines_before_block_ + before;
            const bool cr_before = token_start_ == 0 ? block_after_cr_ : block_[token_start_ - 1] == '\r';
            lines_before_block_ += before + count_line_ends(token_start_, length_, cr_before);
            token_in_block_ = false;
        } else {
            lines_before_block_ += count_line_ends(0, length_, block_after_cr_);
        }
        block_after_cr_ = block_[length_ - 1] == '\r';
        semicolon_before_block_ = semicolon_before(length_, semicolon_before_block_);
    }

    bool refill() {
        if (!raw_) {
            leave_block();
        }
        const std::streamsize got =
            input_.sgetn(block_.get(), static_cast<std::streamsize>(data_block_size));
        position_ = 0;
        length_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        // A separator past the end stops the scan of a token without a
        // bounds test per byte.
        block_[length_] = ' ';
        if (length_ == 0) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(block_.get());
        classify_block(bytes, length_ + 1, raw_, block_after_cr_, masks_.get());
        counted_words_ = 0;
        counted_lines_ = 0;
        std::uint64_t high = 0;
        for (std::size_t w = 0; w <= length_ / 64; ++w) {
            high |= masks_[w].high;
        }
        block_ascii_ = high == 0;
        return true;
    }

    bool is_token_end(unsigned char c) const noexcept {
        return byte_class::in_mask(token_ends_, c);
    }

    template <bool Raw, class Handler>
    bool scan_as(Handler& handler);

    // Where the token that continues at `i` ends in the block, following
    // quotes in the decoded reading; inside_quotes_ carries over blocks.
    // Decoded: `high` becomes nonzero unless the bytes passed are ASCII.
    template <bool Raw>
    [[gnu::always_inline]] std::size_t token_end(std::size_t i, unsigned& high) noexcept {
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
            i = plain_run_end<Raw>(i, high);
            if (i < length_ && !Raw && bytes[i] == '"') {
                high |= 1U;  // unsure: quoted bytes are not looked at
                inside_quotes_ = true;
                ++i;
                continue;
            }
            return i;
        }
    }

    // The first byte from `i` on that ends a token's plain run; the
    // separator past the block's end bounds the search.
    // The decoded reading notes whether the run holds a byte outside ASCII,
    // so that an ASCII token costs no second look.
    template <bool Raw>
    [[gnu::always_inline]] std::size_t plain_run_end(std::size_t i, unsigned& high) const noexcept {
        std::size_t w = i >> 6;
        std::uint64_t bits = masks_[w].stops & (~std::uint64_t{0} << (i & 63));
        while (bits == 0) {
            bits = masks_[++w].stops;
        }
        const std::size_t end = (w << 6) + static_cast<std::size_t>(__builtin_ctzll(bits));
        if constexpr (!Raw) {
            if (!block_ascii_) [[unlikely]] {
                high |= any_high(i, end) ? 1U : 0U;
            }
        }
        return end;
    }

    bool any_high(std::size_t from, std::size_t to) const noexcept {
        for (std::size_t k = from; k < to; ++k) {
            if ((masks_[k >> 6].high >> (k & 63)) & 1U) {
                return true;
            }
        }
        return false;
    }

    // The first byte from `i` on that is no separator, or `n`.
    [[gnu::always_inline]] std::size_t skip_separators(std::size_t i, std::size_t n) const noexcept {
        std::size_t w = i >> 6;
        std::uint64_t bits = ~masks_[w].separators & (~std::uint64_t{0} << (i & 63));
        while (bits == 0) {
            bits = ~masks_[++w].separators;
        }
        const std::size_t at = (w << 6) + static_cast<std::size_t>(__builtin_ctzll(bits));
        return at < n ? at : n;
    }

    [[gnu::always_inline]] std::string_view unquoted(std::string_view token) const noexcept {
        if (!raw_ && token.size() >= 2 && token.front() == '"' && token.back() == '"') {
            return token.substr(1, token.size() - 2);
        }
        return token;
    }

    std::streambuf& input_;
    const std::unique_ptr<char[]> block_;
    const bool raw_;
    const std::uint64_t token_ends_;
    const std::unique_ptr<mask_word[]> masks_;  // of the block's bytes
    bool block_ascii_ = true;
    std::size_t position_ = 0;
    std::size_t length_ = 0;
    std::string pending_;  // a token that ran up to the end of the block
    bool has_pending_ = false;
    bool inside_quotes_ = false;
    bool ended_ = false;
    // Where the token being handled starts in the block; pending_token for
    // one that began in an earlier block.
    std::size_t token_start_ = 0;
    std::size_t pending_from_ = pending_token;  // where pending_ began in this block
    std::uint64_t pending_line_ = 0;
    bool pending_after_semicolon_ = false;
    std::uint64_t lines_before_block_ = 0;
    mutable std::size_t counted_words_ = 0;    // words of the block counted into counted_lines_
    mutable std::uint64_t counted_lines_ = 0;
    bool block_after_cr_ = false;
    bool semicolon_before_block_ = false;
    bool token_in_block_ = false;  // token_start_ is a token of this block
    bool semicolon_end_ = false;   // raw reading: a ';' ended the section
    std::uint64_t last_line_ = 0;   // of the last token, once its block is left
};

template <bool Raw, class Handler>
bool tokenizer::scan_as(Handler& handler) {
    if (ended_) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(block_.get());
    for (;;) {
        if (position_ == length_ && !refill()) {
            ended_ = true;
            if (has_pending_) {
                has_pending_ = false;
                token_start_ = pending_token;
                last_line_ = pending_line_;
                handler(unquoted(pending_), false);
            }
            return false;
        }
        // Invariant: bytes before position_ are consumed; has_pending_ holds
        // only while position_ == 0, for a token that ran up to the previous
        // block's end.
        std::size_t i = position_;
        const std::size_t n = length_;
        if (has_pending_) {
            unsigned unused = 0;
            const std::size_t j = token_end<Raw>(i, unused);
            pending_.append(block_.get() + i, j - i);
            if (j == n) {
                position_ = n;
                continue;
            }
            has_pending_ = false;
            position_ = j;
            if (Raw && bytes[j] == ';') {
                ended_ = true; semicolon_end_ = true;
                handler(std::string_view(pending_), false);
                return false;
            }
            position_ = j + 1;
            token_start_ = pending_token;
            last_line_ = pending_line_;
            if (handler(unquoted(pending_), false)) {
                return true;
            }
            continue;
        }
        while (i < n) {
            const unsigned char c = bytes[i];
            if (Raw && c == ';') {
                ended_ = true; semicolon_end_ = true;
                position_ = i + 1;
                return false;
            }
            if (byte_class::in_mask(Raw ? byte_class::raw_separators : byte_class::decoded_separators,
                                    c)) {
                i = skip_separators(i + 1, n);
                continue;
            }
            unsigned high = 0;
            const std::size_t j = token_end<Raw>(i, high);
            if (j == n) {
                pending_.assign(block_.get() + i, n - i);
                has_pending_ = true;
                pending_from_ = i;
                break;
            }
            const std::string_view token(block_.get() + i, j - i);
            // The terminator is acted on before the answer.
            if (Raw && bytes[j] == ';') {
                ended_ = true; semicolon_end_ = true;
                position_ = j + 1;
                handler(token, false);
                return false;
            }
            position_ = j + 1;
            if constexpr (!Raw) {
                token_start_ = i;
                token_in_block_ = true;
            }
            if (handler(unquoted(token), high == 0)) {
                return true;
            }
            i = j + 1;
        }
        position_ = n;
    }
}

}  // namespace tabulo
