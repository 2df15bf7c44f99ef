// A cube as Arrow record batches, through the Arrow C data and C stream
// interfaces: a consumer (pyarrow, polars, duckdb, ...) imports the stream
// without any Arrow library in the engine.
#pragma once

#include <stdint.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>
#include <vector>

#include "tabulo/engine.hpp"

extern "C" {

// The ABI structures, declared once under the guards every producer shares.
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    // Array type description
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;

    // Release callback
    void (*release)(struct ArrowSchema*);
    // Opaque data of the producer
    void* private_data;
};

struct ArrowArray {
    // Array data description
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;

    // Release callback
    void (*release)(struct ArrowArray*);
    // Opaque data of the producer
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    // Callbacks providing stream functionality
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);

    // Release callback
    void (*release)(struct ArrowArrayStream*);

    // Opaque data of the producer
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"

namespace tabulo {

// The rows of one export are batches of this many rows at most.
inline constexpr std::int64_t default_batch_rows = 65536;

// The schema of an export: a struct whose children are the columns of
// column_names(), in order.
//  - a code or label column: dictionary-encoded utf8 (indices into the
//    dimension's whole list of codes or labels, each text once: positions
//    with the same text share its index), not nullable; the indices are the
//    narrowest signed integer for the dictionary: int8 up to 127 entries,
//    int16 up to 32,767, else int32; in the raw reading a list that is not
//    all UTF-8 goes as a binary dictionary;
//    with time_as_date, each column of the time dimension (the first that
//    TIMEVAL gives a scale) is date32 instead: the first day of the period
//    its code (else its label) names, by TIMEVAL's scale (A1, H1, Q1, M1,
//    W1; an ISO week from its Monday), or by the code's letter;
//  - "value": float64, null for a missing value, 0 for nil; with
//    decimal_values decimal128(38, DECIMALS) read exactly from the text (with
//    CONTVARIABLE the largest of the contents' DECIMALS), and a number with
//    more decimals than that, or more than 38 digits, fails the stream;
//  - "status" (decoded reading with options.status): dictionary-encoded utf8
//    with int32 indices,
//    the symbol that stood in the file, null for a number. Its dictionary is
//    the metadata's missing symbols, then its nil symbols, then "" when
//    neither holds it (an empty data value is missing), then any longer run
//    of dots in the order met (a batch's dictionary holds those met so far);
//  - raw reading without dimension columns: the unnamed first column of the
//    CSV header, of Arrow's null type.
// The dictionary of a dimension column is its whole list, whatever the
// selection keeps. Throws content_error when a dimension has more values than
// int32 indexes or its texts exceed 2 GiB.
void export_arrow_schema(const cube_metadata& metadata, const export_choices& choices, ArrowSchema* out);

// Throws content_error, as an export would, when its Arrow choices cannot be
// met: time_as_date without a time dimension or with a code that is no
// period (named), decimal_values without DECIMALS. Lets a caller refuse them
// before any data is read.
void check_arrow_choices(const cube_metadata& metadata, const export_choices& choices);

// Fills `out` with a stream of the selected cells as record batches of at
// most `batch_rows` rows (0 or less: default_batch_rows), read in one pass
// from an input that `open_data` opens now. The stream owns everything it
// needs; the caller owns `out` and releases it.
//
// Throws here, leaving `out` untouched: content_error for an unknown select
// name or value, and whatever `open_data` throws. Failures while reading
// (a value that is neither a number nor a symbol, a data count that does not
// match the cells, the input's own errors) make get_next return EINVAL for a
// problem with the content, EIO for any other, and get_last_error the
// message; the stream stays failed. An `interrupted` thrown by the input
// makes it return EINTR, with get_last_error "interrupted".
//
// With `threads` above one, a dense data section (decoded reading, no KEYS,
// no selection, skip_empty, status or decimal_values) from a source that seeks is cut into
// ranges of about `range_bytes` (0: 1 MiB) at line ends, and read on that many
// threads, `open_data` opening one input per thread now; the batches are the
// same as on one thread. Anything else reads on one thread.
void export_arrow_stream(std::shared_ptr<const cube_metadata> metadata, data_opener open_data,
                         const export_choices& choices, std::int64_t batch_rows, ArrowArrayStream* out,
                         const reading_threads& threads = {});

// A byte range of a dense data section, cut at a line end as the threaded
// reading cuts it, for a reader that reads each range apart (a worker of a
// cluster). Offsets count from the section's first byte.
struct data_range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The ranges of about `range_bytes` (0: 1 MiB) of the section `section`
// stands on (its first byte; the stream is left anywhere). Empty for a
// section that is not cut so: the raw reading, KEYS, no cells, an input
// that cannot seek.
std::vector<data_range> cut_data_section(const cube_metadata& metadata, std::streambuf& section,
                                         std::uint64_t range_bytes);

// What a range holds, counted without reading its values.
struct data_range_count {
    std::uint64_t values = 0;
    std::uint64_t line_ends = 0;
    // False when the range cannot be read apart: a quoted value or a token
    // of control bytes at a cut.
    bool apart = true;
};
data_range_count count_data_range(const cube_metadata& metadata, std::streambuf& section,
                                  const data_range& range);

// A range with what precedes it: the cell of its first value and the data
// line it starts on (the values and line ends of the ranges before), and the
// values it holds.
struct data_part {
    data_range range;
    std::uint64_t first_cell = 0;
    std::uint64_t values = 0;
    std::uint64_t first_line = 0;
};

// export_arrow_stream over the cells of one part: its rows are the cube's
// rows first_cell to first_cell + values - 1. The choices are those a
// threaded reading takes (codes and labels; no selection, status, skipped
// cells or decimals), else std::invalid_argument. A part that holds more or
// fewer values fails the stream as a section with a wrong count does.
void export_arrow_part(std::shared_ptr<const cube_metadata> metadata, data_opener open_data,
                       const export_choices& choices, const data_part& part, std::int64_t batch_rows,
                       ArrowArrayStream* out);

}  // namespace tabulo
