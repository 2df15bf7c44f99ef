// Text from a file or a command line, made safe to print: what the command
// shows must not move the cursor, recolour or retitle the user's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tabulo::cli {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4), or 0 where
// the byte there starts none.
std::size_t utf8_sequence(std::string_view text, std::size_t at);

// `text` with control characters and bytes that are not UTF-8 shown as
// \xNN, and the C1 controls (U+0080 to U+009F) as \u0080 to \u009f.
std::string printable(std::string_view text);

}  // namespace tabulo::cli
