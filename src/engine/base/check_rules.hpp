// The rules of a check by name, for the readers that report them: each
// names its row of the one table, check_rules.def.
#pragma once

#include <cstdint>

#include "tabulo/engine.hpp"

namespace tabulo {

// In the order of the table.
enum class rule : std::uint8_t {
#define TABULO_RULE(name, ...) name,
#include "base/check_rules.def"
#undef TABULO_RULE
    count,
};

const check_rule& rule_info(rule which) noexcept;

}  // namespace tabulo
