#include "statement_reader.hpp"

namespace tabulo {

namespace {

constexpr bool is_trimmed(char c) noexcept { return c == ' ' || c == '"' || c == ';'; }

}  // namespace

std::string_view trim_item(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trimmed(text[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

line_kind read_line(std::streambuf& input, std::string& line, bool may_be_data_line) {
    using traits = std::streambuf::traits_type;
    constexpr std::string_view data_keyword = "DATA=";
    line.clear();
    traits::int_type c = input.sbumpc();
    if (traits::eq_int_type(c, traits::eof())) {
        return line_kind::end_of_input;
    }
    for (;;) {
        if (c == '\n') {
            return line_kind::line;
        }
        if (c == '\r') {
            if (input.sgetc() == '\n') {
                input.sbumpc();
            }
            return line_kind::line;
        }
        line.push_back(traits::to_char_type(c));
        if (may_be_data_line && line.size() == data_keyword.size() && line == data_keyword) {
            return line_kind::data_line;
        }
        c = input.sbumpc();
        if (traits::eq_int_type(c, traits::eof())) {
            return line_kind::line;  // a last line without terminator is a line
        }
    }
}

bool ends_statement(std::string_view line, bool starts_inside_quotes) noexcept {
    bool inside = starts_inside_quotes;
    for (const char c : line) {
        if (c == '"') {
            inside = !inside;
        } else if (c == ';' && !inside) {
            return true;
        }
    }
    return false;
}

}  // namespace tabulo
