// Writing a PX file from a table in long form: one column per dimension,
// a value column, optionally a status column, read through the Arrow C
// stream interface (a dataframe, a database result, a CSV read by
// read_csv_table()).
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tabulo/arrow.hpp"
#include "tabulo/csv_table.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

struct table_px_options {
    std::vector<std::string> stub;     // dimension names, in order
    std::vector<std::string> heading;
    std::string value = "value";       // the value column
    std::string status;                // the status column; "" for none
    // Dimension name -> the column of its labels (else the column of its
    // name) and of its codes (none by default). With codes, positions are
    // told apart by code.
    std::unordered_map<std::string, std::string> labels;
    std::unordered_map<std::string, std::string> codes;
    // Dimension name -> its values in order (codes where it has codes).
    std::unordered_map<std::string, std::vector<std::string>> values;
    std::vector<statement> metadata;   // written as they are, but where replaced
    std::optional<std::string> title, contents, units, source, language;
    std::optional<int> decimals;       // else the values' largest, at most 15
    std::string missing = "..";        // written for a cell without a value
    std::string encoding = "utf-8";    // an iconv name
    // The time dimension, marked by TIMEVAL in its scale (A1, H1, Q1, M1,
    // W1; "" reads it from the times' form).
    std::string time;
    std::string time_scale;
    // "CCYYMMDD hh:mm"; CREATION-DATE defaults to the metadata's, else now.
    std::optional<std::string> creation_date, last_updated;
    bool decimal_comma = false;        // text values write their decimal point as ','
    bool refuse_unused_columns = false;  // a column no dimension, value or status uses is an error
};

// A problem with the table's content, at a row where one is known (counted
// from 0 over the whole stream, not per batch).
class table_error : public content_error {
public:
    table_error(std::string message, std::uint64_t row)
        : content_error(std::move(message), error_kind::data), row_(row) {}
    static constexpr std::uint64_t no_row = UINT64_MAX;
    std::uint64_t row() const noexcept { return row_; }

private:
    std::uint64_t row_;
};

// Reads every batch of `stream` (which the caller still owns and releases)
// and writes a dense PX file into `output`. Returns the cells written.
// Throws table_error for the content (a missing column, a dimension named
// twice, a value that is no number, a cell given twice, a code with two
// labels...), content_error for text `encoding` cannot hold, conversion_error
// when a write falls short or the stream fails. `poll`, when given, runs
// once per batch and may throw to stop the work.
//
// With neither stub nor heading, the structure comes from the metadata a
// cube's Arrow export gives its schema (table_px_options_from_schema()).
std::uint64_t write_table_px(ArrowArrayStream& stream, std::streambuf& output,
                             const table_px_options& choices,
                             const std::function<void()>& poll = {});

// Adds to `choices` what the "tabulo" metadata of a cube's Arrow export
// says: the stub and heading (of the dimensions with a column), which column
// holds each dimension's codes or labels, their order, the status column,
// and every statement of the file. False when the schema has none; throws
// content_error for metadata of an unknown layout.
bool table_px_options_from_schema(const ArrowSchema& schema, table_px_options& choices);

// Statements for write_table_px()'s metadata from a text in UTF-8: PX
// statements (KEYWORD[lang]("subkey")=values; ... as a file's header
// writes them), or a JSON list of objects {"keyword", "value" (a text or
// a list of texts, also "values"), "language", "subkeys"}. Throws
// content_error naming the line of what cannot be read.
std::vector<statement> read_statement_text(std::string_view text);

}  // namespace tabulo
