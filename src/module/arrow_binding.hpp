// The Arrow PyCapsule interface of a cube: Cube.__arrow_c_stream__,
// Cube.__arrow_c_schema__ and Cube.to_arrow(), whose tabulo.ArrowStream
// carries the same two methods with the choices it was made with.
#pragma once

#include <pybind11/pybind11.h>

#include "cube.hpp"

namespace tabulo {

// Adds the methods to `cube_class` and the ArrowStream class to `module`.
// `px_error` is tabulo.PxError, raised for what the file or the selection says.
void bind_arrow(pybind11::module_& module, pybind11::class_<cube>& cube_class, PyObject* px_error);

}  // namespace tabulo
