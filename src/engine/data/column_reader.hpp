// The data section read by columns: a batch of cells becomes a float64
// buffer with its validity bitmap (and a status column), written in place;
// where the rows stand in the cube is told by the first cell of a run of
// consecutive cells, or by each row's cell number when rows skip cells.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

// The symbols of a status column in the order given, then each new one as
// met.
class status_symbols {
public:
    explicit status_symbols(std::vector<std::string> initial) : symbols_(std::move(initial)) {}

    std::int32_t index(std::string_view text) {
        for (std::size_t i = 0; i < symbols_.size(); ++i) {
            if (symbols_[i] == text) {
                return static_cast<std::int32_t>(i);
            }
        }
        symbols_.emplace_back(text);
        return static_cast<std::int32_t>(symbols_.size() - 1);
    }
    const std::vector<std::string>& symbols() const noexcept { return symbols_; }

private:
    std::vector<std::string> symbols_;
};

// One batch's buffers, owned by the caller: each holds the rows of at most
// `capacity` cells, and no more than the cube has; bitmaps zeroed.
struct cell_columns {
    std::int64_t capacity = 0;
    double* values = nullptr;
    std::uint8_t* validity = nullptr;
    std::uint64_t* cells = nullptr;      // enumerated readings: each row's cell number
    std::int32_t* status = nullptr;      // with a status column
    std::uint8_t* status_validity = nullptr;
    status_symbols* symbols = nullptr;   // with a status column
    // Values as decimals: each number exactly, in units of 10^-decimal_scale,
    // in place of `values`.
    int128* decimals = nullptr;
    int decimal_scale = 0;
    // Set by column_reader::next().
    std::int64_t rows = 0;
    std::int64_t value_nulls = 0;
    std::int64_t status_nulls = 0;
    std::uint64_t first_cell = 0;  // dense readings: the cell of the first row
};

// A part of a dense data section read on its own: its first cell, how many
// values it holds (0: the whole section), and the data line it starts on.
struct cell_window {
    std::uint64_t first_cell = 0;
    std::uint64_t cells = 0;
    std::uint64_t first_line = 0;
};

// Reads the selected cells through the one cell driver, as cell_reader does,
// without a call per cell through a pointer. Errors as for write_csv, and a
// value that is neither a number nor a symbol is refused as the other
// numeric outputs refuse it.
class column_reader {
public:
    column_reader(const cube_metadata& metadata, std::streambuf& input, const export_choices& choices,
                  const cell_window& window = {});
    ~column_reader();
    column_reader(const column_reader&) = delete;
    column_reader& operator=(const column_reader&) = delete;

    // Whether rows may skip cells (a selection, skip_empty): next() then
    // fills `cells`; else the rows are consecutive cells from first_cell.
    bool enumerated() const noexcept;
    // Fills up to out.capacity rows, reading on to the section's end (and
    // its count) when fewer are left. Answers false, with no row, once the
    // cells are done.
    bool next(cell_columns& out);

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace tabulo
