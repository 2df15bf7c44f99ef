// Errors with their place: the text before a message that says where.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo {

// "line 15, STUB: " before `message`, as far as the place is known.
std::string placed(const error_place& place, std::string_view message);
// Throws content_error with that message.
[[noreturn]] void throw_placed(error_kind kind, error_place place, std::string_view message);

// Throws the selection error of a language the file does not have, listing
// those it has.
[[noreturn]] void throw_unknown_language(std::string_view language, const std::vector<std::string>& available);

}  // namespace tabulo
