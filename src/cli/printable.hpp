// Text from a file or a command line, made safe to print: what the command
// shows must not move the cursor, recolour or retitle the user's terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tabulo::cli {

// `text` with control characters and bytes that are not UTF-8 shown as
// \xNN, and the C1 controls (U+0080 to U+009F) as \u0080 to \u009f.
std::string printable(std::string_view text);

}  // namespace tabulo::cli
