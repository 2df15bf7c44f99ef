// The command's output formats, one row each: a new format is its writer in
// the engine and a row here.
#pragma once

#include <cstdint>
#include <span>
#include <streambuf>
#include <string_view>

#include "tabulo/engine.hpp"

namespace tabulo::cli {

struct output_format {
    std::string_view name;       // as --to names it
    std::string_view extension;  // of the files -d writes
    bool decoded_only;           // no --raw reading
    // `threads` and `open_more` (more inputs on the same file): for a format
    // that reads one file on several threads.
    std::uint64_t (*write)(const cube_metadata& metadata, std::streambuf& input,
                           std::streambuf& output, const options& choices,
                           const reading_threads& threads, const data_opener& open_more);
};

std::span<const output_format> output_formats();
// Null for a name that is no format.
const output_format* find_format(std::string_view name);

}  // namespace tabulo::cli
