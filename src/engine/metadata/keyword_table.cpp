#include "metadata/keyword_table.hpp"

#include <algorithm>
#include <iterator>

#include "base/byte_classes.hpp"

namespace tabulo {

namespace {

using enum value_form;

// Interpreted: the statements that decide the cells (dimensions, their
// values and codes, KEYS, the data symbols), the text they are read in
// (character set, languages) and the texts the cube presents as its own.
constexpr keyword_info keywords[] = {
    {"AGGREGALLOWED", yes_no, false},
    {"ATTRIBUTE-ID", string_list, false},
    {"ATTRIBUTE-TEXT", text, false},
    {"ATTRIBUTES", string_list, false},
    {"AUTOPEN", yes_no, false},
    {"AXIS-VERSION", string, false},
    {"BASEPERIOD", text, false},
    {"CELLNOTE", text, false},
    {"CELLNOTEX", text, false},
    {"CFPRICES", string, false},
    {"CHARSET", string, true},
    {"CODEPAGE", string, true},
    {"CODES", string_list, true},
    {"CONFIDENTIAL", integer, false},
    {"CONTACT", text, false},
    {"CONTENTS", text, true},
    {"CONTVARIABLE", string, true},
    {"COPYRIGHT", yes_no, false},
    {"CREATION-DATE", date, false},
    {"DATA", data, true},
    {"DATABASE", text, false},
    {"DATANOTE", string, false},
    {"DATANOTECELL", string, false},
    {"DATANOTESUM", string, false},
    {"DATASYMBOL1", string, true},
    {"DATASYMBOL2", string, true},
    {"DATASYMBOL3", string, true},
    {"DATASYMBOL4", string, true},
    {"DATASYMBOL5", string, true},
    {"DATASYMBOL6", string, true},
    {"DATASYMBOLNIL", string, true},
    {"DATASYMBOLSUM", string, true},
    {"DAYADJ", yes_no, false},
    {"DECIMALS", integer, true},
    {"DEFAULT-GRAPH", integer, false},
    {"DESCRIPTION", text, false},
    {"DESCRIPTIONDEFAULT", yes_no, false},
    {"DIRECTORY-PATH", string, false},
    {"DOMAIN", string, false},
    {"DOUBLECOLUMN", yes_no, false},
    {"ELIMINATION", yes_no_or_string, false},
    {"FIRST-PUBLISHED", date, false},
    {"HEADING", string_list, true},
    {"HIERARCHIES", hierarchy, false},
    {"HIERARCHYLEVELS", integer, false},
    {"HIERARCHYLEVELSOPEN", integer, false},
    {"HIERARCHYNAMES", string_list, false},
    {"INFO", text, false},
    {"INFOFILE", string, false},
    {"KEYS", keys, true},
    {"LANGUAGE", string, true},
    {"LANGUAGES", string_list, true},
    {"LAST-UPDATED", date, false},
    {"LINK", string, false},
    {"MAP", string, false},
    {"MATRIX", string, false},
    {"META-ID", string, false},
    {"NEXT-UPDATE", date, false},
    {"NOTE", text, false},
    {"NOTEX", text, false},
    {"OFFICIAL-STATISTICS", yes_no, false},
    {"PARTITIONED", partition, false},
    {"PRECISION", integer, true},
    {"PRESTEXT", integer, false},
    {"PX-SERVER", string, false},
    {"REFPERIOD", text, false},
    {"ROUNDING", integer, false},
    {"SEASADJ", yes_no, false},
    {"SHOWDECIMALS", integer, false},
    {"SOURCE", text, false},
    {"STOCKFA", string, false},
    {"STUB", string_list, true},
    {"SUBJECT-AREA", text, false},
    {"SUBJECT-CODE", string, false},
    {"SURVEY", text, false},
    {"SYNONYMS", string_list, false},
    {"TABLEID", string, false},
    {"TIMEVAL", time_list, false},
    {"TITLE", text, true},
    {"UNITS", text, true},
    {"UPDATE-FREQUENCY", string, false},
    {"VALUENOTE", text, false},
    {"VALUENOTEX", text, false},
    {"VALUES", string_list, true},
    {"VARIABLE-TYPE", string, false},
    {"VARIABLECODE", string, false},
};

constexpr bool sorted_by_name() {
    for (std::size_t i = 1; i < std::size(keywords); ++i) {
        if (!(keywords[i - 1].name < keywords[i].name)) {
            return false;
        }
    }
    return true;
}
static_assert(sorted_by_name(), "find_keyword searches the table by halves");

}  // namespace

std::span<const keyword_info> documented_keywords() noexcept { return keywords; }

const keyword_info* find_keyword(std::string_view keyword) noexcept {
    const auto* found =
        std::lower_bound(std::begin(keywords), std::end(keywords), keyword,
                         [](const keyword_info& entry, std::string_view name) { return entry.name < name; });
    return found != std::end(keywords) && found->name == keyword ? found : nullptr;
}

// Whether `item` is "parent":"child", spaces allowed around the colon.
bool is_hierarchy_pair(std::string_view item) noexcept {
    using byte_class::is_space;
    if (item.size() < 5 || item.front() != '"' || item.back() != '"') {
        return false;
    }
    const std::size_t first_close = item.find('"', 1);
    std::size_t i = first_close + 1;
    while (i < item.size() && is_space(item[i])) {
        ++i;
    }
    if (i == item.size() || item[i] != ':') {
        return false;
    }
    ++i;
    while (i < item.size() && is_space(item[i])) {
        ++i;
    }
    return i < item.size() - 1 && item[i] == '"' && item.find('"', i + 1) == item.size() - 1;
}

}  // namespace tabulo
