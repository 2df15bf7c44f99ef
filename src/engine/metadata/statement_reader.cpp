#include "metadata/statement_reader.hpp"

#include "base/line_ends.hpp"

#include <algorithm>
#include <cassert>

#include "base/byte_classes.hpp"
#include "base/line_ends.hpp"
#include "metadata/keyword_table.hpp"
#include "base/number_text.hpp"

namespace tabulo {

namespace {

constexpr bool is_trimmed(char c) noexcept { return c == ' ' || c == '"' || c == ';'; }

using byte_class::is_space;

std::string_view trim_spaces(std::string_view text) noexcept {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::string_view trim_item(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_trimmed(text[begin])) {
        ++begin;
    }
    while (end > begin && is_trimmed(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

void counting_reader::skip_byte_order_mark() {
    constexpr std::string_view mark = "\xEF\xBB\xBF";
    std::string seen;
    for (const char expected : mark) {
        const traits::int_type c = input_.sgetc();
        if (traits::eq_int_type(c, traits::eof()) || traits::to_char_type(c) != expected) {
            held_bytes_ = std::move(seen);
            held_ = 0;
            return;
        }
        seen.push_back(expected);
        input_.sbumpc();
    }
    consumed_ += mark.size();
}

void throw_statement_too_long(std::uint64_t offset, std::size_t bound) {
    std::string message(messages::statement_too_long_head);
    message += std::to_string(offset);
    message += messages::statement_too_long_tail;
    message += std::to_string(bound);
    message += messages::bytes_unit;
    throw content_error(std::move(message), error_kind::limit);
}

void throw_metadata_too_long(std::uint64_t bound) {
    std::string message(messages::metadata_too_long_head);
    message += std::to_string(bound);
    message += messages::metadata_too_long_tail;
    throw content_error(std::move(message), error_kind::limit);
}

line_kind read_line(counting_reader& input, std::string& line, bool may_be_data_line,
                    std::size_t max_bytes) {
    using traits = counting_reader::traits;
    constexpr std::string_view data_keyword = "DATA=";
    line.clear();
    traits::int_type c = input.bump();
    if (traits::eq_int_type(c, traits::eof())) {
        return line_kind::end_of_input;
    }
    for (;;) {
        if (c == '\n') {
            return line_kind::line;
        }
        if (c == '\r') {
            if (input.peek() == '\n') {
                input.bump();
            }
            return line_kind::line;
        }
        if (line.size() == max_bytes) {
            return line_kind::too_long;
        }
        line.push_back(traits::to_char_type(c));
        if (may_be_data_line && line.size() == data_keyword.size() && line == data_keyword) {
            return line_kind::data_line;
        }
        c = input.bump();
        if (traits::eq_int_type(c, traits::eof())) {
            return line_kind::line;  // a last line without terminator is a line
        }
    }
}

bool ends_statement(std::string_view line, bool starts_inside_quotes) noexcept {
    bool inside = starts_inside_quotes;
    for (const char c : line) {
        if (c == '"') {
            inside = !inside;
        } else if (c == ';' && !inside) {
            return true;
        }
    }
    return false;
}

string_list split_raw_list(std::string_view text) {
    string_list items;
    const auto add = [&items](std::string_view item) {
        const std::string_view trimmed = trim_item(item);
        if (!trimmed.empty()) {
            items.push_back(trimmed);
        }
    };
    bool inside_quotes = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            inside_quotes = !inside_quotes;
        } else if (text[i] == ',' && !inside_quotes) {
            add(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    if (!text.empty()) {
        add(text.substr(begin));
    }
    return items;
}

bool problem_caps::admit(std::string_view family, const problem& found) {
    auto entry = std::find_if(families_.begin(), families_.end(),
                              [family](const auto& f) { return f.first == family; });
    if (entry == families_.end()) {
        families_.emplace_back(std::string(family), tally{});
        entry = families_.end() - 1;
    }
    tally& count = entry->second;
    if (++count.seen <= listed) {
        return true;
    }
    if (count.seen == listed + 1 || (found.place.line != 0 && found.place.line < count.first_left_out.place.line)) {
        count.first_left_out = found;
    }
    return false;
}

void problem_caps::summarize(const problem_handler& handler) {
    for (auto& [family, count] : families_) {
        if (count.seen <= listed) {
            continue;
        }
        problem& summary = count.first_left_out;
        summary.message = std::to_string(count.seen - listed);
        summary.message += messages::more_problems_middle;
        summary.message += family;
        if (summary.place.line != 0) {
            summary.message += messages::more_problems_from;
            summary.message += std::to_string(summary.place.line);
            summary.message += messages::more_problems_tail;
        }
        summary.place.column = 0;
        handler(summary);
    }
    families_.clear();
}

void reporter::record(problem found, std::string_view family) const {
    if (caps_ == nullptr || caps_->admit(family, found)) {
        (*handler_)(found);
    }
}

void reporter::error(rule broken, error_kind kind, error_place place, std::string message,
                     std::string_view family) const {
    if (handler_ == nullptr) {
        throw_placed(kind, std::move(place), message);
    }
    const check_rule& info = rule_info(broken);
    assert(info.severity == severity::error);
    record(problem{info.severity, kind, std::move(place), std::move(message), info.id, {}}, family);
}

void reporter::warning(rule broken, error_place place, std::string message, std::string_view family,
                       error_kind kind) const {
    if (handler_ != nullptr) {
        const check_rule& info = rule_info(broken);
        record(problem{info.severity, kind, std::move(place), std::move(message), info.id, {}}, family);
    }
}

std::string_view keyword_of(std::string_view text) noexcept {
    return trim_spaces(text.substr(0, text.find_first_of("[(=")));
}

namespace {

// Bytes that may follow a closing quote: anything else continues the item,
// which a quote inside the text would do.
constexpr bool may_follow_quote(char c) noexcept {
    return is_space(c) || c == ',' || c == ';' || c == ')' || c == '(' || c == '=' || c == '"' ||
           c == '-' || c == ']' || c == ':';
}

// The run of bytes from `at` up to a quote, comma, semicolon or space.
std::string_view word_at(std::string_view text, std::size_t at) noexcept {
    std::size_t end = at;
    while (end < text.size() && !may_follow_quote(text[end])) {
        ++end;
    }
    return text.substr(at, end - at);
}

std::string stray_quote_message(std::string_view quoted, std::string_view following) {
    std::string message(messages::stray_quote_head);
    message += quoted;
    message += messages::stray_quote_middle;
    message += following;
    message += messages::stray_quote_tail;
    return message;
}

}  // namespace

std::vector<statement_text> read_statement_texts(counting_reader& input,
                                                 const metadata_bounds& bounds,
                                                 poller& progress, const reporter& report,
                                                 std::uint64_t& line,
                                                 std::vector<long_line>* long_lines) {
    using traits = counting_reader::traits;
    std::vector<statement_text> statements;
    std::string text;
    std::uint64_t offset = input.consumed();
    bool inside_quotes = false;
    std::size_t line_start = 0;
    std::uint64_t statements_cost = 0;
    line = 1;
    std::uint64_t statement_line = 1;
    std::uint64_t line_offset = input.consumed();  // of the current line's first byte
    bool after_cr = false;
    // The quote last opened, and the first closing quote with more text
    // after it: where an input that ends inside quotes went wrong.
    struct quote_place {
        std::uint64_t line = 0;
        std::uint64_t column = 0;
        std::size_t statement = 0;  // its index; statements.size() while it is `text`
        std::size_t at = 0;         // of the quote in the statement's text
    };
    quote_place opened;
    quote_place stray;
    quote_place spanning;  // the first quoted text that runs past its line
    bool closed_just_now = false;
    std::string current_line;  // for long_lines
    const auto text_of = [&](const quote_place& q) -> std::string_view {
        return q.statement < statements.size() ? std::string_view(statements[q.statement].bytes)
                                               : std::string_view(text);
    };
    for (;;) {
        const traits::int_type c = input.bump();
        if (traits::eq_int_type(c, traits::eof())) {
            if (inside_quotes || stray.line != 0) {
                // The earlier of a stray quote and a text that runs past its
                // line: quoted texts end on the line they start on.
                const bool spans_first =
                    spanning.line != 0 &&
                    (stray.line == 0 || spanning.line < stray.line ||
                     (spanning.line == stray.line && spanning.column < stray.column));
                const bool is_stray = stray.line != 0 && !spans_first;
                const quote_place& at = is_stray ? stray : spans_first ? spanning : opened;
                const bool never_closed =
                    !spans_first || (inside_quotes && spanning.line == opened.line &&
                                     spanning.column == opened.column);
                const std::string_view where = text_of(at);
                error_place place{at.line, at.column, std::string(keyword_of(where))};
                if (is_stray) {
                    const std::size_t open = where.rfind('"', at.at - 1);
                    const std::string_view quoted =
                        open == std::string_view::npos ? std::string_view()
                                                       : where.substr(open + 1, at.at - open - 1);
                    report.error(rule::stray_quote, error_kind::syntax, std::move(place),
                                 stray_quote_message(quoted, word_at(where, at.at + 1)),
                                 messages::family_stray_quotes);
                } else {
                    report.error(rule::unclosed_quote, error_kind::syntax, std::move(place),
                                 std::string(never_closed ? messages::quote_never_closed
                                                          : messages::quote_not_closed_on_line),
                                 messages::family_unclosed_quotes);
                }
                throw reading_stopped{};  // no data line outside the quotes
            }
            throw content_error(std::string(messages::data_not_found), error_kind::structure);
        }
        if (input.consumed() + statements_cost > bounds.metadata_bytes) {
            throw_metadata_too_long(bounds.metadata_bytes);
        }
        const char byte = traits::to_char_type(c);
        const bool line_end = is_line_end(byte, after_cr);
        after_cr = byte == '\r';
        const std::uint64_t column = input.consumed() - line_offset;
        if (long_lines != nullptr) {
            if (line_end && column > line_characters + 1) {
                const std::string_view of = !text.empty() || statements.empty() ? std::string_view(text)
                                                                                 : statements.back().bytes;
                long_lines->push_back({std::move(current_line), line, std::string(keyword_of(of))});
            }
            if (line_end || byte == '\n') {
                current_line.clear();
            } else {
                current_line.push_back(byte);
            }
        }
        if (line_end || byte == '\n') {
            line += line_end ? 1 : 0;
            line_offset = input.consumed();
            if (inside_quotes && spanning.line == 0) {
                spanning = opened;
            }
        }
        if (closed_just_now && stray.line == 0 && !may_follow_quote(byte)) {
            stray = opened;
            stray.at = text.size() - 1;
            stray.column = column - 1;
            stray.line = line;
        }
        closed_just_now = false;
        if (text.empty() && is_space(byte)) {
            offset = input.consumed();
            continue;
        }
        if (text.empty()) {
            statement_line = line;
        }
        if (byte == '"') {
            inside_quotes = !inside_quotes;
            if (inside_quotes) {
                opened = {line, column, statements.size(), text.size()};
            } else {
                closed_just_now = true;
            }
        } else if (!inside_quotes && byte == ';') {
            statements.push_back({std::move(text), offset, statement_line});
            text.clear();
            line_start = 0;
            offset = input.consumed();
            progress.tick();
            statements_cost += bounds.statement_cost;
            continue;
        } else if (!inside_quotes && (byte == '\n' || byte == '\r')) {
            line_start = text.size() + 1;
        } else if (!inside_quotes && byte == '=' &&
                   trim_spaces(std::string_view(text).substr(line_start)) == "DATA") {
            // The data section starts right after "DATA=": values may follow
            // on the same line. A statement left without its ';' ends here.
            text.resize(line_start);
            if (!trim_spaces(text).empty()) {
                statements.push_back({std::move(text), offset, statement_line});
            }
            return statements;
        }
        if (text.size() == bounds.statement_bytes) {
            throw_statement_too_long(offset, bounds.statement_bytes);
        }
        text.push_back(byte);
    }
}

// Where byte `at` of a statement's text stands, the text starting on `line`.
error_place place_in(std::string_view text, std::size_t at, std::uint64_t line,
                     std::string_view keyword) {
    const std::string_view before = text.substr(0, std::min(at, text.size()));
    line += count_line_ends(before, false);
    const std::size_t last_end = before.find_last_of("\r\n");
    const std::size_t line_begin = last_end == std::string_view::npos ? 0 : last_end + 1;
    return {line, at - line_begin + 1, std::string(keyword)};
}

namespace {

// Where the item that starts at `at` ends: at a comma outside quotes and
// parentheses, or at the end.
std::size_t item_end(std::string_view text, std::size_t at) noexcept {
    int depth = 0;
    bool quoted = false;
    for (; at < text.size(); ++at) {
        const char d = text[at];
        if (d == '"') {
            quoted = !quoted;
        } else if (!quoted && d == '(') {
            ++depth;
        } else if (!quoted && d == ')') {
            --depth;
        } else if (!quoted && depth <= 0 && d == ',') {
            break;
        }
    }
    return at;
}

// The length of a statement's head at `at` (KEYWORD, KEYWORD[lang] or
// KEYWORD("...") up to its '='), 0 when none starts there: the sign of a
// statement whose ';' is missing before it.
std::size_t statement_head_at(std::string_view text, std::size_t at) noexcept {
    std::size_t i = at;
    while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= '0' && text[i] <= '9') ||
                               text[i] == '-')) {
        ++i;
    }
    if (i == at || i == text.size()) {
        return 0;
    }
    std::size_t head = i;
    if (text[i] == '[') {
        const std::size_t close = text.find(']', i);
        if (close == std::string_view::npos) {
            return 0;
        }
        head = close + 1;
    }
    std::size_t j = head;
    while (j < text.size() && is_space(text[j])) {
        ++j;
    }
    return j < text.size() && (text[j] == '=' || text[j] == '(') ? head - at : 0;
}

// Items a text form writes bare: numbers, YES and NO, a TLIST. The other
// forms are judged by their own check.
bool may_stand_bare(const keyword_info* info, std::string_view item) noexcept {
    if (info != nullptr && info->form != value_form::text && info->form != value_form::string &&
        info->form != value_form::string_list) {
        return true;
    }
    if (item.find('"') != std::string_view::npos) {
        return item.starts_with("TLIST(");
    }
    return item == "YES" || item == "NO" || item.starts_with("TLIST(") ||
           number_form_of(item) != number_form::other;
}


// Appends the items of a value list to `values`. An item is quoted strings
// next to each other (joined: long texts are written that way over several
// lines), or a bare item (a number, YES, TLIST(A1, "1994"-"1996")) kept
// whole. A quoted string followed by anything else is kept whole as written;
// it is a syntax slip unless the keyword's form allows it ("parent":"child"
// of HIERARCHIES), reported for a keyword the reader interprets, and by a
// check for every keyword. `offset`: of the list in the statement's text.
void split_values(std::string_view text, string_list& values, std::string_view statement_text,
                  std::size_t offset, std::uint64_t line, std::string_view keyword,
                  const reporter& report) {
    const keyword_info* const info = find_keyword(keyword);
    const bool list = info == nullptr || is_list_form(info->form);
    std::string item;
    bool has_item = false;
    std::size_t i = 0;
    const auto finish = [&] {
        if (has_item) {
            values.push_back(item);
        }
        item.clear();
        has_item = false;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (is_space(c)) {
            ++i;
        } else if (c == ',') {
            finish();
            ++i;
        } else if (c == '"') {
            const std::size_t begin = i;
            has_item = true;
            for (;;) {
                const std::size_t close = text.find('"', i + 1);
                const std::size_t end = close == std::string_view::npos ? text.size() : close;
                item.append(text.substr(i + 1, end - i - 1));
                std::size_t next = end + 1;
                while (next < text.size() && is_space(text[next])) {
                    ++next;
                }
                if (next >= text.size() || text[next] == ',') {
                    i = next;
                    break;
                }
                if (text[next] == '"') {
                    i = next;
                    continue;
                }
                // More than quoted strings: the item as written.
                const std::size_t stop = item_end(text, begin);
                const std::string_view whole = trim_spaces(text.substr(begin, stop - begin));
                const bool allowed = info != nullptr && info->form == value_form::hierarchy &&
                                     is_hierarchy_pair(whole);
                if (!allowed && line != 0 && ((info != nullptr && info->interpreted) || report.checking())) {
                    std::string message(messages::stray_quote_head);
                    message += text.substr(i + 1, end - i - 1);
                    message += messages::stray_quote_middle;
                    const std::size_t head = list ? 0 : statement_head_at(text, next);
                    if (head != 0) {
                        message += text.substr(next, head);
                    } else {
                        message += text[next];
                        message += word_at(text, next + 1);
                    }
                    message += list ? messages::stray_quote_tail
                               : head != 0 ? messages::stray_quote_statement_tail
                                           : messages::stray_quote_text_tail;
                    const error_place place = place_in(statement_text, offset + end, line, keyword);
                    // A text that runs into the next statement loses it, whatever its keyword.
                    if (head != 0) {
                        report.error(rule::swallowed_statement, error_kind::syntax, place,
                                     std::move(message), messages::family_stray_quotes);
                    } else if (info != nullptr) {
                        report.error(rule::stray_quote, error_kind::syntax, place, std::move(message),
                                     messages::family_stray_quotes);
                    } else {
                        report.warning(rule::stray_quote_in_text, place, std::move(message),
                                       messages::family_stray_quotes, error_kind::syntax);
                    }
                }
                item.assign(whole);
                i = stop;
                break;
            }
        } else {
            const std::size_t j = item_end(text, i);
            const std::string_view bare = trim_spaces(text.substr(i, j - i));
            // One right after a closing quote is the stray quote reported there.
            if (report.checking() && line != 0 && (i == 0 || text[i - 1] != '"') &&
                !may_stand_bare(info, bare)) {
                std::string message(messages::unquoted_item_head);
                message += bare;
                message += messages::unquoted_item_tail;
                report.error(rule::unquoted_item, error_kind::syntax,
                             place_in(statement_text, offset + i, line, keyword), std::move(message),
                             messages::family_unquoted_items);
            }
            item.append(bare);
            has_item = true;
            i = j;
        }
    }
    finish();
}

}  // namespace

statement parse_statement(std::string_view text, std::uint64_t line, const reporter& report) {
    statement result;
    result.line = line;
    std::size_t i = 0;
    const std::size_t keyword_end = text.find_first_of("[(=");
    result.keyword = std::string(trim_spaces(text.substr(0, keyword_end)));
    if (keyword_end == std::string_view::npos) {
        return result;
    }
    i = keyword_end;
    if (text[i] == '[') {
        const std::size_t close = text.find(']', i);
        if (close == std::string_view::npos) {
            return result;
        }
        result.language = std::string(trim_spaces(text.substr(i + 1, close - i - 1)));
        i = close + 1;
        while (i < text.size() && is_space(text[i])) {
            ++i;
        }
    }
    if (i < text.size() && text[i] == '(') {
        // Subkeys: quoted names separated by commas, up to the ')' outside quotes.
        ++i;
        std::string subkey;
        bool quoted = false;
        bool has_subkey = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                quoted = !quoted;
                has_subkey = true;
            } else if (quoted) {
                subkey.push_back(c);
            } else if (c == ',' || c == ')') {
                if (has_subkey) {
                    result.subkeys.push_back(std::move(subkey));
                }
                subkey.clear();
                has_subkey = false;
                if (c == ')') {
                    ++i;
                    break;
                }
            } else if (!is_space(c)) {
                subkey.push_back(c);  // an unquoted subkey
                has_subkey = true;
            }
        }
    }
    const std::size_t equals = text.find('=', i);
    if (equals == std::string_view::npos) {
        return result;
    }
    split_values(text.substr(equals + 1), result.values, text, equals + 1, line, result.keyword,
                 report);
    return result;
}

}  // namespace tabulo
