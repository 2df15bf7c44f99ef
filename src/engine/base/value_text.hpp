// Data values as UTF-8 in the decoded reading: decoded from the file's
// character set, or checked where that is UTF-8, so that symbols and data
// compare in one encoding and every output holds valid UTF-8.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_classes.hpp"
#include "base/number_text.hpp"
#include "tabulo/engine.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

class value_text {
public:
    value_text(const cube_metadata& metadata, reading mode) : data_line_(metadata.data_line) {
        if (mode == reading::decoded) {
            decoder_ = std::make_unique<decoder>(metadata.encoding);
        }
    }

    bool decodes() const noexcept { return decoder_ != nullptr; }

    // The token as UTF-8, or nullopt when its bytes are not valid in the
    // encoding. Only for tokens that are not ASCII; the view lives until the
    // next call.
    std::optional<std::string_view> utf8(std::string_view token);

    // "bytes not valid in ENCODING on data line N in the data value '...'";
    // the line is left out where it is not known.
    [[noreturn]] void throw_invalid(std::string_view token, std::optional<std::uint64_t> line) const;

    // Appends `bytes` so that the message stays UTF-8 for every consumer:
    // bytes that are not valid UTF-8 (with `utf8` false, all outside ASCII)
    // and control bytes appear as \xNN.
    static void append_escaped(std::string& out, std::string_view bytes, bool utf8);

private:
    std::uint64_t data_line_ = 0;  // of "DATA=": data line N is file line data_line_ + N
    std::unique_ptr<decoder> decoder_;
    std::string decoded_;
};

// "value 'x' of cell a, b is neither a number nor a data symbol" (or a
// number float64 cannot hold, as `form` says): a value that a numeric
// output cannot take, named by the labels of its cell, and by its line in
// the file when `file_line` is not 0: "... (line 8)".
[[noreturn]] void throw_not_a_number(const cube_metadata& metadata, const std::uint64_t* position,
                                     std::string_view text, std::uint64_t file_line = 0,
                                     number_form form = number_form::other);

// The message of such a value, without its line.
std::string not_a_number_message(const cube_metadata& metadata, const std::uint64_t* position,
                                 std::string_view text, number_form form);

// " is neither a number...", " is a number too large..." as `form` says.
std::string_view number_problem_tail(number_form form) noexcept;

}  // namespace tabulo
