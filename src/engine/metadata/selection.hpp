// Resolves a select_map once per export into per-position flags, so the
// per-cell test is one counter compared with zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo {

struct resolved_selection {
    bool filter_active = false;
    // Per dimension, one flag per position: 1 when rows may show it. Empty
    // vectors when the filter is not active.
    std::vector<std::vector<std::uint8_t>> allowed_positions;
};

// Keys and dimension names are matched after trim_item (in the raw reading
// names are trimmed already); requested strings match codes or labels
// byte for byte. Throws content_error listing every unknown dimension and
// every requested string that matches nothing.
resolved_selection resolve_selection(const select_map& select,
                                     const std::vector<dimension>& dimensions);
// The same; a decoded cube's message goes on with what there is to choose
// from (selection_hint).
resolved_selection resolve_selection(const select_map& select, const cube_metadata& metadata);

// An unknown value of a selection: the dimension's index and the request.
struct unknown_request {
    std::size_t dimension;
    std::string request;
};

// "; dimensions: a, b" when a name is unknown, "; values of a: ..." for a
// dimension with an unknown value, and where a name or a value is one in
// another language of the file, which.
std::string selection_hint(const cube_metadata& metadata, const std::vector<std::string>& unknown_dimensions,
                           const std::vector<unknown_request>& unknown_values);

}  // namespace tabulo
