// The check of a file: every problem of its metadata and its data section.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <cstring>

#include "base/check_rules.hpp"
#include "base/messages.hpp"
#include "base/number_text.hpp"
#include "base/transcoding.hpp"
#include "base/value_classes.hpp"
#include "base/value_text.hpp"
#include "data/cell_driver.hpp"
#include "data/tokenizer.hpp"
#include "metadata/selection.hpp"
#include "metadata/statement_reader.hpp"
#include "tabulo/engine.hpp"


namespace tabulo {


namespace {

// Whether the default language's cube cannot be made after this problem of
// its building: no dimensions, a dimension without values, codes that do
// not match its values.
bool blocks_the_data(const problem& found) {
    for (const rule which : {rule::structure, rule::no_dimensions, rule::no_values, rule::codes_count,
                             rule::not_a_dimension}) {
        if (found.rule == rule_info(which).id) {
            return true;
        }
    }
    return false;
}

// What a check looks at in each value of the data section, in one pass
// over its bytes: numbers as most files write them (digits, a sign, one
// point) are judged here; anything else goes to the full number grammar.
struct data_look {
    data_look(const cube_metadata& metadata_, const resolved_selection& selection_,
              const problem_handler& on_problem_, int declared_)
        : metadata(metadata_), selection(selection_), on_problem(on_problem_), declared(declared_) {}

    const cube_metadata& metadata;
    const resolved_selection& selection;
    const problem_handler& on_problem;
    const int declared;  // decimals DECIMALS or PRECISION allow, -1 for any
    std::function<std::uint64_t()> reading;  // the data line of the value in hand
    std::uint64_t cells = 0;  // handed over so far
    // Past the first hundred values that are no numbers, the rest are counted.
    std::uint64_t not_numbers = 0;
    std::uint64_t first_unlisted_line = 0;
    std::optional<problem> first_extra;
    std::uint64_t extra_decimals = 0;
    // The shape of a dense section: each stub row (row_cells values) starts
    // a line of its own, or every value stands on one line. 0: not looked at.
    std::uint64_t row_cells = 0;
    std::uint64_t row_left = 0;  // values of the row in hand still to come
    std::uint64_t first_line = 0;
    std::uint64_t last_line = 0;  // of the value that ended the row before; in the end, the last
    std::uint64_t rows_mid_line = 0;
    std::uint64_t first_mid_line = 0;

    // Copied into the driver twice: the state stays here.
    struct on_cell {
        data_look* look;
        [[gnu::always_inline]] bool operator()(cell_cursor& cursor, std::string_view token, value_kind kind) const {
            return look->see(cursor, token, kind);
        }
    };

    // Most values: an optional '-', digits and at most one point, short
    // enough that no float64 bound is near.
    [[gnu::always_inline]] bool see(cell_cursor& cursor, std::string_view token, value_kind kind) {
        ++cells;
        if (row_cells != 0) [[unlikely]] {
            if (row_left == 0) {
                row_starts();
            }
            if (--row_left == 0) {
                last_line = reading();
            }
        }
        if (kind != value_kind::number) {
            return false;
        }
        const char* p = token.data();
        const std::size_t n = token.size();
        std::size_t i = n != 0 && p[0] == '-' ? 1 : 0;
        // Up to 8 bytes past the sign (most values): judged 8 bytes at once.
        std::uint64_t mantissa = 0;
        std::size_t short_decimals = 0;
        if (n - i - 1 < 8 && parse_short_decimal(p + i, n - i, mantissa, short_decimals)) [[likely]] {
            if (declared >= 0 && short_decimals > static_cast<std::size_t>(declared)) [[unlikely]] {
                too_many_decimals(token, short_decimals);
            }
            return false;
        }
        const std::size_t first = i;
        std::size_t point = n;
        for (; i < n; ++i) {
            const char c = p[i];
            if (static_cast<unsigned char>(c - '0') < 10) {
                continue;
            }
            if (c != '.' || point != n) {
                break;
            }
            point = i;
        }
        const std::size_t digits = n - first - (point != n ? 1 : 0);
        if (i != n || digits == 0 || n > 300) [[unlikely]] {
            see_other(cursor, token);
            return false;
        }
        if (point != n && declared >= 0 && n - point - 1 > static_cast<std::size_t>(declared)) [[unlikely]] {
            too_many_decimals(token, n - point - 1);
        }
        return false;
    }

    [[gnu::noinline]] void row_starts() {
        row_left = row_cells;
        const std::uint64_t line = reading();
        if (cells == 1) {
            first_line = line;
            return;
        }
        if (line == last_line && ++rows_mid_line == 1) {
            first_mid_line = line;
        }
    }

    std::uint64_t line_in_file() const {
        const std::uint64_t line = reading ? reading() : 0;
        return line == 0 ? 0 : metadata.data_line + line;
    }

    [[gnu::noinline]] void too_many_decimals(std::string_view token, std::size_t decimals) {
        if (++extra_decimals == 1) {
            first_extra = problem{severity::warning, error_kind::data, {line_in_file(), 0, "DATA"},
                                  "'" + std::string(token) + "' has " + std::to_string(decimals) +
                                      " decimals where DECIMALS says " + std::to_string(declared),
                                  rule_info(rule::extra_decimals).id, {}};
        }
    }

    [[gnu::noinline]] void see_other(cell_cursor& cursor, std::string_view token) {
        const number_form form = number_form_of(token);
        if (form == number_form::number) {
            // An exponent moves the point: 1.25E2 has no decimals.
            const number_parts parts = split_number(token);
            long exponent = 0;
            std::from_chars(parts.exponent.data(), parts.exponent.data() + parts.exponent.size(), exponent);
            const long written = static_cast<long>(parts.fraction.size()) - (parts.exponent_negative ? -exponent : exponent);
            if (declared >= 0 && written > declared) {
                too_many_decimals(token, static_cast<std::size_t>(written));
            }
            return;
        }
        if (++not_numbers > problem_caps::listed) {
            if (not_numbers == problem_caps::listed + 1) {
                first_unlisted_line = line_in_file();
            }
            return;
        }
        // The place of a dense section's cell from its index; KEYS rows
        // move their own cursor.
        std::optional<cell_cursor> at;
        if (metadata.keys.empty()) {
            at.emplace(metadata.dimensions, selection);
            at->seek(cells - 1);
        }
        // No reader can take it as a number, nor can a numeric output hold it.
        on_problem(problem{severity::error, error_kind::data, {line_in_file(), 0, "DATA"},
                           not_a_number_message(metadata, (at ? *at : cursor).position(), token, form),
                           rule_info(form == number_form::other ? rule::not_a_number
                                                                : rule::number_out_of_range).id, {}});
    }
};

}  // namespace

namespace {

// check_px, leaving in `kept` the default language's metadata when it
// could be read.
void check_keeping(std::streambuf& input, const std::string& encoding, const problem_handler& on_problem,
                   const std::function<void()>& poll, table_identity* table, cube_metadata* kept) {
    // Problems of the metadata are found in several passes: held, then
    // handed on in file order. Those of the data come in order. Past a
    // hundred of one family, the rest are counted.
    std::vector<problem> held;
    const problem_handler hold = [&held](const problem& found) { held.push_back(found); };
    problem_caps caps;
    const reporter report(&hold, &caps);
    const auto stopped_by = [](const conversion_error& failure) {
        if (failure.kind() == error_kind::interrupted) {
            throw;  // the user's, not the file's
        }
        return problem_of(failure);  // the place is the problem's own
    };
    const auto hand_on = [&] {
        caps.summarize(hold);
        std::stable_sort(held.begin(), held.end(), [](const problem& a, const problem& b) {
            return a.place.line < b.place.line;
        });
        // A statement that stands in for several languages is judged in
        // each: once said is enough, with the languages it was found in.
        const auto same = [](const problem& a, const problem& b) {
            return a.rule == b.rule && a.place.column == b.place.column && a.place.keyword == b.place.keyword &&
                   a.message == b.message;
        };
        std::vector<problem> once;
        std::size_t line_start = 0;  // where the problems of the current line begin in once
        for (problem& found : held) {
            if (once.empty() || once.back().place.line != found.place.line) {
                line_start = once.size();
            }
            const auto said = std::find_if(once.begin() + static_cast<std::ptrdiff_t>(line_start), once.end(),
                                           [&](const problem& p) { return same(p, found); });
            if (said == once.end()) {
                once.push_back(std::move(found));
                continue;
            }
            for (std::string& language : found.languages) {
                if (std::find(said->languages.begin(), said->languages.end(), language) == said->languages.end()) {
                    said->languages.push_back(std::move(language));
                }
            }
        }
        for (const problem& found : once) {
            on_problem(found);
        }
        held.clear();
    };
    const auto found_in = [&held](std::size_t from, const std::string& language) {
        for (std::size_t i = from; i < held.size(); ++i) {
            held[i].languages.assign(1, language);
        }
    };
    counting_reader reader(input);
    poller progress(poll);
    cube_metadata metadata;
    bool default_failed = false;  // the cube of the default language cannot be read
    try {
        metadata = read_decoded_statements(reader, encoding, {}, progress, report);
        check_statements(metadata, progress, report);
        cube_builder builder(metadata, progress, report);
        const std::size_t before_build = held.size();
        builder.build(metadata, "");
        const bool several = metadata.languages.size() > 1 && !metadata.language.empty();
        if (several) {
            found_in(before_build, metadata.language);
        }
        // Only a cube that cannot be made keeps the data from being read: a
        // slip in another statement still leaves the cells to count.
        default_failed = std::any_of(held.begin() + static_cast<std::ptrdiff_t>(before_build), held.end(),
                                     [](const problem& p) { return blocks_the_data(p); });
        // A language with no statement of its own reads as the default
        // language: one warning says so, and no cube is built for it.
        std::unordered_map<std::string_view, std::size_t> own_statements;
        for (const statement& s : metadata.statements) {
            progress.tick();
            if (!s.language.empty()) {
                ++own_statements[s.language];
            }
        }
        const statement* listing = metadata.find_exact("LANGUAGES", "", {});
        for (const std::string& language : metadata.languages) {
            progress.tick();
            if (language == metadata.language) {
                continue;
            }
            if (!own_statements.contains(language)) {
                report.warning(rule::untranslated_language, {listing != nullptr ? listing->line : 0, 0, "LANGUAGES"},
                               "no statement in '" + language + "': the default language's stand in",
                               messages::family_untranslated);
                continue;
            }
            cube_metadata other;
            const std::size_t before = held.size();
            try {
                builder.build(other, language);
            } catch (const conversion_error& failure) {
                held.push_back(stopped_by(failure));
            }
            if (several) {
                found_in(before, language);
            }
        }
    } catch (const conversion_error& failure) {
        held.push_back(stopped_by(failure));
        hand_on();
        return;
    } catch (const reading_stopped&) {
        hand_on();
        return;
    }
    hand_on();
    if (kept != nullptr) {
        *kept = metadata;
    }
    if (table != nullptr) {
        const statement* named = metadata.find_exact("MATRIX", "", {});
        table->matrix = named != nullptr && !named->values.empty() ? std::string(named->values[0]) : std::string();
        table->encoding = metadata.encoding;
        table->languages = metadata.languages;
    }
    if (default_failed || metadata.cells() == 0) {
        return;  // no cube to count the values of
    }
    const resolved_selection selection = resolve_selection({}, metadata.dimensions);
    // More decimals than DECIMALS (or a PRECISION) declares: the first is
    // named, the rest counted.
    int declared = -1;
    if (!metadata.decimals.empty() && metadata.decimals.size() <= 2 &&
        std::all_of(metadata.decimals.begin(), metadata.decimals.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
        declared = std::stoi(metadata.decimals);
        for (const statement& s : metadata.statements) {
            const std::string_view precision = s.keyword == "PRECISION" && !s.values.empty()
                                                   ? s.values[0] : std::string_view();
            if (!precision.empty() && precision.size() <= 2 &&
                std::all_of(precision.begin(), precision.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                declared = std::max(declared, std::stoi(std::string(precision)));
            }
        }
    }
    data_look look{metadata, selection, on_problem, declared};
    std::optional<problem> stop;
    try {
        // A KEYS file's rows are read as the driver is made. A dense section
        // needs no cursor: a cell's place is worked out from its index when
        // a problem names it.
        cell_driver<data_look::on_cell> driver(metadata, input, selection, data_look::on_cell{&look},
                                               !metadata.keys.empty());
        look.reading = [&driver] { return driver.data_line(); };
        if (metadata.keys.empty()) {
            look.row_cells = 1;
            for (const dimension& dim : metadata.dimensions) {
                look.row_cells *= dim.in_heading ? dim.size() : 1;
            }
        }
        driver.run();
        if (!driver.closed()) {
            // Every reader takes the end of the input for it.
            const std::uint64_t line = driver.last_line();
            on_problem(problem{severity::warning, error_kind::data,
                               {metadata.data_line == 0 ? 0 : metadata.data_line + line, 0, "DATA"},
                               "no ';' ends the data section", rule_info(rule::data_end).id, {}});
        }
    } catch (const conversion_error& failure) {
        stop = stopped_by(failure);
        if (const auto* keys = dynamic_cast<const key_error*>(&failure)) {
            stop->rule = rule_info(keys->broken()).id;
        }
    }
    // Rows that share a line are the section on one line when it all is.
    if (look.rows_mid_line != 0 && look.last_line != look.first_line && !stop) {
        std::string message = "a stub row begins in the middle of a data line";
        if (look.rows_mid_line > 1) {
            message += " (" + std::to_string(look.rows_mid_line) + " rows)";
        }
        message += ": each row of " + std::to_string(look.row_cells) +
                   (look.row_cells == 1 ? " value" : " values") + " starts a line of its own";
        on_problem(problem{severity::warning, error_kind::data,
                           {metadata.data_line + look.first_mid_line, 0, "DATA"}, std::move(message),
                           rule_info(rule::data_shape).id, {}});
    }
    std::optional<problem>& first_extra = look.first_extra;
    const std::uint64_t extra_decimals = look.extra_decimals;
    const std::uint64_t not_numbers = look.not_numbers;
    const std::uint64_t first_unlisted_line = look.first_unlisted_line;
    constexpr std::uint64_t listed_values = problem_caps::listed;
    if (first_extra) {
        if (extra_decimals > 1) {
            first_extra->message += " (" + std::to_string(extra_decimals) + " values have more than that)";
        }
        on_problem(std::move(*first_extra));
    }
    if (not_numbers > listed_values) {
        std::string message = std::to_string(not_numbers - listed_values);
        message += messages::more_not_numbers_from;
        message += std::to_string(first_unlisted_line);
        message += messages::more_not_numbers_tail;
        on_problem(problem{severity::error, error_kind::data, {first_unlisted_line, 0, "DATA"},
                           std::move(message), rule_info(rule::not_a_number).id, {}});
    }
    if (stop) {
        on_problem(std::move(*stop));
    }
}

// The dimension TIMEVAL gives a scale, else the one it names; -1 when none.
std::ptrdiff_t time_dimension(const cube_metadata& metadata) {
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        if (!metadata.dimensions[d].time_scale.empty()) {
            return static_cast<std::ptrdiff_t>(d);
        }
    }
    for (const statement& s : metadata.statements) {
        if (s.keyword != "TIMEVAL" || s.subkeys.empty() || (s.language != metadata.language && !s.language.empty())) {
            continue;
        }
        for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
            if (metadata.dimensions[d].name == s.subkeys[0]) {
                return static_cast<std::ptrdiff_t>(d);
            }
        }
    }
    return -1;
}

}  // namespace

void check_px(std::streambuf& input, const std::string& encoding, const problem_handler& on_problem,
              const std::function<void()>& poll, table_identity* table) {
    check_keeping(input, encoding, on_problem, poll, table, nullptr);
}

void catalog_entry::add(const problem& found) {
    ++(found.severity == severity::error ? errors : warnings);
    const auto at = std::lower_bound(rules.begin(), rules.end(), found.rule);
    if (at == rules.end() || *at != found.rule) {
        rules.insert(at, std::string(found.rule));
    }
}

catalog_entry catalog_px(std::streambuf& input, const std::string& encoding, const std::function<void()>& poll,
                         table_identity* table) {
    catalog_entry entry;
    table_identity identity;
    cube_metadata cube;  // stays empty when the statements cannot be read
    check_keeping(input, encoding, [&entry](const problem& found) { entry.add(found); }, poll, &identity, &cube);
    entry.matrix = identity.matrix;
    entry.languages = identity.languages;
    if (table != nullptr) {
        *table = std::move(identity);
    }
    entry.title = cube.title;
    for (const dimension& d : cube.dimensions) {
        entry.dimensions.push_back({d.name, d.size()});
    }
    entry.cells = cube.dimensions.empty() ? 0 : cube.cells();
    if (const std::ptrdiff_t time = time_dimension(cube); time >= 0) {
        const dimension& d = cube.dimensions[static_cast<std::size_t>(time)];
        if (d.size() > 0) {
            entry.time_first = std::string((*d.codes)[0]);
            entry.time_last = std::string((*d.codes)[d.size() - 1]);
        }
    }
    for (const statement& s : cube.statements) {
        // Dates written CCYYMMDD hh:mm: the latest sorts last.
        if (s.keyword == "LAST-UPDATED" && !s.values.empty() &&
            (s.language.empty() || s.language == cube.language) && s.values[0] > entry.last_updated) {
            entry.last_updated = std::string(s.values[0]);
        }
    }
    entry.units = cube.units;
    if (entry.units.empty()) {
        for (const std::string& units : cube.content_units) {
            if (!units.empty() && ("; " + entry.units + "; ").find("; " + units + "; ") == std::string::npos) {
                entry.units += entry.units.empty() ? units : "; " + units;
            }
        }
    }
    return entry;
}

}  // namespace tabulo
