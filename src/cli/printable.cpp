#include "printable.hpp"

#include <cstdio>

#include "tabulo/text.hpp"

namespace tabulo::cli {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence(text, at);
        const auto lead = static_cast<unsigned char>(text[at]);
        char escaped[8];
        if (length == 0 || lead < 0x20 || lead == 0x7f) {
            std::snprintf(escaped, sizeof escaped, "\\x%02x", lead);
            out += escaped;
            ++at;
        } else if (length == 2 && lead == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[at + 1]));
            out += escaped;
            at += 2;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

}  // namespace tabulo::cli
