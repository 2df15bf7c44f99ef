// The engine's error messages, in one place.
#pragma once

#include <string_view>

namespace tabulo::messages {

inline constexpr std::string_view data_not_found = "DATA= section not found in PX file";

// "VALUES and CODES count mismatch for dimension '<name>': <n> values vs <m> codes"
inline constexpr std::string_view count_mismatch_head =
    "VALUES and CODES count mismatch for dimension '";
inline constexpr std::string_view count_mismatch_values = "': ";
inline constexpr std::string_view count_mismatch_codes = " values vs ";
inline constexpr std::string_view count_mismatch_tail = " codes";

// "select filter references unknown dimension(s): a, b; value(s): d=x, d=y"
inline constexpr std::string_view select_unknown_head = "select filter references unknown ";
inline constexpr std::string_view select_unknown_dimensions = "dimension(s): ";
inline constexpr std::string_view select_unknown_values = "value(s): ";
inline constexpr std::string_view select_unknown_join = "; ";
inline constexpr std::string_view select_item_join = ", ";

}  // namespace tabulo::messages
