// tabulo.write_px(): a table in long form, read through the Arrow C stream
// interface, written as a PX file.
#pragma once

#include <pybind11/pybind11.h>

namespace tabulo {

// After bind_cube(): its errors are tabulo.PxError.
void bind_table(pybind11::module_& module);

}  // namespace tabulo
