// The `convert` entry: argument adaptation, dispatch to the path case or the
// object case, and the translation of failures into Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

namespace tabulo {

void convert(const pybind11::object& input, const pybind11::object& output, bool include_codes,
             bool include_labels, bool skip_empty, const pybind11::object& select);

// Turns conversion_error into RuntimeError with its whole message: decoded
// as UTF-8, each invalid byte shown as \xNN, NUL bytes kept.
void register_exception_translation();

}  // namespace tabulo
