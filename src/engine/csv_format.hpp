// The CSV side shared by header and rows: the one quoting rule, the header
// line, and each dimension's values ready for the rows.
#pragma once

#include <cstdint>
#include <deque>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "dimension_table.hpp"
#include "string_list.hpp"

namespace tabulo {

// Comma, line feed and double quote force quoting. A byte test against one
// 64-bit mask instead of three comparisons per byte.
constexpr std::uint64_t quote_trigger_mask =
    (std::uint64_t{1} << '\n') | (std::uint64_t{1} << '"') | (std::uint64_t{1} << ',');

constexpr bool needs_quoting(std::string_view field) noexcept {
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 64 && ((quote_trigger_mask >> byte) & 1U) != 0) {
            return true;
        }
    }
    return false;
}

// Appends `field` to `out` as it must appear in the CSV: unchanged, or in
// double quotes with inner double quotes doubled. Inline: every value goes
// through it.
inline void append_csv_field(std::string& out, std::string_view field) {
    if (!needs_quoting(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

std::string csv_quote(std::string_view field);

// Writes the header line: per dimension its column(s), then ",value\n". The
// comma before "value" is written even with no dimension column, so header
// and rows always have the same number of fields.
void write_csv_header(std::streambuf& output, const std::vector<std::string>& dimension_order,
                      bool include_codes, bool include_labels);

// Per dimension of dimension_order, at the same index. Label and code lists
// point into the dimension table; the quoted lists are built once per
// conversion, and only for the columns that are written.
struct value_lists {
    std::vector<const string_list*> label_lists;
    std::vector<const string_list*> code_lists;
    // A list none of whose items needs quoting is its own quoted list.
    std::vector<const string_list*> quoted_labels;
    std::vector<const string_list*> quoted_codes;
    std::deque<string_list> quoted_storage;

    // A dimension without positions leaves the cube without cells.
    bool has_empty_dimension() const noexcept;
};

// A dimension without VALUES gets one position labelled with its own name
// (added to the table); one without CODES, or whose CODES yield fewer codes
// than it has positions, takes its labels as codes.
value_lists build_value_lists(dimension_table& table, bool include_codes, bool include_labels);

}  // namespace tabulo
