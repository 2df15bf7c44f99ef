// The data section of a file with KEYS: each line names its stub row by
// keys, then gives that row's values; absent rows are all zeros and rows may
// come in any order.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo {

class keyed_rows {
public:
    // Reads the whole data section from the current position of `input`
    // (metadata.data_offset) and indexes where each row's values lie; memory
    // grows with the rows present, not with the cube. An input that cannot
    // seek (a pipe) keeps the values of the rows present instead. Throws content_error
    // naming the row for an unknown key, a row given twice, too few keys or
    // a wrong number of values.
    keyed_rows(const cube_metadata& metadata, std::streambuf& input, reading mode);

    std::uint64_t row_count() const noexcept { return row_count_; }
    std::uint64_t row_width() const noexcept { return row_width_; }

    // The value tokens of row `row` (in cube order over the stub): read again
    // from `input` by seeking, or row_width() zeros when the row is absent.
    void read_row(std::streambuf& input, std::uint64_t row, std::vector<std::string>& tokens) const;

private:
    struct span {
        std::uint64_t row;    // in cube order over the stub
        std::uint64_t begin;  // absolute offset of the values' first byte
        std::uint64_t end;
        std::uint64_t line;   // of the data section, for messages
        std::string keys;     // as written, for messages
        std::string values;   // the values' text, only when the input cannot seek
    };
    reading mode_;
    bool seekable_;
    std::uint64_t row_count_ = 1;
    std::uint64_t row_width_ = 1;
    // The rows present, sorted by row: offsets and keys, not the values.
    std::vector<span> rows_;
};

// Splits a line of values by the reading's delimiters (quotes removed in the
// decoded reading).
void split_values(std::string_view line, reading mode, std::vector<std::string>& tokens);

}  // namespace tabulo
