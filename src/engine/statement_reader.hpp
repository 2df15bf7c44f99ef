// Reads the metadata statements of a PC-Axis file up to its data line.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

#include "messages.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

// `text` without its leading and trailing spaces, double quotes and
// semicolons (only those three bytes; inner bytes are never touched).
std::string_view trim_item(std::string_view text) noexcept;

enum class line_kind { end_of_input, line, data_line };

// Reads one physical line into `line`, without its terminator (LF, CR or
// CR LF). Uses only single-byte reads and one byte of look-ahead after a CR.
//
// With `may_be_data_line`, a line whose first five bytes are "DATA=" is the
// data line: reading stops right after the '=', because values may follow
// on the same line and belong to the data section.
line_kind read_line(std::streambuf& input, std::string& line, bool may_be_data_line);

// Whether `line` holds a semicolon outside double quotes, counting quotes
// from `starts_inside_quotes`: the second line of a quoted text that spans
// lines and closes in `";` ends its statement there.
bool ends_statement(std::string_view line, bool starts_inside_quotes) noexcept;

// Reads lines from the current position of `input`, joins them into
// statements and calls on_statement(statement text, key, value text) for
// each complete statement that holds an '='. Returns with the input on the
// byte after the data line's "DATA="; throws conversion_error
// (data_not_found) when the input ends first. The views passed to
// on_statement are valid only during that call.
template <class OnStatement>
void read_metadata(std::streambuf& input, OnStatement&& on_statement) {
    std::string line;
    std::string statement;
    bool inside_quotes = false;
    // The data line counts only outside a quoted text that spans lines, and
    // only in upper case at the very start of the line. A statement still
    // open then is dropped.
    for (;;) {
        const line_kind kind = read_line(input, line, !inside_quotes);
        if (kind == line_kind::data_line) {
            return;
        }
        if (kind == line_kind::end_of_input) {
            break;
        }
        const bool starts_inside = inside_quotes;
        for (const char c : line) {
            if (c == '"') {
                inside_quotes = !inside_quotes;
            }
        }
        const bool complete = !inside_quotes && ends_statement(line, starts_inside);
        if (statement.empty()) {
            statement.swap(line);  // most statements are one line: no copy
        } else {
            statement.push_back(' ');
            statement.append(line);
        }
        if (!complete) {
            continue;
        }
        const std::string_view text(statement);
        // The first '=' splits, quoted or not: X("a=b")=1 has the key X("a.
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            on_statement(text, trim_item(text.substr(0, equals)), text.substr(equals + 1));
        }
        statement.clear();
    }
    throw conversion_error(std::string(messages::data_not_found));
}

}  // namespace tabulo
