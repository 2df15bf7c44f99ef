// Reads the metadata statements of a PC-Axis file up to its data line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/check_rules.hpp"
#include "base/errors.hpp"
#include "base/messages.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

// `text` without its leading and trailing spaces, double quotes and
// semicolons (only those three bytes; inner bytes are never touched).
std::string_view trim_item(std::string_view text) noexcept;

// Reads bytes through a stream buffer and counts them, so the data section's
// offset is known when the metadata ends.
class counting_reader {
public:
    using traits = std::streambuf::traits_type;
    explicit counting_reader(std::streambuf& input) : input_(input) {}

    traits::int_type bump() {
        if (held_ < held_bytes_.size()) {
            ++consumed_;
            return traits::to_int_type(held_bytes_[held_++]);
        }
        const traits::int_type c = input_.sbumpc();
        if (!traits::eq_int_type(c, traits::eof())) {
            ++consumed_;
        }
        return c;
    }
    traits::int_type peek() {
        return held_ < held_bytes_.size() ? traits::to_int_type(held_bytes_[held_])
                                          : input_.sgetc();
    }
    // Skips a UTF-8 byte order mark at the current position. Only a whole
    // mark is consumed: one byte of look-ahead at a time, and the stream
    // buffer keeps what a partial match left.
    void skip_byte_order_mark();
    std::uint64_t consumed() const noexcept { return consumed_; }

private:
    std::streambuf& input_;
    std::uint64_t consumed_ = 0;
    // Bytes of a partial byte order mark, served again before the stream.
    std::string held_bytes_;
    std::size_t held_ = 0;
};

// ---- Raw reading: statements are lines joined until a ';' outside quotes.

enum class line_kind { end_of_input, line, data_line, too_long };

// Reads one physical line into `line`, without its terminator (LF, CR or
// CR LF). With `may_be_data_line`, a line whose first five bytes are
// "DATA=" is the data line: reading stops right after the '=', because
// values may follow on the same line and belong to the data section. A line
// that grows past `max_bytes` stops there as too_long.
line_kind read_line(counting_reader& input, std::string& line, bool may_be_data_line,
                    std::size_t max_bytes);

// Throw content_error for metadata past its bounds.
[[noreturn]] void throw_statement_too_long(std::uint64_t offset, std::size_t bound);
[[noreturn]] void throw_metadata_too_long(std::uint64_t bound);

// Calls `poll` once every `every` calls of tick(); a long metadata reading
// stays interruptible at little cost per statement.
class poller {
public:
    explicit poller(const std::function<void()>& poll) : poll_(poll) {}
    void tick() {
        if (++count_ % every == 0 && poll_) {
            poll_();
        }
    }
    const std::function<void()>& function() const noexcept { return poll_; }

private:
    static constexpr std::size_t every = 4096;
    const std::function<void()>& poll_;
    std::size_t count_ = 0;
};

// Whether `line` holds a semicolon outside double quotes, counting quotes
// from `starts_inside_quotes`.
bool ends_statement(std::string_view line, bool starts_inside_quotes) noexcept;

// Calls on_statement(statement text, key, value text, line) for each complete
// statement that holds an '=', up to the data line. Throws content_error
// (data_not_found) when the input ends first, and when it passes `bounds`.
// The views passed to on_statement are valid only during that call. Returns
// the line of "DATA=", 1-based.
template <class OnStatement>
std::uint64_t read_raw_statements(counting_reader& input, const metadata_bounds& bounds,
                         poller& progress, OnStatement&& on_statement) {
    std::string text_line;
    std::string statement;
    bool inside_quotes = false;
    std::uint64_t statement_offset = input.consumed();
    std::uint64_t statements_cost = 0;
    std::uint64_t line = 0;  // of the line last read, 1-based
    std::uint64_t statement_line = 1;
    // The data line counts only outside a quoted text that spans lines, and
    // only in upper case at the very start of the line. A statement still
    // open then is dropped.
    for (;;) {
        if (input.consumed() + statements_cost > bounds.metadata_bytes) {
            throw_metadata_too_long(bounds.metadata_bytes);
        }
        if (statement.empty()) {
            statement_offset = input.consumed();
        }
        const line_kind kind = read_line(input, text_line, !inside_quotes,
                                         bounds.statement_bytes - statement.size());
        ++line;
        if (kind == line_kind::data_line) {
            return line;
        }
        if (kind == line_kind::end_of_input) {
            break;
        }
        if (kind == line_kind::too_long) {
            throw_statement_too_long(statement_offset, bounds.statement_bytes);
        }
        const bool starts_inside = inside_quotes;
        for (const char c : text_line) {
            if (c == '"') {
                inside_quotes = !inside_quotes;
            }
        }
        const bool complete = !inside_quotes && ends_statement(text_line, starts_inside);
        if (statement.empty()) {
            statement_line = line;
            statement.swap(text_line);  // most statements are one line: no copy
        } else {
            statement.push_back(' ');
            statement.append(text_line);
            if (statement.size() > bounds.statement_bytes) {
                throw_statement_too_long(statement_offset, bounds.statement_bytes);
            }
        }
        if (!complete) {
            continue;
        }
        progress.tick();
        statements_cost += bounds.statement_cost;
        const std::string_view text(statement);
        // The first '=' splits, quoted or not: X("a=b")=1 has the key X("a.
        const std::size_t equals = text.find('=');
        if (equals != std::string_view::npos) {
            on_statement(text, trim_item(text.substr(0, equals)), text.substr(equals + 1),
                         statement_line);
        }
        statement.clear();
    }
    throw content_error(std::string(messages::data_not_found), error_kind::structure);
}

// The items of a comma-separated list, each passed through trim_item; items
// that trim to nothing are dropped. Commas inside double quotes don't split.
string_list split_raw_list(std::string_view text);

// ---- Decoded reading: the format's grammar.

// A check lists the first problems of each family (a family's message
// with the names left out, in the plural) and counts the rest: a file of a
// million slips keeps its report, and the memory it takes, small.
class problem_caps {
public:
    static constexpr std::uint64_t listed = 100;
    // Whether this problem of `family` is listed; else it is counted.
    bool admit(std::string_view family, const problem& found);
    // For each family past its cap: "N more <family> from line L on", placed
    // at the first line left out.
    void summarize(const problem_handler& handler);

private:
    struct tally {
        std::uint64_t seen = 0;
        problem first_left_out;
    };
    std::vector<std::pair<std::string, tally>> families_;  // few: searched in order
};

// Where the readers send what they find wrong: opening a cube throws the
// first error (its message placed), a check records every problem and the
// reader goes on where it can. `family` names the problem's kind for the
// caps of a check.
class reporter {
public:
    explicit reporter(const problem_handler* handler = nullptr, problem_caps* caps = nullptr) noexcept
        : handler_(handler), caps_(caps) {}
    bool checking() const noexcept { return handler_ != nullptr; }
    // Throws content_error, or when checking records it and returns.
    // Its rule must be an error.
    void error(rule broken, error_kind kind, error_place place, std::string message,
               std::string_view family) const;
    // What the readers pass over: recorded when checking, else nothing. Its
    // severity is its rule's.
    void warning(rule broken, error_place place, std::string message, std::string_view family,
                 error_kind kind = error_kind::structure) const;
    // The same, the message made only for a problem that is listed.
    template <class MakeMessage>
    void warning_made(rule broken, error_place place, std::string_view family, MakeMessage&& make) const {
        if (handler_ == nullptr) {
            return;
        }
        const check_rule& info = rule_info(broken);
        problem found{info.severity, error_kind::structure, std::move(place), {}, info.id, {}};
        if (caps_ == nullptr || caps_->admit(family, found)) {
            found.message = make();
            (*handler_)(found);
        }
    }

private:
    void record(problem found, std::string_view family) const;
    const problem_handler* handler_;
    problem_caps* caps_;
};

// Thrown once a check has recorded why the reading cannot go on.
struct reading_stopped {};

struct statement_text {
    std::string bytes;     // from the keyword to the ';' (excluded), undecoded
    std::uint64_t offset;  // of its first byte in the input, for messages
    std::uint64_t line = 1;  // of its first byte, 1-based
};

// A line of the metadata longer in bytes than the format's lines, kept for
// a check to count its characters once the encoding is known.
struct long_line {
    std::string bytes;  // without its line end, undecoded
    std::uint64_t line;
    std::string keyword;  // of the statement it belongs to
};

// The format's lines hold this many characters; a longer text goes on as
// another quoted string on the next line.
inline constexpr std::size_t line_characters = 256;

// Splits the metadata into statements at each ';' outside double quotes,
// wherever it stands on a line, up to the statement whose keyword is DATA;
// the input is left on the byte after its '='. Throws content_error
// (data_not_found) when the input ends first, and when it passes `bounds`.
// An input that ends inside quotes reports the first quote that closes a
// text with more text after it (a stray quote in a list), else the quote
// that is never closed. `line` ends as the line of "DATA=". With
// `long_lines`, the lines longer than line_characters bytes are kept there.
std::vector<statement_text> read_statement_texts(counting_reader& input,
                                                 const metadata_bounds& bounds,
                                                 poller& progress, const reporter& report,
                                                 std::uint64_t& line,
                                                 std::vector<long_line>* long_lines = nullptr);

// Parses KEYWORD[lang]("subkey",...)=values from one statement's text, in
// UTF-8. List items are split at commas outside quotes and parentheses;
// quoted strings that follow each other within an item are joined (long
// texts are written that way over several lines). A quoted text followed by
// more than that is kept whole as written; unless the keyword's form allows
// it, it is a syntax error, reported at its line (counted from `line`, the
// statement's first) and column: by the reader for the keywords it
// interprets, by a check for all. Line 0 reports nothing.
statement parse_statement(std::string_view text, std::uint64_t line = 0,
                          const reporter& report = reporter());

// Where byte `at` of a statement's text stands, the text starting on `line`.
error_place place_in(std::string_view text, std::size_t at, std::uint64_t line,
                     std::string_view keyword);

// The keyword of a statement's text: up to its '[', '(' or '='.
std::string_view keyword_of(std::string_view text) noexcept;

// The decoded reading in steps, for open and check alike: the statements
// parsed and indexed; the cube built from them in one language ("" the
// default); the problems of the statements themselves (check only).
cube_metadata read_decoded_statements(counting_reader& input, const std::string& encoding,
                                      const metadata_bounds& bounds, poller& progress,
                                      const reporter& report);
void build_cube(cube_metadata& metadata, const std::string& language, poller& progress,
                const reporter& report);
void check_statements(const cube_metadata& metadata, poller& progress, const reporter& report);

// Builds the cube from its statements in one language after another. What
// the languages share (the list of them, the names of the dimensions, the
// lists of the default language) is worked out once, so that each build
// costs the dimensions and the language's own statements, not the whole
// metadata again.
class cube_builder {
public:
    // Sets metadata.languages. `metadata` must outlive the builder.
    cube_builder(cube_metadata& metadata, poller& progress, const reporter& report);
    ~cube_builder();
    cube_builder(const cube_builder&) = delete;
    cube_builder& operator=(const cube_builder&) = delete;

    const std::string& default_language() const noexcept;
    // Builds into `target` (the metadata itself, or an empty cube that
    // only a check looks at) the cube in `language`, "" the default.
    void build(cube_metadata& target, const std::string& language);

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace tabulo
