// A private entry for Arrow consumers: a cube as an "arrow_array_stream"
// capsule, until a cube object carries __arrow_c_stream__ itself.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tabulo {

// `source` is a path (str) or the file's bytes. The capsule releases the
// stream when no consumer took it.
pybind11::capsule arrow_stream_capsule(const pybind11::object& source, bool include_codes,
                                       bool include_labels, bool skip_empty, bool status,
                                       const pybind11::object& select,
                                       const std::string& reading_name, std::int64_t batch_rows);

}  // namespace tabulo
