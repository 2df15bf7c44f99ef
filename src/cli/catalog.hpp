// `tabulo catalog`: the rows of a catalog as CSV or JSON text.
#pragma once

#include <string>
#include <vector>

#include "tabulo/catalog.hpp"

namespace tabulo::cli {

// A header line, then one line per table; a list's items ';'-separated, a
// dimension NAME:SIZE.
std::string catalog_csv(const std::vector<catalog_row>& rows);
// A JSON array, one object per table and line.
std::string catalog_json(const std::vector<catalog_row>& rows);

}  // namespace tabulo::cli
