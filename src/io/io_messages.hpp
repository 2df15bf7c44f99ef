// Error messages of the file-stream library, in one place.
#pragma once

#include <string_view>

namespace tabulo::io_messages {

inline constexpr std::string_view open_input_failed = "Failed to open input file";
// Used when the folder that keeps fetched pieces between runs cannot be created; the folder's path
// accompanies it.
inline constexpr std::string_view open_output_failed = "Failed to open output file";
inline constexpr std::string_view read_input_failed = "Failed to read input file";
// Raised when a kept piece's partial file cannot be written or renamed into place.
inline constexpr std::string_view write_output_failed = "Failed to write output file";
// Lowercase and without a subject, so it reads as a reason that follows a headline.
inline constexpr std::string_view no_temporary =
    "the directory does not allow a temporary file beside it, and the file is not written in place";
// Converting a file onto itself is refused because the output is truncated on opening, before any
// input is read.
inline constexpr std::string_view same_file =
    "Input and output are the same file; converting would truncate the input before reading it";

}  // namespace tabulo::io_messages
