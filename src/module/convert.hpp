// The `convert` entry: argument adaptation, dispatch to the path case or the
// object case, and the translation of failures into Python exceptions.
//
// A str, bytes or os.PathLike names a file (os.fsencode); anything else is
// an object with read() or write(). Two paths convert without the lock. An
// object input is read whole, then converted into the path without the lock.
// A path input into an object streams with the lock held, let go for each
// read. Output to a path is atomic, see output_file_buf.
#pragma once

#include <pybind11/pybind11.h>

namespace tabulo {

void convert(const pybind11::object& input, const pybind11::object& output, bool include_codes,
             bool include_labels, bool skip_empty, const pybind11::object& select);

// Turns conversion_error into RuntimeError with its whole message: decoded
// as UTF-8, each invalid byte shown as \xNN, NUL bytes kept. An io_error
// becomes an instance of both the OSError subclass Python picks for its
// errno and RuntimeError, with errno, strerror and filename set.
void register_exception_translation();

}  // namespace tabulo
