// Line ends as the format's files have them: LF, CR (old Mac files) and
// CR LF each end one line. Every count of lines goes through here.
#pragma once

#include <cstdint>
#include <string_view>

namespace tabulo {

// Whether `byte` ends a line, the byte before it being a CR or not: a CR
// does, and an LF that does not follow one.
constexpr bool is_line_end(char byte, bool after_cr) noexcept {
    return byte == '\r' || (byte == '\n' && !after_cr);
}

// The line ends in `text`; `after_cr`: the byte before it is a CR.
std::uint64_t count_line_ends(std::string_view text, bool after_cr) noexcept;

}  // namespace tabulo
