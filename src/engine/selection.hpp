// Resolves a select_map once per conversion into per-position flags, so the
// per-cell test is one counter compared with zero.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "string_list.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

struct resolved_selection {
    bool filter_active = false;
    // Per dimension, one flag per position: 1 when rows may show it.
    std::vector<std::vector<std::uint8_t>> allowed_positions;
    // Dimensions whose current position is not allowed; valid for the first
    // cell when returned, kept up to date by the row emitter.
    std::uint64_t excluded_count = 0;
};

// Keys are matched after trim_item; requested strings match codes or labels
// byte for byte. Throws conversion_error listing every unknown dimension and
// every requested string that matches nothing.
resolved_selection resolve_selection(const select_map& select,
                                     const std::vector<std::string>& dimension_order,
                                     const std::vector<const string_list*>& label_lists,
                                     const std::vector<const string_list*>& code_lists);

}  // namespace tabulo
