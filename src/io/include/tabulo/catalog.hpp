// A whole database in one table: each PX file under a folder, and each one
// in a zip archive, with what names it, its shape and what a check finds.
#pragma once

#include <string>
#include <vector>

#include "tabulo/engine.hpp"
#include "tabulo/io.hpp"

namespace tabulo {

// The PX files under `folder`, at any depth, sorted: .px, .px.gz and .zip
// (any case). Throws conversion_error (file) when the folder cannot be read.
std::vector<std::string> px_files_under(const std::string& folder);

struct catalog_row {
    std::string path;
    std::string member;  // of a zip archive; "" for another file
    catalog_entry entry;
};

// One row per table of `inputs`: a folder stands for the files under it, a
// zip archive for each PX file it holds. `jobs` tables are read at a time;
// the rows keep the inputs' order. A source that cannot be read is a row
// with its problem. The MATRIX shared by two tables is a problem of the
// second, as `check` finds it. `hook` runs per block read, on any thread.
std::vector<catalog_row> catalog_tables(const std::vector<std::string>& inputs, unsigned jobs,
                                        const std::string& encoding, const interrupt_hook& hook = {});

}  // namespace tabulo
