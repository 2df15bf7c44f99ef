// Names made unique, for the columns of an export and the ids of JSON-stat.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tabulo {

// `names` made unique in order: a name met before in the list, or one of
// `reserved`, takes the first free suffix "_2", "_3", ...; free means that
// no name of the list, no reserved name and no name made before holds it.
// So a name as given is never renamed for another's suffix.
std::vector<std::string> unique_names(std::vector<std::string> names,
                                      const std::vector<std::string_view>& reserved = {});

}  // namespace tabulo
