// A dense data section read on several threads: cut into ranges at line
// ends, each range's values counted first (on every thread), then read by
// whichever thread is free and handed on in file order. What cannot be cut
// so (a quoted value or a held control token across a cut, a count that
// does not match the cells) is read on one thread, as before.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <vector>

#include "column_reader.hpp"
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
    // without KEYS, every cell kept, no status column.
    static bool applies(const cube_metadata& metadata, const export_choices& choices);

private:
    struct state;
    std::unique_ptr<state> state_;
};

inline constexpr std::uint64_t default_range_bytes = std::uint64_t{1} << 20;

}  // namespace tabulo
