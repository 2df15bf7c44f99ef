// The drivers: metadata, then the data section through a cursor into a sink.
#include <map>
#include <set>

#include "cell_cursor.hpp"
#include "csv_writer.hpp"
#include "data_reader.hpp"
#include "keyed_rows.hpp"
#include "messages.hpp"
#include "selection.hpp"
#include "tabulo/engine.hpp"
#include "transcoding.hpp"
#include "value_classes.hpp"
#include "value_text.hpp"

namespace tabulo {

const char* interrupted::what() const noexcept { return messages::interrupted; }

namespace {

[[noreturn]] void throw_value_count(std::uint64_t values, const cube_metadata& metadata) {
    std::string message(messages::value_count_head);
    message += std::to_string(values);
    message += messages::value_count_middle;
    // Past UINT64_MAX the count itself would be wrong.
    message += metadata.cells_overflow() ? std::string(messages::more_cells_than_counted)
                                         : std::to_string(metadata.cells());
    message += messages::value_count_tail;
    throw content_error(std::move(message));
}

// Hands each token of the data section to its cell, counting them all: a
// section with fewer or more values than cells is an error, not a table.
// In the decoded reading every token reaches the sinks as UTF-8 and is
// classified as such, so that symbols and data compare in one encoding.
template <class OnCell>
class cell_feeder {
public:
    cell_feeder(const cube_metadata& metadata, const resolved_selection& selection, OnCell on_cell)
        : cursor_(metadata.dimensions, selection),
          classifier_(metadata, metadata.reading),
          metadata_(metadata),
          cells_(metadata.cells()),
          on_cell_(std::move(on_cell)),
          text_(metadata, metadata.reading) {}

    // The reader whose tokens this feeder gets, for the line of an error
    // and the end of the section; none for KEYS rows.
    void watch(const data_reader& reader) noexcept { reader_ = &reader; }

    // Answers true to pause the scan. `ascii`: the token is known to be ASCII.
    bool operator()(std::string_view token, bool ascii = false) {
        if (text_.decodes() && (held_ != 0 || starts_with_control(token))) [[unlikely]] {
            if (hold(token)) {
                return false;
            }
        }
        if (values_ >= cells_) [[unlikely]] {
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
        cursor_.advance();
        return pause;
    }

    void check_count() const {
        if (values_ != cells_) {
            throw_value_count(values_, metadata_);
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
                throw content_error(std::move(message));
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

    cell_cursor cursor_;
    value_classifier classifier_;
    const cube_metadata& metadata_;
    const std::uint64_t cells_;
    std::uint64_t values_ = 0;
    OnCell on_cell_;
    value_text text_;
    const data_reader* reader_ = nullptr;
    // Tokens of control bytes held back after a ';', the first one's text
    // and line.
    std::uint64_t held_ = 0;
    std::string held_text_;
    std::uint64_t held_line_ = 0;
};

// The one cell driver: the selected cells of the data section, dense or
// KEYS, in cube order, each handed to on_cell(cursor, token, kind), which
// answers true to pause. Every sink is fed through it.
template <class OnCell>
class cell_driver {
public:
    // Keeps references to all but `on_cell`; they must outlive it.
    cell_driver(const cube_metadata& metadata, std::streambuf& input,
                const resolved_selection& selection, OnCell on_cell)
        : feeder_(metadata, selection, on_cell),
          reader_(input, metadata.reading),
          on_cell_(std::move(on_cell)),
          empty_(metadata.cells() == 0) {
        if (empty_) {
            return;  // no cell: the data section is not read
        }
        if (metadata.keys.empty()) {
            feeder_.watch(reader_);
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
    csv_writer writer(metadata, choices, output);
    writer.write_header(column_names(metadata, choices));
    const resolved_selection selection = resolve_selection(choices.select, metadata.dimensions);
    if (metadata.cells() == 0) {
        return 0;  // a cube without cells: the header alone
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

void run_conversion(std::istream& input, std::ostream& output, const options& choices) {
    std::streambuf* const in = input.rdbuf();
    std::streambuf* const out = output.rdbuf();
    if (in == nullptr || out == nullptr) {
        throw std::invalid_argument("run_conversion needs streams with buffers");
    }
    const cube_metadata metadata = read_metadata(*in, choices);
    write_csv(metadata, *in, *out, choices);
}

// ---- Batches for column sinks

struct cell_reader::state {
    using on_cell_function = std::function<bool(cell_cursor&, std::string_view, value_kind)>;

    state(const cube_metadata& metadata, std::streambuf& input, const export_choices& choices)
        : selection(resolve_selection(choices.select, metadata.dimensions)),
          driver(metadata, input, selection,
                 on_cell_function([this](cell_cursor& cursor, std::string_view token, value_kind kind) {
                     sink->on_cell(cursor.position(), token, kind);
                     return ++delivered >= batch;
                 })) {}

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
    return s.driver.run() || s.delivered != 0;
}

const std::vector<std::vector<std::uint8_t>>& cell_reader::allowed_positions() const noexcept {
    return state_->selection.allowed_positions;
}

}  // namespace tabulo
