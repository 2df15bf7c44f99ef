// A cube as Arrow record batches, through the Arrow C data and C stream
// interfaces: a consumer (pyarrow, polars, duckdb, ...) imports the stream
// without any Arrow library in the engine.
#pragma once

#include <stdint.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>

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

// Opens a fresh input positioned on the first byte of the data section
// (metadata.data_offset bytes from the start of the file).
using data_opener = std::function<std::unique_ptr<std::streambuf>()>;

// The rows of one export are batches of this many rows at most.
inline constexpr std::int64_t default_batch_rows = 65536;

// The schema of an export: a struct whose children are the columns of
// column_names(), in order.
//  - a code or label column: dictionary-encoded utf8 (int32 indices into the
//    dimension's whole list of codes or labels, each text once: positions
//    with the same text share its index), not nullable; in the raw reading a
//    list that is not all UTF-8 goes as a binary dictionary;
//  - "value": float64, null for a missing value, 0 for nil;
//  - "status" (decoded reading with options.status): dictionary-encoded utf8,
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
void export_arrow_stream(std::shared_ptr<const cube_metadata> metadata, data_opener open_data,
                         const export_choices& choices, std::int64_t batch_rows, ArrowArrayStream* out);

}  // namespace tabulo
