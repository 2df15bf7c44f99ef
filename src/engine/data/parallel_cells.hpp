// A dense data section read on several threads: cut into ranges at line
// ends, each range's values counted first (on every thread), then read by
// whichever thread is free and handed on in file order. What cannot be cut
// so (a quoted value or a held control token across a cut, a count that
// does not match the cells) is read on one thread, as before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <streambuf>
#include <vector>

#include "data/column_reader.hpp"
#include "metadata/selection.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

class parallel_cells {
public:
    // `inputs`: one per thread, each standing on the first byte of the data
    // section, seekable. `range_bytes`: the length of a range; 0 is the
    // default. Keeps a reference to `metadata` and `choices`.
    parallel_cells(const cube_metadata& metadata, const export_choices& choices,
                   std::vector<std::unique_ptr<std::streambuf>> inputs, std::uint64_t range_bytes);
    ~parallel_cells();
    parallel_cells(const parallel_cells&) = delete;
    parallel_cells& operator=(const parallel_cells&) = delete;

    // As column_reader::next, for rows that are consecutive cells.
    bool next(cell_columns& out);

    // Whether the reading can go on several threads: a dense decoded section
    // without KEYS, every cell kept, no status column, values as float64.
    static bool applies(const cube_metadata& metadata, const export_choices& choices);

    struct state;

private:
    std::unique_ptr<state> state_;
};

// Composes the rows of one range of a dense section into `output`; `rows`
// counts what was composed, also when this throws.
using range_composer = std::function<void(std::streambuf& part, std::streambuf& output,
                                          const cell_window& window, std::uint64_t& rows)>;

// A dense section's rows composed as text on several threads, each range's
// text handed to `emit` in order. Answers false, having composed nothing and
// left `input` where it stood, when the section cannot be read so (then the
// caller reads it on one thread). `rows` counts what was handed on, also when
// this throws.
bool compose_ranges_parallel(const cube_metadata& metadata, const export_choices& choices,
                             std::streambuf& input, const data_opener& open_more,
                             const reading_threads& threads, const range_composer& compose,
                             const std::function<void(std::string_view)>& emit, std::uint64_t& rows);

// The pieces of the cutting, for a reader that reads each range apart (in
// another process). Offsets below are the input's own; `base` is where the
// section starts.

// The first byte after the first line end at or after `from` - 1 (a CR LF
// pair whole), or `length`; `from` and `length` count from `base`.
std::streamoff section_line_end_after(std::streambuf& input, std::streamoff base, std::streamoff from,
                                      std::streamoff length);

struct section_count {
    std::uint64_t values = 0;
    std::uint64_t line_ends = 0;
    // A quoted value or a token of control bytes only at an end: the part
    // cannot be read apart.
    bool irregular = false;
};
section_count count_section_part(const cube_metadata& metadata, std::streambuf& input, std::streamoff begin,
                                 std::streamoff end);

// The bytes [begin, end) of a seekable `input`, which must outlive it.
std::unique_ptr<std::streambuf> section_part(std::streambuf& input, std::streamoff begin, std::streamoff end);

inline constexpr std::uint64_t default_range_bytes = std::uint64_t{1} << 20;

}  // namespace tabulo
