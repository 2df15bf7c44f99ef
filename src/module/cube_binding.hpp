// tabulo.open(), tabulo.Cube and the classes it hands out. Content problems
// raise tabulo.PxError (a ValueError); file problems the OSError subclasses
// convert raises.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>

#include "cube.hpp"

namespace tabulo {

// The `select` argument of a Cube's exports. Throws TypeError when it is
// neither None nor a dict, conversion_error for what is inside it.
select_map cube_selection(const pybind11::object& select);

// Writes through `write` to a path (replaced atomically, and never the file
// at `input_path`) or to an object's write(), as every export does. `write`
// runs without the lock. Called with the lock held.
using output_writer = std::function<std::uint64_t(std::streambuf& output)>;
std::uint64_t write_output(const pybind11::object& output, const output_writer& write,
                           const std::string* input_path = nullptr);

// tabulo.PxError, once bind_cube() made it.
PyObject* content_error_type() noexcept;

void bind_cube(pybind11::module_& module);

}  // namespace tabulo
