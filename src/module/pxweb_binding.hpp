// tabulo.pxweb: tables of a statistics office's PxWeb API.
#pragma once

#include <pybind11/pybind11.h>

namespace tabulo {

void bind_pxweb(pybind11::module_& module);

}  // namespace tabulo
