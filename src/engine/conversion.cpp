// The drivers: metadata, then the data section through a cursor into a sink.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <cstring>

#include "cell_cursor.hpp"
#include "column_reader.hpp"
#include "csv_writer.hpp"
#include "data_reader.hpp"
#include "keyed_rows.hpp"
#include "messages.hpp"
#include "number_text.hpp"
#include "parallel_cells.hpp"
#include "selection.hpp"
#include "statement_reader.hpp"
#include "tabulo/engine.hpp"
#include "transcoding.hpp"
#include "value_classes.hpp"
#include "value_text.hpp"

namespace tabulo {

const char* interrupted::what() const noexcept { return messages::interrupted; }

namespace {

// The decoded reading says where the section went wrong: `line` is the data
// line of its last value when it holds too few, of the first one past the
// cells when too many.
[[noreturn]] void throw_value_count(std::uint64_t values, const cube_metadata& metadata,
                                    std::uint64_t line) {
    if (metadata.reading == reading::decoded && !metadata.cells_overflow()) {
        const std::uint64_t file_line = metadata.data_line + line;
        std::string message;
        if (values < metadata.cells()) {
            message += messages::data_ends_head;
            message += std::to_string(values);
            message += messages::data_ends_of;
            message += std::to_string(metadata.cells());
            message += messages::data_ends_values;
        } else {
            message += messages::data_beyond_head;
            message += std::to_string(metadata.cells());
            message += messages::data_beyond_start;
        }
        message += std::to_string(file_line);
        message += values < metadata.cells() ? ")" : "";
        throw content_error(std::move(message), error_kind::data, {file_line, 0, "DATA"});
    }
    std::string message(messages::value_count_head);
    message += std::to_string(values);
    message += messages::value_count_middle;
    // Past UINT64_MAX the count itself would be wrong.
    message += metadata.cells_overflow() ? std::string(messages::more_cells_than_counted)
                                         : std::to_string(metadata.cells());
    message += messages::value_count_tail;
    throw content_error(std::move(message), error_kind::data, {0, 0, "DATA"});
}

// Hands each token of the data section to its cell, counting them all: a
// section with fewer or more values than cells is an error, not a table.
// In the decoded reading every token reaches the sinks as UTF-8 and is
// classified as such, so that symbols and data compare in one encoding.
template <class OnCell>
class cell_feeder {
public:
    // `track_cursor` false: the cursor stays on the first cell, for a
    // handler that needs no position (every cell is selected).
    cell_feeder(const cube_metadata& metadata, const resolved_selection& selection, OnCell on_cell,
                bool track_cursor, const cell_window& window)
        : track_cursor_(track_cursor || selection.filter_active),
          cursor_(metadata.dimensions, selection),
          classifier_(metadata, metadata.reading),
          metadata_(metadata),
          cells_(window.cells != 0 ? window.first_cell + window.cells : metadata.cells()),
          values_(window.first_cell),
          on_cell_(std::move(on_cell)),
          text_(metadata, metadata.reading) {
        if (window.first_cell != 0 && track_cursor_) {
            cursor_.seek(window.first_cell);
        }
    }

    // The reader whose tokens this feeder gets, for the line of an error
    // and the end of the section; none for KEYS rows.
    void watch(const data_reader& reader) noexcept { reader_ = &reader; }

    // Answers true to pause the scan. `ascii`: the token is known to be ASCII.
    [[gnu::always_inline]] bool operator()(std::string_view token, bool ascii = false) {
        if (text_.decodes() && (held_ != 0 || starts_with_control(token))) [[unlikely]] {
            if (hold(token)) {
                return false;
            }
        }
        if (values_ >= cells_) [[unlikely]] {
            if (values_ == cells_ && reader_ != nullptr && text_.decodes()) {
                surplus_line_ = reader_->current_line();
            }
            ++values_;
            return false;  // surplus: only counted
        }
        ++values_;
        bool pause = false;
        if (cursor_.is_selected()) {
            // Most tokens are ASCII, valid in every encoding the reading takes;
            // the reader has mostly seen that already.
            if (text_.decodes() && !ascii && !byte_class::is_ascii(token)) [[unlikely]] {
                token = to_utf8(token);
            }
            pause = on_cell_(cursor_, token, classifier_.classify(token));
        }
        if (track_cursor_) {
            cursor_.advance();
        }
        return pause;
    }

    void check_count() const {
        if (values_ != cells_) {
            throw_value_count(values_, metadata_,
                              values_ > cells_ ? surplus_line_
                                               : (reader_ != nullptr ? reader_->last_token_line() : 0));
        }
    }

private:
    static bool starts_with_control(std::string_view token) noexcept {
        return !token.empty() && byte_class::is_control(static_cast<unsigned char>(token[0]));
    }

    // Control bytes after the section's final ';' (a DOS end-of-file mark,
    // NUL padding) are not values. Tokens of control bytes only that follow
    // a ';' are held back (answers true) until a token of anything else
    // shows that they stood among the values: then they are surplus past
    // the last cell, and no value before it.
    [[gnu::noinline]] bool hold(std::string_view token) {
        if (reader_ != nullptr && byte_class::is_all_control(token) &&
            (held_ != 0 || reader_->semicolon_before_current())) {
            if (held_ == 0) {
                held_line_ = reader_->current_line();
                held_text_.assign(token);
            }
            ++held_;
            return true;
        }
        if (held_ != 0) {
            if (values_ < cells_) {
                std::string message(messages::not_a_number_head);
                value_text::append_escaped(message, held_text_, true);
                message += '\'';
                message += messages::on_data_line;
                message += std::to_string(held_line_);
                message += messages::not_a_number_tail;
                throw content_error(std::move(message), error_kind::data,
                                    {metadata_.data_line + held_line_, 0, "DATA"});
            }
            if (values_ == cells_) {
                surplus_line_ = held_line_;  // the first value past the cells is held back
            }
            values_ += held_;
            held_ = 0;
        }
        return false;
    }

    [[gnu::noinline]] std::string_view to_utf8(std::string_view token) {
        if (const std::optional<std::string_view> utf8 = text_.utf8(token)) {
            return *utf8;
        }
        text_.throw_invalid(token, reader_ != nullptr ? std::optional(reader_->current_line()) : std::nullopt);
    }

    const bool track_cursor_;
    cell_cursor cursor_;
    value_classifier classifier_;
    const cube_metadata& metadata_;
    const std::uint64_t cells_;
    std::uint64_t values_;
    OnCell on_cell_;
    value_text text_;
    const data_reader* reader_ = nullptr;
    // Tokens of control bytes held back after a ';', the first one's text
    // and line.
    std::uint64_t held_ = 0;
    std::string held_text_;
    std::uint64_t held_line_ = 0;
    std::uint64_t surplus_line_ = 0;  // data line of the first value past the cells
};

// The one cell driver: the selected cells of the data section, dense or
// KEYS, in cube order, each handed to on_cell(cursor, token, kind), which
// answers true to pause. Every sink is fed through it.
template <class OnCell>
class cell_driver {
public:
    // Keeps references to all but `on_cell`; they must outlive it.
    cell_driver(const cube_metadata& metadata, std::streambuf& input,
                const resolved_selection& selection, OnCell on_cell, bool track_cursor = true,
                const cell_window& window = {})
        : feeder_(metadata, selection, on_cell, track_cursor, window),
          reader_(input, metadata.reading),
          on_cell_(std::move(on_cell)),
          empty_(metadata.cells() == 0) {
        if (empty_) {
            return;  // no cell: the data section is not read
        }
        if (metadata.keys.empty()) {
            feeder_.watch(reader_);
            reader_.start_at_line(window.first_line);
        } else {
            keyed_ = std::make_unique<keyed_cells>(metadata, selection, input, metadata.reading);
        }
    }

    // Goes on from where the last call paused. Answers true when on_cell
    // paused it, false once every cell was handed over; a dense section's
    // count is checked then (a KEYS row holds its width by construction).
    bool run() {
        if (finished_ || empty_) {
            return false;
        }
        if (keyed_ ? keyed_->scan(on_cell_) : reader_.scan(feeder_)) {
            return true;
        }
        finished_ = true;
        if (!keyed_) {
            feeder_.check_count();
        }
        return false;
    }

    // The data line of the value being handled, 0 for a KEYS row's (their
    // lines are counted by the rows' reader).
    std::uint64_t data_line() const noexcept { return keyed_ ? 0 : reader_.current_line(); }
    // Once run() has returned false: whether a dense section's last value
    // is followed by its ';', and the data line of that value.
    bool closed() const noexcept { return keyed_ || empty_ || reader_.ended_with_semicolon(); }
    std::uint64_t last_line() const noexcept { return keyed_ ? 0 : reader_.last_token_line(); }

private:
    cell_feeder<OnCell> feeder_;
    data_reader reader_;
    OnCell on_cell_;
    std::unique_ptr<keyed_cells> keyed_;
    const bool empty_;
    bool finished_ = false;
};

}  // namespace

std::vector<std::string> column_names(const cube_metadata& metadata, const export_choices& choices) {
    std::vector<std::string> names;
    for (const dimension& dim : metadata.dimensions) {
        if (choices.include_codes && choices.include_labels) {
            names.push_back(dim.name + "_code");
            names.push_back(dim.name + "_label");
        } else if (choices.include_codes || choices.include_labels) {
            // One column bears the bare name, whichever of the two it holds.
            names.push_back(dim.name);
        }
    }
    if (metadata.reading == reading::raw) {
        // The empty first field keeps header and rows the same width.
        if (names.empty()) {
            names.emplace_back();
        }
        names.emplace_back("value");
        return names;
    }
    // Names stay unique: "value" and "status" are ours, a dimension that
    // clashes with them or with an earlier column takes a numbered suffix.
    std::set<std::string> taken{"value"};
    if (choices.status) {
        taken.insert("status");
    }
    // Per name the suffix to try next: the names taken only grow, so a
    // suffix found taken stays taken, and many dimensions of one name cost
    // linear time.
    std::map<std::string, int> next_suffix;
    for (std::string& name : names) {
        if (taken.contains(name)) {
            int& n = next_suffix.try_emplace(name, 2).first->second;
            for (;; ++n) {
                std::string candidate = name + "_" + std::to_string(n);
                if (!taken.contains(candidate)) {
                    name = std::move(candidate);
                    ++n;
                    break;
                }
            }
        }
        taken.insert(name);
    }
    names.emplace_back("value");
    if (choices.status) {
        names.emplace_back("status");
    }
    return names;
}

std::uint64_t write_csv(const cube_metadata& metadata, std::streambuf& input,
                        std::streambuf& output, const export_choices& choices) {
    return write_csv(metadata, input, output, choices, reading_threads{}, data_opener{});
}

std::uint64_t write_csv(const cube_metadata& metadata, std::streambuf& input,
                        std::streambuf& output, const export_choices& choices,
                        const reading_threads& threads, const data_opener& open_more) {
    csv_writer writer(metadata, choices, output);
    writer.write_header(column_names(metadata, choices));
    const resolved_selection selection = resolve_selection(choices.select, metadata);
    if (metadata.cells() == 0) {
        return 0;  // a cube without cells: the header alone
    }
    if (threads.threads > 1) {
        writer.flush();
        std::uint64_t rows = 0;
        if (write_csv_rows_parallel(metadata, choices, selection, input, open_more, threads, output,
                                    rows)) {
            return rows;
        }
    }
    cell_driver driver(metadata, input, selection,
                       [&writer](cell_cursor& cursor, std::string_view token, value_kind kind) {
                           writer.on_cell(cursor, token, kind);
                           return false;
                       });
    try {
        driver.run();
    } catch (...) {
        // What was composed before a failure still goes out, unless writing
        // is what failed.
        try {
            writer.flush();
        } catch (...) {
        }
        throw;
    }
    writer.flush();
    return writer.rows();
}

void write_csv_range(const cube_metadata& metadata, const export_choices& choices,
                     const resolved_selection& selection, std::streambuf& part,
                     std::streambuf& output, const cell_window& window, std::uint64_t& rows) {
    csv_writer writer(metadata, choices, output);
    cell_driver driver(metadata, part, selection,
                       [&writer](cell_cursor& cursor, std::string_view token, value_kind kind) {
                           writer.on_cell(cursor, token, kind);
                           return false;
                       },
                       true, window);
    try {
        driver.run();
    } catch (...) {
        writer.flush();  // into memory: cannot fail but for memory
        rows = writer.rows();
        throw;
    }
    writer.flush();
    rows = writer.rows();
}

void run_conversion(std::istream& input, std::ostream& output, const options& choices) {
    std::streambuf* const in = input.rdbuf();
    std::streambuf* const out = output.rdbuf();
    if (in == nullptr || out == nullptr) {
        throw std::invalid_argument("run_conversion needs streams with buffers");
    }
    const cube_metadata metadata = read_metadata(*in, choices);
    write_csv(metadata, *in, *out, choices);
}

// ---- Checking a file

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

}  // namespace

void check_px(std::streambuf& input, const std::string& encoding,
              const problem_handler& on_problem, const std::function<void()>& poll,
              std::string* matrix) {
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
    if (matrix != nullptr) {
        const statement* named = metadata.find_exact("MATRIX", "", {});
        *matrix = named != nullptr && !named->values.empty() ? std::string(named->values[0]) : std::string();
    }
    if (default_failed || metadata.cells() == 0) {
        return;  // no cube to count the values of
    }
    const resolved_selection selection = resolve_selection({}, metadata.dimensions);
    // Only the values that are neither numbers nor symbols are looked at.
    using on_cell_function = std::function<bool(cell_cursor&, std::string_view, value_kind)>;
    const cell_driver<on_cell_function>* reading = nullptr;
    // A file whose every value is text would otherwise give a warning per
    // cell: past the first hundred, the rest are counted.
    constexpr std::uint64_t listed_values = problem_caps::listed;
    std::uint64_t not_numbers = 0;
    std::uint64_t first_unlisted_line = 0;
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
    std::optional<problem> first_extra;
    std::uint64_t extra_decimals = 0;
    const on_cell_function look_at = [&](cell_cursor& cursor, std::string_view token, value_kind kind) {
        if (kind == value_kind::number && declared >= 0) {
            const std::size_t dot = token.find('.');
            if (dot != std::string_view::npos) {
                const std::size_t end = std::min(token.find_first_of("eE", dot), token.size());
                // An exponent moves the point: 1.25E2 has no decimals.
                long exponent = 0;
                if (end + 1 < token.size()) {
                    const std::size_t sign = token[end + 1] == '+' ? 1 : 0;
                    std::from_chars(token.data() + end + 1 + sign, token.data() + token.size(), exponent);
                }
                const long written = static_cast<long>(end - dot - 1) - exponent;
                const std::size_t decimals = written > 0 ? static_cast<std::size_t>(written) : 0;
                if (decimals > static_cast<std::size_t>(declared) && ++extra_decimals == 1) {
                    const std::uint64_t line = reading->data_line();
                    first_extra = problem{severity::warning, error_kind::data,
                                          {line == 0 ? 0 : metadata.data_line + line, 0, "DATA"},
                                          "'" + std::string(token) + "' has " + std::to_string(decimals) +
                                              " decimals where DECIMALS says " + std::to_string(declared),
                                          rule_info(rule::extra_decimals).id, {}};
                }
            }
        }
        if (kind != value_kind::number) {
            return false;
        }
        const number_form form = number_form_of(token);
        if (form == number_form::number) {
            return false;
        }
        if (++not_numbers > listed_values) {
            if (not_numbers == listed_values + 1) {
                const std::uint64_t line = reading->data_line();
                first_unlisted_line = line == 0 ? 0 : metadata.data_line + line;
            }
            return false;
        }
        const std::uint64_t line = reading->data_line();
        // No reader can take it as a number, nor can a numeric output hold it.
        on_problem(problem{severity::error, error_kind::data,
                           {line == 0 ? 0 : metadata.data_line + line, 0, "DATA"},
                           not_a_number_message(metadata, cursor.position(), token, form),
                           rule_info(form == number_form::other ? rule::not_a_number
                                                                : rule::number_out_of_range).id, {}});
        return false;
    };
    std::optional<problem> stop;
    try {
        // A KEYS file's rows are read as the driver is made.
        cell_driver<on_cell_function> driver(metadata, input, selection, look_at);
        reading = &driver;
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

// ---- Batches for column sinks

struct cell_reader::state {
    using on_cell_function = std::function<bool(cell_cursor&, std::string_view, value_kind)>;

    state(const cube_metadata& cube, std::streambuf& input, const export_choices& choices)
        : metadata(cube),
          selection(resolve_selection(choices.select, metadata)),
          driver(metadata, input, selection,
                 on_cell_function([this](cell_cursor& cursor, std::string_view token, value_kind kind) {
                     sink->on_cell(cursor.position(), token, kind);
                     return ++delivered >= batch;
                 })) {}

    const cube_metadata& metadata;
    resolved_selection selection;
    cell_driver<on_cell_function> driver;
    cell_sink* sink = nullptr;
    std::uint64_t delivered = 0;
    std::uint64_t batch = 0;
};

cell_reader::cell_reader(const cube_metadata& metadata, std::streambuf& input,
                         const export_choices& choices)
    : state_(std::make_unique<state>(metadata, input, choices)) {}

cell_reader::~cell_reader() = default;

bool cell_reader::next(cell_sink& sink, std::uint64_t batch_cells) {
    state& s = *state_;
    s.sink = &sink;
    s.delivered = 0;
    s.batch = batch_cells == 0 ? 1 : batch_cells;
    try {
        return s.driver.run() || s.delivered != 0;
    } catch (const conversion_error& failure) {
        // A sink's refusal of a value names its cell; the line is the driver's.
        const std::uint64_t line = s.driver.data_line();
        if (failure.kind() != error_kind::data || failure.place().line != 0 || line == 0 ||
            s.metadata.reading != reading::decoded) {
            throw;
        }
        const std::uint64_t file_line = s.metadata.data_line + line;
        throw content_error(failure.message() + " (line " + std::to_string(file_line) + ")",
                            error_kind::data, {file_line, 0, "DATA"});
    }
}

const std::vector<std::vector<std::uint8_t>>& cell_reader::allowed_positions() const noexcept {
    return state_->selection.allowed_positions;
}

// ---- Batches by columns

struct column_reader::state {
    struct on_cell_function {
        state* self;
        bool operator()(cell_cursor& cursor, std::string_view token, value_kind kind) const {
            return self->take(cursor, token, kind);
        }
    };

    state(const cube_metadata& cube, std::streambuf& input, const export_choices& choices,
          const cell_window& window)
        : metadata(cube),
          raw(cube.reading == reading::raw),
          skip_empty(choices.skip_empty),
          selection(resolve_selection(choices.select, cube)),
          enumerated(selection.filter_active || choices.skip_empty),
          // Consecutive cells need no position: their rows are counted.
          driver(cube, input, selection, on_cell_function{this}, enumerated, window),
          delivered(window.first_cell) {
        // Cells per step of each dimension, the last fastest.
        strides.assign(cube.dimensions.size(), 1);
        for (std::size_t d = cube.dimensions.size(); d-- > 1;) {
            strides[d - 1] = strides[d] * cube.dimensions[d].size();
        }
    }

    bool take(cell_cursor& cursor, std::string_view token, value_kind kind) {
        if (kind == value_kind::missing && skip_empty) {
            return false;
        }
        cell_columns& o = *out;
        const std::int64_t row = o.rows;
        const auto bit = static_cast<std::uint8_t>(1U << (row & 7));
        if (enumerated) {
            // Only rows that skip cells pay for their number.
            const std::uint64_t* position = cursor.position();
            std::uint64_t cell = 0;
            for (std::size_t d = 0; d < strides.size(); ++d) {
                cell += position[d] * strides[d];
            }
            o.cells[row] = cell;
        }
        if (kind == value_kind::number) [[likely]] {
            double number = 0.0;
            if (parse_plain_decimal(token, number)) [[likely]] {
            } else if (const number_form form = read_other_number(token, raw, number);
                       form != number_form::number) {
                refuse(cursor, row, token, form);
            }
            o.values[row] = number;
            o.validity[row >> 3] |= bit;
        } else {
            o.values[row] = 0.0;
            if (kind == value_kind::nil) {
                o.validity[row >> 3] |= bit;
            } else {
                ++o.value_nulls;
            }
        }
        if (o.status != nullptr) {
            if (kind == value_kind::number) {
                o.status[row] = 0;
                ++o.status_nulls;
            } else {
                o.status[row] = o.symbols->index(token);
                o.status_validity[row >> 3] |= bit;
            }
        }
        o.rows = row + 1;
        return o.rows >= o.capacity;
    }

    [[noreturn, gnu::noinline]] void refuse(const cell_cursor& cursor, std::int64_t row,
                                            std::string_view token, number_form form) const {
        const std::uint64_t line = driver.data_line();
        const std::uint64_t file_line =
            line == 0 || metadata.reading != reading::decoded ? 0 : metadata.data_line + line;
        if (enumerated) {
            throw_not_a_number(metadata, cursor.position(), token, file_line, form);
        }
        cell_cursor at(metadata.dimensions, selection);
        at.seek(delivered + static_cast<std::uint64_t>(row));
        throw_not_a_number(metadata, at.position(), token, file_line, form);
    }

    const cube_metadata& metadata;
    const bool raw;
    const bool skip_empty;
    resolved_selection selection;
    const bool enumerated;
    cell_driver<on_cell_function> driver;
    cell_columns* out = nullptr;
    std::uint64_t delivered;  // rows before this batch
    std::vector<std::uint64_t> strides;
};

column_reader::column_reader(const cube_metadata& metadata, std::streambuf& input,
                             const export_choices& choices, const cell_window& window)
    : state_(std::make_unique<state>(metadata, input, choices, window)) {}

column_reader::~column_reader() = default;

bool column_reader::enumerated() const noexcept { return state_->enumerated; }

bool column_reader::next(cell_columns& out) {
    state& s = *state_;
    out.rows = 0;
    out.value_nulls = 0;
    out.status_nulls = 0;
    out.first_cell = s.delivered;
    if (out.capacity <= 0) {
        return false;
    }
    s.out = &out;
    s.driver.run();
    s.delivered += static_cast<std::uint64_t>(out.rows);
    return out.rows != 0;
}

}  // namespace tabulo
