// Turns the `select` argument of convert into the engine's select_map.
#pragma once

#include <pybind11/pybind11.h>

#include "tabulo/engine.hpp"

namespace tabulo {

// None gives an empty map; a dict (or subclass, read from its own storage)
// gives str(key) -> [str(item) for item in value], UTF-8, first key wins. A
// value that is a str, or bytes in UTF-8, is one item.
// Throws conversion_error for any other type; Python exceptions raised by
// str() or iteration pass through as pybind11::error_already_set.
select_map make_select_map(const pybind11::handle& select);

}  // namespace tabulo
