// Output formats written from the engine's cells, beside CSV and Arrow.
#pragma once

#include <cstdint>
#include <streambuf>

#include "tabulo/engine.hpp"

namespace tabulo {

// Writes the cube, or the cells `choices.select` keeps, as one JSON-stat 2.0
// dataset (UTF-8 JSON) into `output`; `input` stands on the first byte of the
// data section. Decoded reading only. Returns the cells written. Throws as
// write_csv does.
//
// The dataset holds, in this order: "version", "class", "label" (TITLE),
// "source" (SOURCE), "updated", "note" (the cube's NOTEX and NOTE texts),
// "id", "size", "role", "dimension", "extension", "value", "status".
// - "updated": LAST-UPDATED, else the latest LAST-UPDATED of a content
//   value, else CREATION-DATE; "CCYYMMDD hh:mm" (":ss" allowed) becomes
//   "CCYY-MM-DDThh:mm:ss" and "CCYYMMDD" alone "CCYY-MM-DD", with no zone:
//   the file names none. Left out when absent or of another form.
// - "id": the dimension names, a repeated one made unique with "_2", "_3".
//   Category ids are the codes (the labels when the file has none), made
//   unique within a dimension the same way; a selection lists only the
//   positions it keeps, and "size" counts them.
// - "role": "time" for dimensions with TIMEVAL, "metric" for CONTVARIABLE's.
// - The metric dimension's categories carry "unit": {"label": units,
//   "decimals": n}, each part left out when empty or not an integer. With
//   no CONTVARIABLE, UNITS and DECIMALS go to "extension".
// - "value": one entry per cell, the last dimension fastest: numbers as the
//   file writes them, made valid JSON ("+3" -> 3, "007" -> 7, ".5" -> 0.5,
//   "1." -> 1); null for a missing value, 0 for nil. A token that is no
//   number throws content_error "value 'x' of cell a, b is neither a number
//   nor a data symbol" (what came before it is written).
// - "status" (with choices.status): value index -> the symbol of each cell
//   that is no number; left out when no cell has one. Only the cells with a
//   symbol are held until the values are written.
// include_codes, include_labels and skip_empty do not apply.
std::uint64_t write_jsonstat(const cube_metadata& metadata, std::streambuf& input,
                             std::streambuf& output, const export_choices& choices);

}  // namespace tabulo
