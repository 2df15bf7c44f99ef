// Text helpers that the engine and its front ends share: one UTF-8
// validator and one JSON string escaper.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tabulo {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 where
// the byte there starts none: overlong forms, surrogates and code points past
// U+10FFFF start none. `at` must be below text.size().
std::size_t utf8_sequence(std::string_view text, std::size_t at) noexcept;

// `text` appended to `out` as a JSON string: UTF-8 as it is; '"', '\' and
// the controls escaped (C0, DEL and C1 as \u00XX, with the short forms \n \r
// \t); a byte that is not UTF-8 (a raw reading of another character set) as
// the text \xNN, so that the output stays valid UTF-8 JSON.
void append_json_string(std::string& out, std::string_view text);

// `list` (any list of texts with size() and []) appended as a JSON array of
// strings, without spaces.
template <class List>
void append_json_strings(std::string& out, const List& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
        }
        append_json_string(out, list[i]);
    }
    out.push_back(']');
}

}  // namespace tabulo
