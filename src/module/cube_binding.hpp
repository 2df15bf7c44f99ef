// tabulo.open(), tabulo.Cube and the classes it hands out. Content problems
// raise tabulo.PxError (a ValueError); file problems the OSError subclasses
// convert raises.
#pragma once

#include <pybind11/pybind11.h>

#include "cube.hpp"

namespace tabulo {

// The `select` argument of a Cube's exports. Throws TypeError when it is
// neither None nor a dict, conversion_error for what is inside it.
select_map cube_selection(const pybind11::object& select);

void bind_cube(pybind11::module_& module);

}  // namespace tabulo
