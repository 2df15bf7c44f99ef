// Builds the one metadata model of a cube, in either reading.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/messages.hpp"
#include "base/period_text.hpp"
#include "metadata/keyword_table.hpp"
#include "metadata/statement_reader.hpp"
#include "tabulo/engine.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

std::uint64_t cube_metadata::cells() const noexcept {
    if (cells_overflow()) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    std::uint64_t product = 1;
    for (const dimension& dim : dimensions) {
        product *= dim.size();
    }
    return product;
}

bool cube_metadata::cells_overflow() const noexcept {
    // An empty dimension makes the cube empty, whatever the others multiply to.
    if (std::any_of(dimensions.begin(), dimensions.end(),
                    [](const dimension& dim) { return dim.size() == 0; })) {
        return false;
    }
    std::uint64_t product = 1;
    for (const dimension& dim : dimensions) {
        const std::uint64_t size = dim.size();
        if (product > std::numeric_limits<std::uint64_t>::max() / size) {
            return true;
        }
        product *= size;
    }
    return false;
}

namespace {

constexpr std::size_t no_statement = std::numeric_limits<std::size_t>::max();

// One string per keyword, language and subkeys; each part prefixed with its
// length, so no two keys run together whatever bytes the names hold.
std::string statement_key(std::string_view keyword, std::string_view language,
                          const std::vector<std::string>& subkeys) {
    std::string key;
    const auto add = [&key](std::string_view part) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
    };
    add(keyword);
    add(language);
    for (const std::string& subkey : subkeys) {
        add(subkey);
    }
    return key;
}

}  // namespace

void cube_metadata::index_statements(const std::function<void()>& poll) {
    first_with_key.clear();
    next_with_key.assign(statements.size(), no_statement);
    poller progress(poll);
    // Filled from the last statement back: each key's chain runs in file order.
    for (std::size_t i = statements.size(); i-- > 0;) {
        progress.tick();
        const statement& s = statements[i];
        auto [entry, added] =
            first_with_key.try_emplace(statement_key(s.keyword, s.language, s.subkeys), i);
        if (!added) {
            next_with_key[i] = entry->second;
            entry->second = i;
        }
    }
}

const statement* cube_metadata::find_exact(std::string_view keyword, std::string_view suffix,
                                           const std::vector<std::string>& subkeys) const {
    if (next_with_key.size() != statements.size()) {
        for (const statement& s : statements) {
            if (s.keyword == keyword && s.language == suffix && s.subkeys == subkeys) {
                return &s;
            }
        }
        return nullptr;
    }
    const auto found = first_with_key.find(statement_key(keyword, suffix, subkeys));
    return found == first_with_key.end() ? nullptr : &statements[found->second];
}

const statement* cube_metadata::find(std::string_view keyword,
                                     const std::vector<std::string>& subkeys) const {
    return find_in(keyword, language, subkeys);
}

const statement* cube_metadata::find_in(std::string_view keyword, std::string_view in,
                                        const std::vector<std::string>& subkeys) const {
    if (const statement* own = find_exact(keyword, in, subkeys)) {
        return own;
    }
    return in.empty() ? nullptr : find_exact(keyword, "", subkeys);
}

namespace {

std::string count_mismatch_message(std::string_view name, std::size_t values, std::size_t codes) {
    std::string message(messages::count_mismatch_head);
    message += name;
    message += messages::count_mismatch_values;
    message += std::to_string(values);
    message += messages::count_mismatch_codes;
    message += std::to_string(codes);
    message += messages::count_mismatch_tail;
    return message;
}

[[noreturn]] void throw_count_mismatch(std::string_view name, std::size_t values,
                                       std::size_t codes, error_place place) {
    throw content_error(count_mismatch_message(name, values, codes), error_kind::structure,
                        std::move(place));
}

// ---- Raw reading

struct keyed_list {
    std::string_view name;
    string_list items;
};

// Recognises `keyword("name")=list` at the very start of the statement text.
// The list is cut before its last semicolon, so a semicolon inside a quoted
// label survives.
std::optional<keyed_list> parse_keyed_list(std::string_view statement_text,
                                           std::string_view keyword) {
    // Matched on the untrimmed statement text: an indented VALUES statement,
    // or one with a language suffix, is not recognised.
    if (!statement_text.starts_with(keyword) ||
        !statement_text.substr(keyword.size()).starts_with("(\"")) {
        return std::nullopt;
    }
    const std::size_t name_begin = keyword.size() + 2;
    const std::size_t close = statement_text.find("\")=", name_begin);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view list_text = statement_text.substr(close + 3);
    if (const std::size_t last_semicolon = list_text.rfind(';');
        last_semicolon != std::string_view::npos) {
        list_text = list_text.substr(0, last_semicolon);
    }
    return keyed_list{trim_item(statement_text.substr(name_begin, close - name_begin)),
                      split_raw_list(list_text)};
}

using shared_list = std::shared_ptr<const string_list>;

// KEYS rows name the stub dimensions, which must come before the heading's.
void set_keys(cube_metadata& metadata, const std::map<std::string, key_kind, std::less<>>& keys) {
    metadata.keys.assign(metadata.dimensions.size(), key_kind::none);
    bool in_heading = false;
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        const dimension& dim = metadata.dimensions[d];
        in_heading = in_heading || dim.in_heading;
        const auto found = keys.find(dim.name);
        if (found == keys.end()) {
            continue;
        }
        if (dim.in_heading || in_heading) {
            throw content_error(messages::keys_not_in_stub(dim.name), error_kind::structure);
        }
        metadata.keys[d] = found->second;
    }
    std::unordered_set<std::string_view> names;
    for (const dimension& dim : metadata.dimensions) {
        names.insert(dim.name);
    }
    for (const auto& entry : keys) {
        const std::string& name = entry.first;
        if (!names.contains(name)) {
            throw content_error(messages::keys_not_in_stub(name), error_kind::structure);
        }
    }
}

cube_metadata read_raw_metadata(counting_reader& input, const metadata_bounds& bounds,
                                poller& progress) {
    std::vector<std::pair<std::string, bool>> order;  // name, in heading
    // The first VALUES or CODES statement for a name wins.
    std::map<std::string, shared_list, std::less<>> values_by_name;
    std::map<std::string, shared_list, std::less<>> codes_by_name;
    std::map<std::string, key_kind, std::less<>> keys_by_name;
    std::map<std::string, std::uint64_t, std::less<>> codes_lines;
    const auto on_statement = [&](std::string_view text, std::string_view key,
                                  std::string_view value_text, std::uint64_t line) {
        if (auto keys = parse_keyed_list(text, "KEYS"); keys && !keys->items.empty()) {
            keys_by_name.try_emplace(std::string(keys->name),
                                     keys->items[0] == "CODES" ? key_kind::codes : key_kind::labels);
            return;
        }
        if (key == "STUB" || key == "HEADING") {
            const string_list names = split_raw_list(value_text);
            for (std::size_t i = 0; i < names.size(); ++i) {
                order.emplace_back(std::string(names[i]), key == "HEADING");
            }
        }
        if (auto values = parse_keyed_list(text, "VALUES")) {
            if (!values_by_name.contains(values->name)) {
                values_by_name.emplace(std::string(values->name),
                                       std::make_shared<const string_list>(std::move(values->items)));
            }
            return;
        }
        if (auto codes = parse_keyed_list(text, "CODES")) {
            if (!codes_by_name.contains(codes->name)) {
                codes_lines.emplace(std::string(codes->name), line);
                codes_by_name.emplace(std::string(codes->name),
                                      std::make_shared<const string_list>(std::move(codes->items)));
            }
        }
    };
    const std::uint64_t data_line = read_raw_statements(input, bounds, progress, on_statement);
    for (const auto& [name, in_heading] : order) {
        const auto values = values_by_name.find(name);
        const auto codes = codes_by_name.find(name);
        if (values != values_by_name.end() && codes != codes_by_name.end() &&
            values->second->size() != codes->second->size()) {
            throw_count_mismatch(name, values->second->size(), codes->second->size(),
                                 {codes_lines[name], 0, "CODES"});
        }
    }

    cube_metadata metadata;
    metadata.dimensions.reserve(order.size());
    for (auto& [name, in_heading] : order) {
        dimension dim;
        auto values = values_by_name.find(name);
        if (values == values_by_name.end()) {
            // A dimension without VALUES has one position labelled with its name.
            auto single = std::make_shared<string_list>();
            single->push_back(name);
            values = values_by_name.emplace(name, std::move(single)).first;
        }
        dim.labels = values->second;
        dim.codes = dim.labels;
        if (const auto codes = codes_by_name.find(name);
            codes != codes_by_name.end() && codes->second->size() >= dim.labels->size()) {
            // Longer only without VALUES: the single position takes the first code.
            dim.codes = codes->second;
            dim.has_codes = true;
        }
        dim.in_heading = in_heading;
        dim.name = std::move(name);
        metadata.dimensions.push_back(std::move(dim));
    }
    if (!keys_by_name.empty()) {
        set_keys(metadata, keys_by_name);
    }
    metadata.data_offset = input.consumed();
    metadata.data_line = data_line;
    return metadata;
}

// ---- Decoded reading

// A UTF-8 byte order mark means UTF-8; else metadata that is valid UTF-8 and
// holds multi-byte sequences is UTF-8 (files declaring a Latin set are often
// saved as UTF-8 by later tools); else the declared CODEPAGE; else
// windows-1252, the set of files written on Windows without a declaration.
std::string detect_encoding(const std::vector<statement_text>& texts, bool had_mark,
                            std::string& declared, poller& progress) {
    bool all_valid = true;
    bool any_multibyte = false;
    for (const statement_text& text : texts) {
        progress.tick();
        bool multibyte = false;
        if (all_valid && first_invalid_utf8(text.bytes, multibyte) != std::string_view::npos) {
            all_valid = false;
        }
        any_multibyte = any_multibyte || multibyte;
        if (declared.empty() && text.bytes.starts_with("CODEPAGE")) {
            const statement parsed = parse_statement(text.bytes);
            // A blank CODEPAGE declares nothing.
            if (parsed.keyword == "CODEPAGE" && !parsed.values.empty() &&
                parsed.values[0].find_first_not_of(' ') != std::string_view::npos) {
                declared = std::string(parsed.values[0]);
            }
        }
    }
    if (had_mark || (all_valid && any_multibyte)) {
        return "utf-8";
    }
    return declared.empty() ? "windows-1252" : declared;
}

std::vector<std::string> list_of(const statement* s) {
    std::vector<std::string> items;
    if (s != nullptr) {
        for (std::size_t i = 0; i < s->values.size(); ++i) {
            items.emplace_back(s->values[i]);
        }
    }
    return items;
}

std::string first_value(const statement* s) {
    return s == nullptr || s->values.empty() ? std::string() : std::string(s->values[0]);
}

// Statements in a language, by keyword and subkeys, through the metadata's
// index: each look-up costs the same however many statements there are.
class statement_index {
public:
    statement_index(const cube_metadata& metadata, std::string default_language)
        : metadata_(metadata), default_language_(std::move(default_language)) {}

    // KEYWORD[language](subkeys); for the default language, the unsuffixed
    // form too.
    const statement* in_language(std::string_view keyword, std::string_view language,
                                 const std::vector<std::string>& subkeys = {}) const {
        if (!language.empty()) {
            if (const statement* own = metadata_.find_exact(keyword, language, subkeys)) {
                return own;
            }
        }
        const bool is_default = language == default_language_ || language.empty();
        return is_default ? metadata_.find_exact(keyword, "", subkeys) : nullptr;
    }

    // Every KEYWORD[language](subkeys), exactly, in file order.
    std::vector<const statement*> all_exact(std::string_view keyword, std::string_view language,
                                            const std::vector<std::string>& subkeys) const {
        std::vector<const statement*> found;
        const statement* first = metadata_.find_exact(keyword, language, subkeys);
        if (first == nullptr) {
            return found;
        }
        for (auto i = static_cast<std::size_t>(first - metadata_.statements.data());
             i != no_statement; i = metadata_.next_with_key[i]) {
            found.push_back(&metadata_.statements[i]);
        }
        return found;
    }

private:
    const cube_metadata& metadata_;
    std::string default_language_;
};

void add_unique(std::vector<std::string>& symbols, std::string symbol) {
    if (!symbol.empty() && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end()) {
        symbols.push_back(std::move(symbol));
    }
}

std::string time_scale_of(const statement* timeval) {
    // TIMEVAL("x")=TLIST(A1, "1994"-"1996") or TLIST(A1),"1994",...
    const std::string text = first_value(timeval);
    if (!text.starts_with("TLIST(")) {
        return {};
    }
    const std::size_t end = text.find_first_of(",)", 6);
    std::string scale = text.substr(6, end == std::string::npos ? std::string::npos : end - 6);
    std::erase(scale, ' ');
    return scale;
}

// How many times a TIMEVAL gives: the items after TLIST(...), or a range
// TLIST(A1, "1994"-"1996") counted in its scale; none when it cannot tell.
std::optional<std::uint64_t> times_listed(const statement& timeval, std::string_view scale) {
    if (timeval.values.size() > 1) {
        return timeval.values.size() - 1;
    }
    const std::string text = first_value(&timeval);
    const std::size_t open1 = text.find('"');
    const std::size_t close1 = open1 == std::string::npos ? open1 : text.find('"', open1 + 1);
    const std::size_t open2 = close1 == std::string::npos ? close1 : text.find('"', close1 + 1);
    const std::size_t close2 = open2 == std::string::npos ? open2 : text.find('"', open2 + 1);
    if (close2 == std::string::npos || text.find('-', close1) > open2) {
        return std::nullopt;
    }
    // A period as a count of periods since year 0: years, halves, quarters
    // or months (a range of weeks is not counted).
    const auto ordinal = [scale](std::string_view time) -> std::optional<std::int64_t> {
        const std::optional<period> p = read_period(time, scale);
        if (!p || scale.size() != 2 || p->unit != scale[0] || p->unit == 'W') {
            return std::nullopt;
        }
        const std::int64_t per_year = p->unit == 'H' ? 2 : p->unit == 'Q' ? 4 : p->unit == 'M' ? 12 : 1;
        return std::int64_t{p->year} * per_year + p->number - 1;
    };
    const auto first = ordinal(std::string_view(text).substr(open1 + 1, close1 - open1 - 1));
    const auto last = ordinal(std::string_view(text).substr(open2 + 1, close2 - open2 - 1));
    if (!first || !last || *last < *first) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(*last - *first + 1);
}

[[noreturn]] void throw_name_clash(std::string_view language, std::string_view name,
                                   std::size_t dimensions, std::string_view keyword,
                                   std::size_t statements) {
    std::string message(messages::name_clash_head);
    message += language;
    message += messages::name_clash_names;
    message += std::to_string(dimensions);
    message += messages::name_clash_dimensions;
    message += name;
    message += messages::name_clash_gives;
    message += std::to_string(statements);
    message += ' ';
    message += keyword;
    message += messages::name_clash_tail;
    throw content_error(std::move(message), error_kind::structure);
}

// One dimension as STUB/HEADING list it: its name in the language read and
// in the default language, matched by position.
struct named_dimension {
    std::string name;
    std::string default_name;
    bool heading = false;
};

// A text keyword's strings, joined: a long text is split over several.
std::string joined_text(const statement* found) {
    std::string text;
    if (found != nullptr) {
        for (std::size_t i = 0; i < found->values.size(); ++i) {
            text += found->values[i];
        }
    }
    return text;
}

// The first few of the values a warning names, and how many more.
struct named_few {
    std::size_t count = 0;
    std::string names;
    void add(const std::string& label) {
        if (++count <= 5) {
            names += (count == 1 ? "'" : ", '") + label + "'";
        }
    }
    std::string text() const {
        return (count == 1 ? "value " : "values ") + names +
               (count > 5 ? " and " + std::to_string(count - 5) + " more" : std::string());
    }
};

// The texts the cube presents as its own, in `target`'s language, from the
// statements of `source` (the same cube or the one it is built from).
void describe_cube(cube_metadata& target, const cube_metadata& source, const reporter& report,
                   bool is_default) {
    const auto find = [&](std::string_view keyword,
                          const std::vector<std::string>& subkeys = {}) -> const statement* {
        return source.find_in(keyword, target.language, subkeys);
    };
    target.title = joined_text(find("TITLE"));
    target.contents = joined_text(find("CONTENTS"));
    target.units = joined_text(find("UNITS"));
    target.decimals = joined_text(find("DECIMALS"));
    const std::string content = joined_text(find("CONTVARIABLE"));
    if (content.empty()) {
        return;
    }
    for (std::size_t d = 0; d < target.dimensions.size(); ++d) {
        if (target.dimensions[d].name == content) {
            target.content_dimension = static_cast<std::ptrdiff_t>(d);
            break;
        }
    }
    if (target.content_dimension < 0) {
        return;
    }
    const dimension& dim = target.dimensions[static_cast<std::size_t>(target.content_dimension)];
    // With a contents variable UNITS is given per content; the plain one
    // only stands in.
    named_few unitless;
    named_few undated;  // a content's own date: one language says it for all
    for (std::size_t p = 0; p < dim.size(); ++p) {
        const std::string label((*dim.labels)[p]);
        const statement* units = find("UNITS", {label});
        const statement* precision = find("PRECISION", {dim.name, label});
        target.content_units.push_back(units != nullptr ? joined_text(units) : target.units);
        target.content_decimals.push_back(precision != nullptr ? joined_text(precision)
                                                               : target.decimals);
        if (units == nullptr) {
            unitless.add(label);
        }
        if (is_default && find("LAST-UPDATED", {label}) == nullptr) {
            undated.add(label);
        }
    }
    // A language with no UNITS of its own has the default's stand in: told there.
    const bool own_units =
        is_default ||
        std::any_of(source.statements.begin(), source.statements.end(), [&target](const statement& s) {
            return s.keyword == "UNITS" && s.language == target.language;
        });
    if (!report.checking()) {
        return;
    }
    const statement* naming = find("CONTVARIABLE");
    if (unitless.count != 0 && own_units) {
        report.warning(rule::content_units, {naming->line, 0, "UNITS"},
                       "no UNITS(\"value\") for the content " + unitless.text() + " of '" + dim.name + "'",
                       messages::family_other);
    }
    if (undated.count != 0) {
        report.warning(rule::content_last_updated, {naming->line, 0, "LAST-UPDATED"},
                       "no LAST-UPDATED(\"value\") for the content " + undated.text() + " of '" + dim.name + "'",
                       messages::family_other);
    }
}

}  // namespace

// The statements, parsed and indexed; the dimensions are built afterwards
// for one language by build_cube().
cube_metadata read_decoded_statements(counting_reader& input, const std::string& encoding,
                                      const metadata_bounds& bounds, poller& progress,
                                      const reporter& report) {
    input.skip_byte_order_mark();
    const bool had_mark = input.consumed() == 3;
    std::uint64_t data_line = 0;
    std::vector<long_line> long_lines;
    std::vector<statement_text> texts = read_statement_texts(input, bounds, progress, report, data_line,
                                                             report.checking() ? &long_lines : nullptr);

    cube_metadata metadata;
    metadata.reading = reading::decoded;
    metadata.data_offset = input.consumed();
    metadata.data_line = data_line;
    std::string declared;
    const std::string detected = detect_encoding(texts, had_mark, declared, progress);
    const decoder text_decoder(encoding.empty() ? detected : encoding);
    metadata.encoding = text_decoder.encoding();
    if (report.checking() && encoding.empty() && !declared.empty() && detected == "utf-8" &&
        declared != "utf-8" && !had_mark) {
        for (const statement_text& text : texts) {
            if (keyword_of(text.bytes) == "CODEPAGE") {
                report.warning(rule::codepage_mismatch, {text.line, 0, "CODEPAGE"},
                               "CODEPAGE says " + declared + " but the text reads as UTF-8",
                               messages::family_other);
                break;
            }
        }
    }
    for (const long_line& found : long_lines) {
        std::size_t characters = found.bytes.size();
        try {
            const std::string text = text_decoder.is_identity() ? std::string() : text_decoder.decode(found.bytes, 0);
            const std::string_view utf8 = text_decoder.is_identity() ? std::string_view(found.bytes) : text;
            characters = static_cast<std::size_t>(std::count_if(
                utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        } catch (const content_error&) {
            // Bytes the encoding does not hold are reported with the statement.
        }
        if (characters > line_characters) {
            report.warning(rule::line_length, {found.line, 0, found.keyword},
                           std::to_string(characters) + " characters on one line, where the format's lines hold " +
                               std::to_string(line_characters) +
                               ": a longer text or list goes on in the next line",
                           messages::family_long_lines);
        }
    }
    metadata.statements.reserve(texts.size());
    for (statement_text& text : texts) {
        const auto where = [&text](std::size_t at) {
            return place_in(text.bytes, at, text.line, keyword_of(text.bytes));
        };
        metadata.statements.push_back(
            parse_statement(text_decoder.decode(text.bytes, text.offset, where), text.line, report));
        std::string().swap(text.bytes);  // keep one copy of the metadata at a time
        progress.tick();
    }
    metadata.index_statements(progress.function());
    return metadata;
}

namespace {

// The place of a statement, for its errors.
error_place place_of(const statement* s, std::string_view keyword) {
    return {s != nullptr ? s->line : 0, 0, std::string(s != nullptr ? std::string_view(s->keyword) : keyword)};
}

// The times a TIMEVAL lists item by item are the codes (or values) of its
// dimension, in order: the first that is not is named.
void check_times_listed(const statement& timeval, const dimension& dim, poller& progress,
                        const reporter& report) {
    for (std::size_t i = 0; i + 1 < timeval.values.size() && i < dim.size(); ++i) {
        progress.tick();
        const std::string_view time = timeval.values[i + 1];
        if (time != (*dim.codes)[i] && time != (*dim.labels)[i]) {
            report.warning(rule::timeval_times, place_of(&timeval, "TIMEVAL"),
                           "TIMEVAL lists '" + std::string(time) + "' where '" + dim.name + "' has '" +
                               std::string((*dim.codes)[i]) + "'",
                           messages::family_timeval);
            return;
        }
    }
}

// The codes of a time dimension fit its scale: the first that does not is
// named with the count of the others.
void check_period_forms(const statement* timeval, const dimension& dim, poller& progress,
                        const reporter& report) {
    const std::string_view scale = dim.time_scale;
    if (scale != "A1" && scale != "H1" && scale != "Q1" && scale != "M1" && scale != "W1") {
        return;
    }
    std::size_t misfits = 0;
    std::string first;
    for (std::size_t i = 0; i < dim.codes->size(); ++i) {
        progress.tick();
        const std::string_view time = (*dim.codes)[i];
        if (!read_period(time, scale) && misfits++ == 0) {
            first = time;
        }
    }
    if (misfits != 0) {
        std::string message = "'" + first + "' of '" + dim.name + "' is not a period of TIMEVAL's scale " +
                              std::string(scale);
        if (misfits > 1) {
            message += " (nor are " + std::to_string(misfits - 1) + " more)";
        }
        report.warning(rule::period_form, place_of(timeval, "TIMEVAL"), std::move(message),
                       messages::family_timeval);
    }
}

bool all_digits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "CCYYMMDD hh:mm"; published files often leave the time out.
bool is_date(std::string_view text) noexcept {
    if (text.size() == 8) {
        return is_date(std::string(text) + " 00:00");
    }
    if (text.size() != 14 || text[8] != ' ' || text[11] != ':' || !all_digits(text.substr(0, 8)) ||
        !all_digits(text.substr(9, 2)) || !all_digits(text.substr(12, 2))) {
        return false;
    }
    const auto number = [text](std::size_t at, std::size_t length) {
        int n = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            n = n * 10 + (text[i] - '0');
        }
        return n;
    };
    const int month = number(4, 2);
    const int day = number(6, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number(9, 2) <= 23 &&
           number(12, 2) <= 59;
}

bool is_time_scale(std::string_view scale) noexcept {
    return scale == "A1" || scale == "H1" || scale == "Q1" || scale == "M1" || scale == "W1";
}

std::string_view without_spaces(std::string_view text) noexcept {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// TLIST(A1),"1994","1995",... or TLIST(A1, "1994"-"1996").
bool is_time_list(const string_list& values) {
    const std::string_view first = values.empty() ? std::string_view() : values[0];
    if (!first.starts_with("TLIST(") || !first.ends_with(")")) {
        return false;
    }
    const std::string_view inside = first.substr(6, first.size() - 7);
    const std::size_t comma = inside.find(',');
    if (comma == std::string_view::npos) {
        return is_time_scale(without_spaces(inside)) && values.size() > 1;
    }
    if (values.size() != 1 || !is_time_scale(without_spaces(inside.substr(0, comma)))) {
        return false;
    }
    // "first"-"last"
    const std::string_view range = without_spaces(inside.substr(comma + 1));
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) {
        return false;
    }
    const std::string_view from = without_spaces(range.substr(0, dash));
    const std::string_view to = without_spaces(range.substr(dash + 1));
    const auto quoted = [](std::string_view t) {
        return t.size() >= 3 && t.front() == '"' && t.back() == '"' &&
               t.substr(1, t.size() - 2).find('"') == std::string_view::npos;
    };
    return quoted(from) && quoted(to);
}

std::string quoted_value(std::string_view value) {
    std::string text("'");
    text += value;
    text += '\'';
    return text;
}

// A check of one statement's values against its keyword's documented form.
void check_form(const statement& s, const keyword_info& info, const reporter& report) {
    const error_place place{s.line, 0, s.keyword};
    const auto warn = [&](std::string message, rule broken = rule::value_form) {
        report.warning(broken, place, std::move(message), messages::family_forms);
    };
    const string_list& values = s.values;
    if (info.form == value_form::data) {
        return;
    }
    if (values.empty()) {
        warn("no value");
        return;
    }
    const bool one_value = !is_list_form(info.form) && info.form != value_form::text;
    if (one_value && values.size() != 1) {
        warn("takes one value; " + std::to_string(values.size()) + " are given");
        return;
    }
    const std::string_view value = values[0];
    switch (info.form) {
    case value_form::integer:
        // DECIMALS and SHOWDECIMALS are judged by their bounds.
        if (!all_digits(value) && s.keyword != "DECIMALS" && s.keyword != "SHOWDECIMALS") {
            warn(quoted_value(value) + " is not an integer");
        }
        break;
    case value_form::yes_no:
        if (value != "YES" && value != "NO") {
            warn(quoted_value(value) + " is neither YES nor NO");
        }
        break;
    case value_form::date:
        if (!is_date(value)) {
            warn(quoted_value(value) + " is not a date written CCYYMMDD hh:mm", rule::date_form);
        }
        break;
    case value_form::keys:
        if (value != "VALUES" && value != "CODES") {
            warn(quoted_value(value) + " is neither VALUES nor CODES");
        }
        break;
    case value_form::time_list:
        if (!is_time_list(values)) {
            warn("not a time list: TLIST(scale) and the times, or TLIST(scale, \"first\"-\"last\"), "
                 "the scale A1, H1, Q1, M1 or W1");
        }
        break;
    case value_form::partition:
        if (values.size() < 2 || values.size() > 3 || !all_digits(values[1]) ||
            (values.size() == 3 && !all_digits(values[2]))) {
            warn("not a partition: a name, the start and the length");
        }
        break;
    default:
        break;
    }
}

}  // namespace

void check_statements(const cube_metadata& metadata, poller& progress, const reporter& report) {
    for (std::size_t i = 0; i < metadata.statements.size(); ++i) {
        progress.tick();
        const statement& s = metadata.statements[i];
        const error_place place{s.line, 0, s.keyword};
        const keyword_info* const info = find_keyword(s.keyword);
        if (info == nullptr) {
            report.warning_made(rule::unknown_keyword, place, messages::family_unknown_keywords,
                                [] { return std::string("unknown keyword"); });
        } else {
            check_form(s, *info, report);
        }
        if (metadata.next_with_key.size() == metadata.statements.size() &&
            metadata.next_with_key[i] != no_statement) {
            const statement& again = metadata.statements[metadata.next_with_key[i]];
            report.warning_made(rule::given_again, {again.line, 0, again.keyword}, messages::family_given_again, [&s] {
                return "given again: the first on line " + std::to_string(s.line) + " stands";
            });
        }
        if (s.keyword == "DECIMALS" || s.keyword == "SHOWDECIMALS") {
            const std::string text = first_value(&s);
            const bool digits = !text.empty() && text.size() <= 2 && all_digits(text);
            if (!digits || std::stoi(text) > 15) {
                report.warning(rule::decimals_range, place, "'" + text + "' is not a number of decimals from 0 to 15",
                               messages::family_forms);
            }
        }
    }
    const statement* language = metadata.find_exact("LANGUAGE", "", {});
    const statement* languages = metadata.find_exact("LANGUAGES", "", {});
    if (language != nullptr && languages != nullptr) {
        const std::string declared = first_value(language);
        bool listed = false;
        for (std::size_t i = 0; i < languages->values.size() && !listed; ++i) {
            listed = languages->values[i] == declared;
        }
        if (!listed) {
            report.warning(rule::language_unlisted, {language->line, 0, "LANGUAGE"}, "'" + declared + "' is not among LANGUAGES",
                           messages::family_other);
        }
    }
    // Mandatory by the format's documentation; STUB or HEADING is an error of its own.
    for (const std::string_view keyword :
         {"MATRIX", "SUBJECT-CODE", "SUBJECT-AREA", "CONTENTS", "UNITS", "DECIMALS", "TITLE"}) {
        const statement* given = metadata.find_exact(keyword, "", {});
        // With a contents variable, UNITS may be given per content only.
        const auto per_content = [&metadata, keyword] {
            return keyword == "UNITS" && metadata.find_exact("CONTVARIABLE", "", {}) != nullptr &&
                   std::any_of(metadata.statements.begin(), metadata.statements.end(), [](const statement& s) {
                       return s.keyword == "UNITS" && s.language.empty() && !s.subkeys.empty();
                   });
        };
        if (given == nullptr &&
            !(keyword == "TITLE" && metadata.find_exact("DESCRIPTION", "", {}) != nullptr) && !per_content()) {
            report.warning(rule::mandatory_keyword, {0, 0, std::string(keyword)}, "mandatory keyword missing", messages::family_other);
        } else if (given != nullptr && !given->values.empty() && without_spaces(given->values[0]).empty() &&
                   given->values.size() == 1) {
            report.warning(rule::empty_value, {given->line, 0, given->keyword}, "empty value",
                           messages::family_forms);
        }
    }
    // The mandatory texts in each further language that has statements of
    // its own: a missing one reads as the default language's.
    if (languages != nullptr) {
        const std::string default_language = language != nullptr ? first_value(language) : std::string();
        for (std::size_t i = 0; i < languages->values.size(); ++i) {
            const std::string_view other = languages->values[i];
            if (other == default_language ||
                std::none_of(metadata.statements.begin(), metadata.statements.end(),
                             [other](const statement& s) { return s.language == other; })) {
                continue;  // no statement of its own: said once by the cube's check
            }
            for (const std::string_view keyword : {"SUBJECT-AREA", "CONTENTS", "UNITS", "TITLE"}) {
                const statement* given = metadata.find_exact(keyword, "", {});
                if (given != nullptr && metadata.find_exact(keyword, std::string(other), {}) == nullptr &&
                    !(keyword == "TITLE" && metadata.find_exact("DESCRIPTION", std::string(other), {}) != nullptr)) {
                    report.warning(rule::untranslated_text, {given->line, 0, std::string(keyword)},
                                   "no " + std::string(keyword) + "[" + std::string(other) +
                                       "]: the default language's text stands in",
                                   messages::family_stand_ins);
                }
            }
        }
    }
    // A statement in a language LANGUAGES does not list is passed over.
    std::unordered_set<std::string_view> listed_languages;
    if (languages != nullptr) {
        for (std::size_t i = 0; i < languages->values.size(); ++i) {
            listed_languages.insert(languages->values[i]);
        }
    }
    if (language != nullptr) {
        listed_languages.insert(language->values.empty() ? std::string_view() : language->values[0]);
    }
    for (const statement& s : metadata.statements) {
        progress.tick();
        if (!s.language.empty() && !listed_languages.contains(s.language)) {
            report.warning_made(rule::undeclared_language, {s.line, 0, s.keyword}, messages::family_other,
                                [&s] { return "language '" + s.language + "' is not among LANGUAGES: read by no reader"; });
        }
    }
}

namespace {

// How the dimensions named alike are told apart: a translated name given to
// dimensions that differ in the default language clashes, and the k-th of
// them takes the k-th translated statement for that name (or the default
// language's when there is none).
struct name_use {
    std::string_view first_default;
    std::size_t count = 0;
    bool clash = false;
};

// The statements of one dimension in the language built, the default
// language's standing in for a missing translation.
struct dimension_statements {
    const statement_index& lookup;
    const std::string& language;
    const std::string& default_language;
    const named_dimension& dim;
    const name_use& use;
    std::size_t occurrence;

    const statement* find(std::string_view kw) const {
        if (use.clash) {
            const std::vector<const statement*> own = lookup.all_exact(kw, language, {dim.name});
            if (own.size() == use.count) {
                return own[occurrence];
            }
            if (!own.empty()) {
                throw_name_clash(language, dim.name, use.count, kw, own.size());
            }
        } else if (const statement* s = lookup.in_language(kw, language, {dim.name})) {
            return s;
        }
        return lookup.in_language(kw, default_language, {dim.default_name});
    }
};

}  // namespace

struct cube_builder::state {
    state(cube_metadata& statements, poller& progress_, const reporter& report_)
        : source(statements), progress(progress_), report(report_), index(statements, "") {}

    const cube_metadata& source;
    poller& progress;
    const reporter& report;
    statement_index index;
    std::string default_language;
    std::unordered_set<std::string_view> languages;  // views into source.languages
    // Worked out at the first build: the names STUB and HEADING give in any
    // language, and the problems of the statements that name dimensions.
    bool scanned = false;
    std::unordered_set<std::string_view> stub_names;
    // The lists of the statements read so far, shared by every language that
    // reads them (a translation missing, the default language's stand in).
    std::unordered_map<const statement*, shared_list> lists;

    shared_list list_of_statement(const statement& s) {
        auto [entry, added] = lists.try_emplace(&s);
        if (added) {
            entry->second = std::make_shared<const string_list>(s.values);
        }
        return entry->second;
    }

    bool keys_checked = false;

    void scan();
    void check_keys();
    void build(cube_metadata& target, const std::string& language);
    std::vector<named_dimension> name_dimensions(const statement_index& lookup, const std::string& language);
    std::pair<shared_list, shared_list> lists_of(const statement* values, const statement* codes,
                                                 std::string_view name);
    std::pair<shared_list, shared_list> dimension_lists(const dimension_statements& statements);
    void read_time(const dimension_statements& statements, dimension& dim);
    void add_symbols(cube_metadata& target, const statement_index& lookup, const std::string& language) const;
};

cube_builder::cube_builder(cube_metadata& metadata, poller& progress, const reporter& report)
    : state_(std::make_unique<state>(metadata, progress, report)) {
    const statement_index& index = state_->index;
    const std::string declared_language = first_value(index.in_language("LANGUAGE", ""));
    metadata.languages = list_of(index.in_language("LANGUAGES", ""));
    std::unordered_set<std::string_view>& known = state_->languages;
    for (const std::string& language : metadata.languages) {
        progress.tick();
        known.insert(language);
    }
    // The unsuffixed statements are in LANGUAGE's language: a LANGUAGES list
    // that leaves it out still has it.
    if (!declared_language.empty() && !known.contains(declared_language)) {
        metadata.languages.insert(metadata.languages.begin(), declared_language);
        known.clear();  // views into a vector that moved
        for (const std::string& language : metadata.languages) {
            progress.tick();
            known.insert(language);
        }
    }
    state_->default_language =
        !declared_language.empty()
            ? declared_language
            : (metadata.languages.empty() ? std::string() : metadata.languages.front());
}

cube_builder::~cube_builder() = default;

const std::string& cube_builder::default_language() const noexcept { return state_->default_language; }

void cube_builder::build(cube_metadata& target, const std::string& language) {
    state_->build(target, language);
}

void cube_builder::state::scan() {
    std::unordered_set<std::string_view> dimension_names;  // in any language
    for (const statement& s : source.statements) {
        progress.tick();
        if (s.keyword == "STUB" || s.keyword == "HEADING") {
            for (std::size_t i = 0; i < s.values.size(); ++i) {
                (s.keyword == "STUB" ? stub_names : dimension_names).insert(s.values[i]);
            }
        }
    }
    dimension_names.insert(stub_names.begin(), stub_names.end());
    for (const statement& s : source.statements) {
        progress.tick();
        if ((s.keyword == "VALUES" || s.keyword == "CODES") && !s.subkeys.empty() &&
            !dimension_names.contains(s.subkeys[0])) {
            std::string message(messages::not_a_dimension_head);
            message += s.subkeys[0];
            message += messages::not_a_dimension_tail;
            report.error(rule::not_a_dimension, error_kind::structure, place_of(&s, s.keyword), std::move(message),
                         messages::family_structure);
        }
    }
    scanned = true;
}

// KEYS names stub dimensions; every dimension's name comes from a STUB or
// HEADING statement.
void cube_builder::state::check_keys() {
    for (const statement& s : source.statements) {
        progress.tick();
        if (s.keyword == "KEYS" && !s.subkeys.empty() && !stub_names.contains(s.subkeys[0])) {
            throw_placed(error_kind::structure, place_of(&s, "KEYS"), messages::keys_not_in_stub(s.subkeys[0]));
        }
    }
    keys_checked = true;
}

// Builds the cube in `language` ("" the default) from the statements.
void cube_builder::state::build(cube_metadata& target, const std::string& chosen_language) {
    const std::string language = chosen_language.empty() ? default_language : chosen_language;
    if (!chosen_language.empty() && !languages.contains(chosen_language)) {
        throw_unknown_language(chosen_language, source.languages);
    }
    target.language = language;
    target.dimensions.clear();
    target.keys.clear();
    target.missing_symbols.clear();
    target.nil_symbols.clear();
    target.content_dimension = -1;
    target.content_units.clear();
    target.content_decimals.clear();
    const statement_index lookup(source, default_language);
    const std::vector<named_dimension> named = name_dimensions(lookup, language);
    if (!scanned) {
        scan();
    }
    std::unordered_map<std::string_view, name_use> uses;
    for (const named_dimension& dim : named) {
        auto [entry, added] = uses.try_emplace(dim.name, name_use{dim.default_name});
        entry->second.clash = entry->second.clash || entry->second.first_default != dim.default_name;
        ++entry->second.count;
    }
    std::unordered_map<std::string_view, std::size_t> occurrences;
    std::map<std::string, std::pair<shared_list, shared_list>, std::less<>> lists_by_name;
    const std::size_t stub_count =
        static_cast<std::size_t>(std::count_if(named.begin(), named.end(),
                                               [](const named_dimension& d) { return !d.heading; }));
    target.dimensions.reserve(named.size());
    for (std::size_t d = 0; d < named.size(); ++d) {
        progress.tick();
        const named_dimension& source_dim = named[d];
        const name_use& use = uses.at(source_dim.name);
        const std::size_t occurrence = use.clash ? occurrences[source_dim.name]++ : 0;
        const dimension_statements statements{lookup, language, default_language, source_dim, use, occurrence};
        dimension dim;
        dim.name = source_dim.name;
        dim.in_heading = source_dim.heading;
        if (use.clash) {
            std::tie(dim.labels, dim.codes) = dimension_lists(statements);
        } else {
            // A name listed several times holds its lists once.
            auto [entry, added] = lists_by_name.try_emplace(source_dim.name);
            if (added) {
                entry->second = dimension_lists(statements);
            }
            std::tie(dim.labels, dim.codes) = entry->second;
        }
        dim.has_codes = dim.codes != dim.labels;
        read_time(statements, dim);
        if (!source_dim.heading) {
            const std::string key = first_value(statements.find("KEYS"));
            if (!key.empty()) {
                target.keys.resize(stub_count, key_kind::none);
                target.keys[d] = key == "CODES" ? key_kind::codes : key_kind::labels;
            }
        }
        target.dimensions.push_back(std::move(dim));
    }
    if (!keys_checked) {
        check_keys();
    }
    if (!target.keys.empty()) {
        target.keys.resize(target.dimensions.size(), key_kind::none);
        // KEYS rows name their positions in the language the data was
        // written in, whatever language is read.
        if (language != default_language) {
            for (std::size_t d = 0; d < stub_count; ++d) {
                dimension& dim = target.dimensions[d];
                const std::string& name = named[d].default_name;
                auto [labels, codes] =
                    lists_of(lookup.in_language("VALUES", default_language, {name}),
                             lookup.in_language("CODES", default_language, {name}), name);
                if (labels->size() == dim.size()) {
                    dim.default_labels = std::move(labels);
                    dim.default_codes = std::move(codes);
                }
            }
        }
    }
    if (target.cells_overflow()) {
        throw content_error(std::string(messages::too_many_cells), error_kind::limit);
    }
    add_symbols(target, lookup, language);
    describe_cube(target, source, report, language == default_language);
}

// Dimensions: the chosen language's names, matched by position to the
// default language's, whose statements stand in for missing translations.
std::vector<named_dimension> cube_builder::state::name_dimensions(const statement_index& lookup,
                                                                   const std::string& language) {
    std::vector<named_dimension> named;
    bool any_dimension_statement = false;
    for (const bool heading : {false, true}) {
        const char* keyword = heading ? "HEADING" : "STUB";
        const statement* own = lookup.in_language(keyword, language);
        const statement* original = lookup.in_language(keyword, default_language);
        any_dimension_statement = any_dimension_statement || own != nullptr || original != nullptr;
        const std::vector<std::string> default_names = list_of(original);
        std::vector<std::string> names = list_of(own);
        if (names.empty()) {
            names = default_names;
        }
        if (report.checking() && own == nullptr && language != default_language &&
            !default_names.empty()) {
            report.warning(rule::stand_in, place_of(original, keyword),
                           std::string("no ") + keyword + "[" + language +
                               "]: the default language's names stand in",
                           messages::family_stand_ins);
        }
        if (names.size() != default_names.size() && language != default_language) {
            std::string message(messages::translated_stub_mismatch);
            message += language;
            message += messages::translated_stub_mismatch_tail;
            report.error(rule::translated_names, error_kind::structure, place_of(own, keyword), std::move(message),
                         messages::family_structure);
            names = default_names;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            progress.tick();
            std::string default_name = default_names.empty() ? names[i] : default_names[i];
            named.push_back({std::move(names[i]), std::move(default_name), heading});
        }
    }
    if (!any_dimension_statement) {
        report.error(rule::no_dimensions, error_kind::structure, {0, 0, "STUB"}, std::string(messages::no_dimensions),
                     messages::family_structure);
    }
    return named;
}

// The lists of a VALUES and a CODES statement: labels, and codes (the
// labels when there are no codes, or fewer).
std::pair<shared_list, shared_list> cube_builder::state::lists_of(const statement* values,
                                                                  const statement* codes,
                                                                  std::string_view name) {
    shared_list labels;
    if (values != nullptr) {
        labels = list_of_statement(*values);
    } else {
        auto single = std::make_shared<string_list>();
        single->push_back(name);
        labels = std::move(single);
    }
    shared_list code_list = codes != nullptr && codes->values.size() >= labels->size()
                                ? list_of_statement(*codes)
                                : labels;
    return {std::move(labels), std::move(code_list)};
}

// A dimension's labels and codes, with the problems of their statements.
std::pair<shared_list, shared_list> cube_builder::state::dimension_lists(const dimension_statements& statements) {
    const named_dimension& source_dim = statements.dim;
    const std::string& language = statements.language;
    const statement_index& lookup = statements.lookup;
    const statement* values = statements.find("VALUES");
    const statement* codes = statements.find("CODES");
    if (values != nullptr) {
        if (report.checking() && language != default_language && values->language != language) {
            report.warning(rule::stand_in, place_of(values, "VALUES"),
                           "no VALUES[" + language + "](\"" + source_dim.name +
                               "\"): the default language's stand in",
                           messages::family_stand_ins);
        }
        const statement* original =
            lookup.in_language("VALUES", default_language, {source_dim.default_name});
        if (original != nullptr && original != values &&
            original->values.size() != values->values.size()) {
            std::string message(messages::translated_values_head);
            message += std::to_string(values->values.size());
            message += messages::translated_values_middle;
            message += std::to_string(original->values.size());
            message += messages::translated_values_tail;
            report.error(rule::translated_values, error_kind::structure, place_of(values, "VALUES"), std::move(message),
                         messages::family_structure);
        }
    } else {
        const statement* listing =
            lookup.in_language(source_dim.heading ? "HEADING" : "STUB", language);
        std::string message(messages::no_values_head);
        message += source_dim.name;
        message += messages::no_values_tail;
        report.error(rule::no_values, error_kind::structure,
                     place_of(listing, source_dim.heading ? "HEADING" : "STUB"),
                     std::move(message), messages::family_structure);
    }
    if (codes != nullptr && values != nullptr &&
        codes->values.size() != values->values.size()) {
        report.error(rule::codes_count, error_kind::structure, place_of(codes, "CODES"),
                     count_mismatch_message(source_dim.name, values->values.size(),
                                            codes->values.size()),
                     messages::family_structure);
    }
    if (report.checking()) {
        // A code, or a label where there are no codes, names one value.
        const bool by_codes = codes != nullptr && values != nullptr &&
                              codes->values.size() == values->values.size();
        const statement* naming = by_codes ? codes : values;
        if (naming != nullptr) {
            std::unordered_set<std::string_view> seen;
            for (std::size_t i = 0; i < naming->values.size(); ++i) {
                if (!seen.insert(naming->values[i]).second) {
                    report.warning(by_codes ? rule::duplicate_code : rule::duplicate_label,
                                   place_of(naming, naming->keyword),
                                   "'" + std::string(naming->values[i]) + "' is listed twice for '" +
                                       source_dim.name + "'",
                                   messages::family_structure);
                }
            }
        }
    }
    return lists_of(values, codes, source_dim.name);
}

// TIMEVAL: the dimension's time scale, and when checking, its times.
void cube_builder::state::read_time(const dimension_statements& statements, dimension& dim) {
    const std::string& language = statements.language;
    const statement* timeval = statements.find("TIMEVAL");
    dim.time_scale = time_scale_of(timeval);
    const bool stand_in = timeval != nullptr && language != default_language &&
                          timeval->language != language;  // warned of in its own language
    if (report.checking() && timeval != nullptr && !stand_in) {
        const std::optional<std::uint64_t> times = times_listed(*timeval, dim.time_scale);
        if (times && *times != dim.size()) {
            report.warning(rule::timeval_count, place_of(timeval, "TIMEVAL"),
                           "TIMEVAL lists " + std::to_string(*times) + " times for the " +
                               std::to_string(dim.size()) + " VALUES of '" + dim.name + "'",
                           messages::family_timeval);
        } else if (times && timeval->values.size() > 1) {
            check_times_listed(*timeval, dim, progress, report);
        }
        check_period_forms(timeval, dim, progress, report);
    }
}

// One to six dots mean "no value", "-" an exact zero; DATASYMBOL* may
// declare other forms. Seven dots stand for a sum that cannot be shown
// (DATASYMBOLSUM by default), as publishing tools write it.
void cube_builder::state::add_symbols(cube_metadata& target, const statement_index& lookup,
                                      const std::string& language) const {
    for (std::string dots = "."; dots.size() <= 7; dots.push_back('.')) {
        target.missing_symbols.push_back(dots);
    }
    for (const char* keyword : {"DATASYMBOL1", "DATASYMBOL2", "DATASYMBOL3", "DATASYMBOL4",
                                "DATASYMBOL5", "DATASYMBOL6", "DATASYMBOLSUM"}) {
        add_unique(target.missing_symbols, first_value(lookup.in_language(keyword, language)));
        add_unique(target.missing_symbols,
                   first_value(lookup.in_language(keyword, default_language)));
    }
    target.nil_symbols.emplace_back("-");
    add_unique(target.nil_symbols, first_value(lookup.in_language("DATASYMBOLNIL", language)));
    add_unique(target.nil_symbols,
               first_value(lookup.in_language("DATASYMBOLNIL", default_language)));
}

void build_cube(cube_metadata& metadata, const std::string& language, poller& progress,
                const reporter& report) {
    cube_builder builder(metadata, progress, report);
    builder.build(metadata, language);
}

cube_metadata read_metadata(std::streambuf& input, const read_choices& choices,
                            const std::function<void()>& poll, const metadata_bounds& bounds) {
    counting_reader reader(input);
    poller progress(poll);
    if (choices.reading == reading::raw) {
        // A byte order mark would otherwise glue itself to the first key.
        reader.skip_byte_order_mark();
        return read_raw_metadata(reader, bounds, progress);
    }
    const reporter report;
    cube_metadata metadata = read_decoded_statements(reader, choices.encoding, bounds, progress, report);
    build_cube(metadata, choices.language, progress, report);
    return metadata;
}

}  // namespace tabulo
