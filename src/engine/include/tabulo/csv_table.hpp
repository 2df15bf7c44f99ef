// A CSV read as an Arrow stream of text columns: the table that `pack` and
// write_table_px() take from a CSV file.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>

#include "tabulo/arrow.hpp"

namespace tabulo {

// How a CSV is written: its field delimiter (0: the one of ',', ';', tab
// and '|' that the header row holds most often outside quotes, else ',')
// and character set (an iconv name).
struct csv_format {
    char delimiter = 0;
    std::string encoding = "utf-8";
};

// A CSV with a header row as a stream of string columns (empty fields are
// nulls), decoded to UTF-8 and read batch by batch. line_of() turns a
// table_error's row into the line of the input where that row starts.
class csv_table {
public:
    explicit csv_table(std::streambuf& input, const csv_format& format = {});
    ~csv_table();
    csv_table(const csv_table&) = delete;
    csv_table& operator=(const csv_table&) = delete;

    // Reads the header row, then fills `out` with a stream over the rows,
    // valid while this lives and released by the caller. Throws
    // content_error for a missing or malformed header (failed_line() says
    // where).
    void export_stream(ArrowArrayStream* out);
    std::uint64_t line_of(std::uint64_t row) const;
    // Where reading stopped on a malformed CSV (0 when it did not), and why.
    std::uint64_t failed_line() const noexcept;
    const std::string& error() const noexcept;
    // The delimiter read or given, once the header is read.
    char delimiter() const noexcept;

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace tabulo
