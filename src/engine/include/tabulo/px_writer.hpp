// Writing a cube back as a PC-Axis file.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo {

struct px_options {
    std::string encoding = "utf-8";      // an iconv name: the text written; CHARSET/CODEPAGE say it
    select_map select;                   // the cells kept, as for write_csv
    std::vector<std::string> languages;  // the languages kept; empty keeps all the file's
};

// Writes a valid PX file of the cube, or of the cells `select` keeps, into
// `output`; `input` stands on the first byte of the data section. Decoded
// reading only (metadata read with reading::decoded). Returns the cells written.
//
// Every statement is kept but CHARSET, CODEPAGE (written for `encoding`) and
// KEYS (the data is written dense), in the format's recommended keyword
// order; statements about values that `select` drops go with them, and
// translations go with the languages dropped. Throws content_error for an
// unknown language, a selection as write_csv would, text that `encoding`
// cannot hold and data errors; conversion_error when a write falls short.
std::uint64_t write_px(const cube_metadata& metadata, std::streambuf& input,
                       std::streambuf& output, const px_options& choices);

}  // namespace tabulo
