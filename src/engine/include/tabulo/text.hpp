// Text forms every output shares.
#pragma once

#include <string>
#include <string_view>

namespace tabulo {

// `text` (UTF-8) as a JSON string with its quotes, appended to `out`: '"'
// and '\' escaped, control bytes as \u00XX, everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tabulo
