// `tabulo info`: what a file holds, to choose a selection from.
#pragma once

#include <string>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo::cli {

// Prints the metadata of `input` as text, or as JSON; returns the exit status.
int run_info(const std::string& input, const std::string& member, const options& choices, bool json);

// `tabulo check`: every problem of each input, as text or one JSON object
// per input and line; 0 when no input has an error, 1 when one has.
int run_check(const std::vector<std::string>& inputs, const std::string& encoding, bool json);

}  // namespace tabulo::cli
