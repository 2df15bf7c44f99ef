// The rules of a check by name, for the readers that report them: each
// names its entry of the one table in check_rules.cpp.
#pragma once

#include <cstdint>

#include "tabulo/engine.hpp"

namespace tabulo {

// In the order of the table.
enum class rule : std::uint8_t {
    unreadable,
    bad_encoding,
    syntax,
    stray_quote,
    unclosed_quote,
    swallowed_statement,
    stray_quote_in_text,
    unquoted_item,
    line_length,
    unknown_keyword,
    given_again,
    value_form,
    date_form,
    decimals_range,
    language_unlisted,
    mandatory_keyword,
    codepage_mismatch,
    empty_value,
    undeclared_language,
    untranslated_text,
    structure,
    not_a_dimension,
    no_dimensions,
    no_values,
    codes_count,
    translated_names,
    translated_values,
    stand_in,
    untranslated_language,
    timeval_count,
    timeval_times,
    period_form,
    duplicate_code,
    duplicate_label,
    content_units,
    data_count,
    not_a_number,
    extra_decimals,
    number_out_of_range,
    unknown_key,
    duplicate_key_row,
    data_end,
    duplicate_matrix,
    table_variants,
    count,
};

const check_rule& rule_info(rule which) noexcept;

}  // namespace tabulo
