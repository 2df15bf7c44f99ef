// Python signatures for help() and inspect.signature(). pybind11 starts a
// docstring with its own signature line, typed with names derived from C++,
// which inspect cannot read; each function gets instead a docstring in the
// form CPython reads a builtin's signature from, "name(params)\n--\n\n",
// without annotations: the stubs carry the types.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace tabulo {

// Every function of `module` and every method of its classes, but those
// named in `kept`, whose docstrings stay as pybind11 makes them.
void add_python_signatures(pybind11::module_& module, std::initializer_list<const char*> kept);

}  // namespace tabulo
