// What a conversion learns from the metadata: the dimensions, in cube order,
// and the labels and codes of their values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "string_list.hpp"

namespace tabulo {

struct dimension_table {
    // From STUB and HEADING statements in file order; the last dimension
    // varies fastest in the data section. Names may repeat: each occurrence
    // is a dimension of its own.
    std::vector<std::string> dimension_order;
    // The first VALUES or CODES statement for a name wins. Node-based maps:
    // entries never move, so lists referred to elsewhere stay valid when a
    // fallback entry is added later.
    std::unordered_map<std::string, string_list> values_by_dimension;
    std::unordered_map<std::string, string_list> codes_by_dimension;
};

struct keyed_list {
    std::string_view name;
    string_list items;
};

// The items of a comma-separated list, each passed through trim_item; items
// that trim to nothing are dropped. Commas inside double quotes don't split.
string_list split_list(std::string_view text);

// Recognises `keyword("name")=list` at the very start of the statement text.
// The list is cut before its last semicolon, so a semicolon inside a quoted
// label survives.
std::optional<keyed_list> parse_keyed_list(std::string_view statement_text,
                                           std::string_view keyword);

// Consumer of read_metadata: STUB, HEADING, VALUES and CODES fill the table,
// every other statement is ignored.
void add_statement(dimension_table& table, std::string_view statement_text,
                   std::string_view key, std::string_view value_text);

// Throws conversion_error for the first dimension (in cube order) whose
// VALUES and CODES lists differ in length.
void check_counts(const dimension_table& table);

}  // namespace tabulo
