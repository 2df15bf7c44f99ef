// What a cube's Arrow schema says of it, as JSON under the "tabulo" key:
// the table's metadata on the schema, each dimension's on its columns. The
// layout is the one the README documents; its version changes with any
// change a reader would notice.
#pragma once

#include <cstddef>
#include <string>

#include "tabulo/engine.hpp"

namespace tabulo {

inline constexpr const char* schema_metadata_key = "tabulo";
inline constexpr int schema_layout_version = 1;

// Decoded reading only: the raw reading's bytes are not known to be text.
std::string table_metadata_json(const cube_metadata& metadata);
std::string dimension_metadata_json(const cube_metadata& metadata, std::size_t dimension, bool codes);

}  // namespace tabulo
