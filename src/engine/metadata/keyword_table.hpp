// The keywords of the PX format and the form of each one's value, in one
// place: the statement reader and the check both judge a value by it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tabulo {

enum class value_form : std::uint8_t {
    text,         // quoted strings one after another, joined: "a" "b" across lines
    string,       // one quoted string
    string_list,  // quoted strings separated by commas
    integer,      // digits, bare (a quoted one is read too)
    yes_no,       // YES or NO
    date,         // "CCYYMMDD hh:mm"
    time_list,    // TLIST(A1,"1994"-"1996") or TLIST(A1),"1994","1995",...
    hierarchy,    // "root" and "parent":"child" items
    keys,         // VALUES or CODES
    yes_no_or_string,  // ELIMINATION: YES, NO or the value left when eliminated
    partition,    // PARTITIONED: a name, a start and a length
    data,         // DATA: the data section
};

struct keyword_info {
    std::string_view name;
    value_form form;
    // The reader builds the cube's cells or its texts from it: a slip in its
    // syntax refuses the file. Other keywords are kept as written and
    // judged only by a check.
    bool interpreted;
};

// Every keyword of the format's 2013 documentation, sorted by name.
std::span<const keyword_info> documented_keywords() noexcept;

// The keyword's entry; null for one the documentation does not list.
const keyword_info* find_keyword(std::string_view keyword) noexcept;

// Whether the value of `form` is a list of items (so a comma separates
// items rather than ends a text).
constexpr bool is_list_form(value_form form) noexcept {
    return form == value_form::string_list || form == value_form::time_list ||
           form == value_form::hierarchy || form == value_form::partition;
}

// Whether `item` is a HIERARCHIES pair as written: "parent":"child", spaces
// allowed around the colon. Kept and written as it stands.
bool is_hierarchy_pair(std::string_view item) noexcept;

}  // namespace tabulo
