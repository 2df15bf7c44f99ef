// Error messages of the Python module, in one place.
#pragma once

#include <string_view>

namespace tabulo::module_messages {

inline constexpr std::string_view open_input_failed = "Failed to open input file";
inline constexpr std::string_view open_output_failed = "Failed to open output file";
inline constexpr std::string_view read_input_failed = "Failed to read input file";
inline constexpr std::string_view write_output_failed = "Failed to write output file";
inline constexpr std::string_view same_file =
    "Input and output are the same file; converting would truncate the input before reading it";
inline constexpr std::string_view select_not_dict =
    "select must be a dict mapping dimension name to a list of value codes/labels";

}  // namespace tabulo::module_messages
