// tabulo.open(), tabulo.Cube and the classes it hands out. Content problems
// raise tabulo.PxError (a ValueError); file problems the OSError subclasses
// convert raises.
#pragma once

#include <pybind11/pybind11.h>

namespace tabulo {

void bind_cube(pybind11::module_& module);

}  // namespace tabulo
