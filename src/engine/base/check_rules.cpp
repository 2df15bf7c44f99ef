// The rules of a check, their table made from check_rules.def, and the
// filters that pick some of them.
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
#define TABULO_RULE(name, ...) {__VA_ARGS__},
#include "base/check_rules.def"
#undef TABULO_RULE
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

std::optional<problem> files_check::add(const std::string& file, const table_identity& identity) {
    if (identity.matrix.empty()) {
        return std::nullopt;
    }
    std::vector<seen>& before = with_matrix_[identity.matrix];
    std::vector<std::string> languages = identity.languages;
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
        return other.table.encoding == identity.encoding && same_languages(other);
    });
    if (twin != before.end()) {
        const check_rule& info = rule_info(rule::duplicate_matrix);
        found = problem{info.severity, error_kind::structure, {0, 0, "MATRIX"},
                        "'" + identity.matrix + "' is the MATRIX of " + twin->file + " too", info.id, {}};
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
            how = "in " + listed(other.table.languages) + " where this file is in " + listed(identity.languages);
        } else {
            how = "in " + other.table.encoding + " where this file is in " + identity.encoding;
        }
        const check_rule& info = rule_info(rule::table_variants);
        found = problem{info.severity, error_kind::structure, {0, 0, "MATRIX"},
                        "'" + identity.matrix + "' is the MATRIX of " + other.file + " too, " + how +
                            ": one table is one file, its languages in LANGUAGES",
                        info.id, {}};
    }
    before.push_back({file, identity});
    return found;
}

void rule_filter::select(std::string_view items) { add_items(selected_, items); }

void rule_filter::ignore(std::string_view items) { add_items(ignored_, items); }

bool rule_filter::keeps(std::string_view rule) const noexcept {
    return (selected_.empty() || any_prefix(selected_, rule)) && !any_prefix(ignored_, rule);
}

}  // namespace tabulo
