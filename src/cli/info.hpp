// `tabulo info`: what a file holds, to choose a selection from.
#pragma once

#include <string>

#include "tabulo/engine.hpp"

namespace tabulo::cli {

// Prints the metadata of `input` as text, or as JSON; returns the exit status.
int run_info(const std::string& input, const std::string& member, const options& choices, bool json);

}  // namespace tabulo::cli
