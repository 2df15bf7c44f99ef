// The rules of a check: the one table of them. An id, once given, keeps
// its meaning; a rule that goes away leaves its id unused.
#include "base/check_rules.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tabulo {

namespace {

constexpr severity E = severity::error;
constexpr severity W = severity::warning;

// In the order of enum rule, which is the order of the ids.
constexpr std::array<check_rule, static_cast<std::size_t>(rule::count)> table{{
    {"PX001", E, "unreadable", "the input can be opened and read: a file, archive or bound of the reader",
     "-"},
    {"PX002", E, "encoding", "the text is in a known character set and its bytes are valid in it",
     "3.3 CODEPAGE"},
    {"PX100", E, "syntax", "each statement parses as KEYWORD[lang](\"subkey\")=values;",
     "2 Getting started"},
    {"PX101", E, "stray-quote",
     "a quoted item of a keyword the readers interpret is followed by a comma, ';' or another quoted string only",
     "2 Getting started"},
    {"PX102", E, "unclosed-quote", "every quote is closed on its line", "2 Getting started"},
    {"PX103", E, "swallowed-statement",
     "a text whose closing quote is followed by more text does not run into the next statement (a ';' missing)",
     "2 Getting started"},
    {"PX104", W, "stray-quote-in-text",
     "a quoted text of a keyword the readers keep as written is quoted strings only",
     "2 Getting started"},
    {"PX105", E, "unquoted-item",
     "a text item stands in quotes; only numbers, YES/NO and TLIST stand bare", "2 Getting started"},
    {"PX106", W, "line-length",
     "a line of the metadata holds at most 256 characters; a longer text goes on as another quoted string, a "
     "longer list after a comma, on the next line",
     "Keywords with long texts (256 per line); 3.2 HEADING"},
    {"PX110", W, "unknown-keyword", "every keyword is one the format lists", "3.1 Alphabetical list of keywords"},
    {"PX111", W, "given-again", "a keyword with the same language and subkeys is given once; the first stands",
     "2 Getting started"},
    {"PX112", W, "value-form",
     "a value has its keyword's form: YES/NO, an integer, a time list, VALUES/CODES, a partition",
     "3.2 Mandatory keywords, 3.3 Optional keywords"},
    {"PX113", W, "date-form", "a date is written \"CCYYMMDD hh:mm\"", "3.3 CREATION-DATE, LAST-UPDATED"},
    {"PX114", W, "decimals-range", "DECIMALS and SHOWDECIMALS are from 0 to 15", "3.2 DECIMALS, 3.3 SHOWDECIMALS"},
    {"PX115", W, "language-unlisted", "LANGUAGE is among LANGUAGES", "3.3 LANGUAGES"},
    {"PX116", W, "mandatory-keyword",
     "MATRIX, SUBJECT-CODE, SUBJECT-AREA, CONTENTS, UNITS, DECIMALS and TITLE (or DESCRIPTION) are given",
     "3.2 Mandatory keywords"},
    {"PX117", W, "codepage-mismatch", "CODEPAGE names the character set the text is written in", "3.3 CODEPAGE"},
    {"PX118", W, "empty-value", "a mandatory keyword's value is not empty", "3.2 Mandatory keywords"},
    {"PX119", W, "undeclared-language",
     "a statement's language is among LANGUAGES (the readers pass over the others)", "3.3 LANGUAGES"},
    {"PX120", W, "untranslated-text",
     "every language with statements of its own gives SUBJECT-AREA, CONTENTS, UNITS and TITLE (or DESCRIPTION) "
     "in it", "3.2 Mandatory keywords, 3.3 LANGUAGES"},
    {"PX200", E, "structure", "the statements make one cube", "3.2 STUB, HEADING, VALUES"},
    {"PX201", E, "not-a-dimension", "VALUES and CODES name a dimension that STUB or HEADING lists",
     "3.2 VALUES, 3.3 CODES"},
    {"PX202", E, "no-dimensions", "STUB or HEADING names at least one dimension", "3.2 STUB, HEADING"},
    {"PX203", E, "no-values", "every dimension has a VALUES statement", "3.2 VALUES"},
    {"PX204", E, "codes-count", "CODES lists as many codes as VALUES lists values", "3.3 CODES"},
    {"PX205", E, "translated-names", "STUB and HEADING list as many dimensions in every language",
     "3.3 LANGUAGES"},
    {"PX206", E, "translated-values", "a translated VALUES lists as many values as the default language's",
     "3.3 LANGUAGES"},
    {"PX207", W, "stand-in", "every language translates STUB, HEADING and VALUES", "3.3 LANGUAGES"},
    {"PX208", W, "untranslated-language", "every language of LANGUAGES has statements of its own",
     "3.3 LANGUAGES"},
    {"PX209", W, "timeval-count", "TIMEVAL lists as many times as its dimension has VALUES", "3.3 TIMEVAL"},
    {"PX210", W, "timeval-times", "the times TIMEVAL lists are the VALUES (or CODES) of its dimension, in order",
     "3.3 TIMEVAL"},
    {"PX211", W, "period-form",
     "the times of a time dimension are written as its TIMEVAL scale says: A1 CCYY, H1 CCYYH, Q1 CCYYQ, "
     "M1 CCYYMM, W1 CCYYWW",
     "3.3 TIMEVAL"},
    {"PX212", E, "duplicate-code", "the codes of a dimension are distinct", "3.3 CODES"},
    {"PX213", E, "duplicate-label", "the values of a dimension without CODES are distinct", "3.2 VALUES"},
    {"PX214", W, "content-units", "every value of the CONTVARIABLE dimension has its UNITS(\"value\")",
     "3.2 UNITS, 3.3 CONTVARIABLE"},
    {"PX300", E, "data-count", "the data section holds one value per cell", "3.2 DATA"},
    {"PX301", E, "not-a-number", "every data value is a number or a data symbol",
     "3.2 DATA, 3.3 DATASYMBOL1-6, DATASYMBOLNIL"},
    {"PX302", W, "extra-decimals", "no data value has more decimals than DECIMALS says", "3.2 DECIMALS"},
    {"PX303", E, "number-out-of-range", "every number is one float64 holds: not past its largest, nor a "
     "nonzero value below its smallest", "3.2 DATA"},
    {"PX304", E, "unknown-key", "every key of a KEYS row names a value (or code, as KEYS says) of its dimension",
     "3.3 KEYS"},
    {"PX305", E, "duplicate-key-row", "no two KEYS rows name the same row", "3.3 KEYS"},
    {"PX306", W, "data-end", "a ';' follows the data section's last value", "3.2 DATA"},
    {"PX900", W, "duplicate-matrix",
     "no two files of a folder have the same MATRIX (in the same encoding and languages)", "3.2 MATRIX"},
    {"PX901", W, "table-variants",
     "a table is not published again in another encoding or other languages: one file holds its languages",
     "3.2 MATRIX, 3.3 LANGUAGES, CODEPAGE"},
}};

}  // namespace

const check_rule& rule_info(rule which) noexcept { return table[static_cast<std::size_t>(which)]; }

std::span<const check_rule> check_rules() noexcept { return table; }

problem::problem(tabulo::severity severity_, error_kind kind_, error_place place_, std::string message_,
                 std::string_view rule_, std::vector<std::string> languages_)
    : severity(severity_), kind(kind_), place(std::move(place_)), message(std::move(message_)), rule(rule_),
      languages(std::move(languages_)) {}

problem problem_of(const conversion_error& failure) {
    rule which = rule::unreadable;
    switch (failure.kind()) {
    case error_kind::encoding:
        which = rule::bad_encoding;
        break;
    case error_kind::syntax:
        which = rule::syntax;
        break;
    case error_kind::structure:
        which = rule::structure;
        break;
    case error_kind::data:
        which = rule::data_count;
        break;
    default:
        break;
    }
    return problem{severity::error, failure.kind(), failure.place(), std::string(failure.text()),
                   rule_info(which).id, {}};
}

namespace {

void add_items(std::vector<std::string>& items, std::string_view text) {
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            const bool known = std::any_of(table.begin(), table.end(), [item](const check_rule& r) {
                return r.id.starts_with(item);
            });
            if (!known) {
                throw content_error("no rule's id starts with '" + std::string(item) + "'",
                                    error_kind::usage);
            }
            items.emplace_back(item);
        }
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
}

bool any_prefix(const std::vector<std::string>& items, std::string_view id) {
    return std::any_of(items.begin(), items.end(),
                       [id](const std::string& item) { return id.starts_with(item); });
}

}  // namespace

std::optional<problem> files_check::add(const std::string& file, const table_identity& table) {
    if (table.matrix.empty()) {
        return std::nullopt;
    }
    std::vector<seen>& before = with_matrix_[table.matrix];
    std::vector<std::string> languages = table.languages;
    std::sort(languages.begin(), languages.end());
    // A file that names no language may be in any.
    const auto same_languages = [&languages](const seen& other) {
        if (languages.empty() || other.table.languages.empty()) {
            return true;
        }
        std::vector<std::string> theirs = other.table.languages;
        std::sort(theirs.begin(), theirs.end());
        return theirs == languages;
    };
    std::optional<problem> found;
    // A copy in the same text and languages is the same table twice; one in
    // another is a translation or another encoding that should be the same file.
    const auto twin = std::find_if(before.begin(), before.end(), [&](const seen& other) {
        return other.table.encoding == table.encoding && same_languages(other);
    });
    if (twin != before.end()) {
        const check_rule& info = rule_info(rule::duplicate_matrix);
        found = problem{info.severity, error_kind::structure, {0, 0, "MATRIX"},
                        "'" + table.matrix + "' is the MATRIX of " + twin->file + " too", info.id, {}};
    } else if (!before.empty()) {
        const seen& other = before.front();
        const auto listed = [](const std::vector<std::string>& items) {
            std::string out;
            for (const std::string& item : items) {
                out += (out.empty() ? "" : ", ") + item;
            }
            return out;
        };
        std::string how;
        if (!same_languages(other)) {
            how = "in " + listed(other.table.languages) + " where this file is in " + listed(table.languages);
        } else {
            how = "in " + other.table.encoding + " where this file is in " + table.encoding;
        }
        const check_rule& info = rule_info(rule::table_variants);
        found = problem{info.severity, error_kind::structure, {0, 0, "MATRIX"},
                        "'" + table.matrix + "' is the MATRIX of " + other.file + " too, " + how +
                            ": one table is one file, its languages in LANGUAGES",
                        info.id, {}};
    }
    before.push_back({file, table});
    return found;
}

void rule_filter::select(std::string_view items) { add_items(selected_, items); }

void rule_filter::ignore(std::string_view items) { add_items(ignored_, items); }

bool rule_filter::keeps(std::string_view rule) const noexcept {
    return (selected_.empty() || any_prefix(selected_, rule)) && !any_prefix(ignored_, rule);
}

}  // namespace tabulo
