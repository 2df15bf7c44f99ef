// Text of a declared character set to UTF-8, through the platform's iconv.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "tabulo/engine.hpp"

namespace tabulo {

// The offset of the first byte of `text` that is not valid UTF-8, npos when
// all are; `has_multibyte` tells whether it holds any sequence of more than
// one byte before that.
std::size_t first_invalid_utf8(std::string_view text, bool& has_multibyte) noexcept;

// Whether all of `text` is valid UTF-8.
inline bool is_utf8(std::string_view text) noexcept {
    bool has_multibyte = false;
    return first_invalid_utf8(text, has_multibyte) == std::string_view::npos;
}

// Appends code point `c` (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The lower-case name of a character set as users write it ("latin-1",
// "Windows-1252", "utf8" -> "iso-8859-1", "windows-1252", "utf-8").
std::string canonical_encoding(std::string_view name);

// Decodes one character set to UTF-8. Throws content_error for a name that
// iconv does not know and for bytes that are not valid in the encoding.
class decoder {
public:
    explicit decoder(std::string encoding);
    ~decoder();
    decoder(const decoder&) = delete;
    decoder& operator=(const decoder&) = delete;

    const std::string& encoding() const noexcept { return encoding_; }
    bool is_identity() const noexcept { return handle_ == nullptr; }

    // `offset` is where `bytes` stand in the input, for the message;
    // `where`, when given, places byte i of `bytes` for the error.
    std::string decode(std::string_view bytes, std::uint64_t offset,
                       const std::function<error_place(std::size_t)>& where = {}) const;

private:
    std::string encoding_;
    void* handle_ = nullptr;  // iconv_t; null for UTF-8, which is only validated
    mutable std::mutex lock_;
};

// Encodes UTF-8 text into one character set, the reverse of decoder. Throws
// content_error for a name that iconv does not know and for text that the
// character set cannot hold, naming that text.
class encoder {
public:
    explicit encoder(std::string encoding);
    ~encoder();
    encoder(const encoder&) = delete;
    encoder& operator=(const encoder&) = delete;

    const std::string& encoding() const noexcept { return encoding_; }

    // Appends `text` (valid UTF-8), encoded, to `out`; throws naming `text`.
    void encode(std::string_view text, std::string& out) const;
    // The same without throwing: npos, or the offset in `text` of the first
    // character the set cannot hold (`out` is left as it was).
    std::size_t try_encode(std::string_view text, std::string& out) const;

    // Whether text in this set can carry a syntax of ASCII: every ASCII
    // character is its own byte, and no other character's bytes hold a
    // double quote or a control byte (UTF-16, EBCDIC, UTF-7 and the
    // ISO-2022 sets cannot; Shift_JIS, Big5 and GB18030 can, their
    // second bytes being letters, digits or punctuation other than '"').
    // Probed once per set and remembered.
    bool keeps_ascii_syntax() const;

private:
    std::string encoding_;
    void* handle_ = nullptr;  // iconv_t; null for UTF-8, which passes as it is
    mutable std::mutex lock_;
};

}  // namespace tabulo
