// Error messages of the Python module, in one place.
#pragma once

#include <string_view>

namespace tabulo::module_messages {

inline constexpr std::string_view select_not_dict =
    "select must be a dict mapping dimension name to a list of value codes/labels";

}  // namespace tabulo::module_messages
