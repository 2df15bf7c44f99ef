// tabulo.open(), tabulo.Cube and the classes it hands out. Content problems
// raise tabulo.PxError (a ValueError); file problems the OSError subclasses
// convert raises.
#pragma once

#include <pybind11/pybind11.h>

#include "cube.hpp"

namespace tabulo {

// The choices of an export of `source`: its encoding and language, and the
// columns and selection asked for. Throws TypeError when `select` is not a
// dict, conversion_error for what is inside it.
options export_options(const cube& source, bool include_codes, bool include_labels,
                       bool skip_empty, const pybind11::object& select, bool status);

void bind_cube(pybind11::module_& module);

}  // namespace tabulo
