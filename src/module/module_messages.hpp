// Error messages of the Python module, in one place.
#pragma once

#include <string_view>

namespace tabulo::module_messages {

inline constexpr std::string_view select_not_dict =
    "select must be a dict mapping dimension name to a list of value codes/labels";

// "stub must be a str, not int"
inline constexpr std::string_view not_text_head = "";
inline constexpr std::string_view not_text_tail = " must be a str, not ";
inline constexpr std::string_view threads_not_int = "threads must be an int or None, not ";
// "labels must be a dict mapping a dimension name to a column name"
inline constexpr std::string_view not_dict_tail = " must be a dict mapping a dimension name to a column name";
// "data must have __arrow_c_stream__ (a dataframe, a table...), not int"
inline constexpr std::string_view no_arrow_stream =
    "data must have __arrow_c_stream__ (a pyarrow table, a polars or pandas DataFrame, a duckdb "
    "relation, a tabulo Cube...), not ";

}  // namespace tabulo::module_messages
