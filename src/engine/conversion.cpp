// The drivers: metadata, then the data section through a cursor into a sink.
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

namespace tabulo {

namespace {

[[noreturn]] void throw_value_count(std::uint64_t values, std::uint64_t cells) {
    std::string message(messages::value_count_head);
    message += std::to_string(values);
    message += messages::value_count_middle;
    message += std::to_string(cells);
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
    cell_feeder(const cube_metadata& metadata, const options& choices,
                const resolved_selection& selection, OnCell on_cell)
        : cursor_(metadata.dimensions, selection),
          classifier_(metadata, choices.reading),
          cells_(metadata.cells()),
          on_cell_(std::move(on_cell)) {
        if (choices.reading == reading::decoded) {
            decoder_ = std::make_unique<decoder>(metadata.encoding);
        }
    }

    // The reader whose tokens this feeder gets, for the line of an error
    // and the end of the section; none for KEYS rows.
    void watch(const data_reader& reader) noexcept { reader_ = &reader; }

    // Answers true to pause the scan. `ascii`: the token is known to be ASCII.
    bool operator()(std::string_view token, bool ascii = false) {
        if (decoder_ && (held_ != 0 || starts_with_control(token))) [[unlikely]] {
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
            if (decoder_ && !ascii && !byte_class::is_ascii(token)) [[unlikely]] {
                token = to_utf8(token);
            }
            pause = on_cell_(cursor_, token, classifier_.classify(token));
        }
        cursor_.advance();
        return pause;
    }

    void check_count() const {
        if (values_ != cells_) {
            throw_value_count(values_, cells_);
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
                append_escaped(message, held_text_, true);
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
        if (decoder_->is_identity()) {
            bool multibyte = false;
            if (first_invalid_utf8(token, multibyte) == std::string_view::npos) {
                return token;
            }
            throw_invalid(token);
        }
        try {
            utf8_ = decoder_->decode(token, 0);
        } catch (const content_error&) {
            throw_invalid(token);
        }
        return utf8_;
    }

    [[noreturn]] void throw_invalid(std::string_view token) const {
        std::string message(messages::invalid_bytes_head);
        message += decoder_->encoding();
        if (reader_ != nullptr) {
            message += messages::on_data_line;
            message += std::to_string(reader_->current_line());
        }
        message += messages::invalid_bytes_in_value;
        append_escaped(message, token, decoder_->is_identity());
        message += '\'';
        throw content_error(std::move(message));
    }

    // The message stays UTF-8 for every consumer: bytes that are not valid
    // UTF-8 (in another encoding, all outside ASCII) and control bytes
    // appear as \xNN.
    static void append_escaped(std::string& out, std::string_view bytes, bool utf8) {
        static constexpr char hex[] = "0123456789abcdef";
        while (!bytes.empty()) {
            bool multibyte = false;
            std::size_t valid = utf8 ? first_invalid_utf8(bytes, multibyte) : 0;
            if (!utf8) {
                while (valid < bytes.size() && static_cast<unsigned char>(bytes[valid]) < 0x80) {
                    ++valid;
                }
            }
            if (valid == std::string_view::npos) {
                valid = bytes.size();
            }
            for (std::size_t k = 0; k < valid; ++k) {
                if (byte_class::is_control(static_cast<unsigned char>(bytes[k]))) {
                    valid = k;
                    break;
                }
            }
            out.append(bytes.substr(0, valid));
            if (valid < bytes.size()) {
                const auto c = static_cast<unsigned char>(bytes[valid]);
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
                ++valid;
            }
            bytes.remove_prefix(valid);
        }
    }

    cell_cursor cursor_;
    value_classifier classifier_;
    const std::uint64_t cells_;
    std::uint64_t values_ = 0;
    OnCell on_cell_;
    std::unique_ptr<decoder> decoder_;  // decoded reading
    std::string utf8_;                  // a token decoded from another encoding
    const data_reader* reader_ = nullptr;
    // Tokens of control bytes held back after a ';', the first one's text
    // and line.
    std::uint64_t held_ = 0;
    std::string held_text_;
    std::uint64_t held_line_ = 0;
};

}  // namespace

std::vector<std::string> column_names(const cube_metadata& metadata, const options& choices) {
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
    if (choices.reading == reading::raw) {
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
    for (std::string& name : names) {
        if (taken.contains(name)) {
            for (int n = 2;; ++n) {
                std::string candidate = name + "_" + std::to_string(n);
                if (!taken.contains(candidate)) {
                    name = std::move(candidate);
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
                        std::streambuf& output, const options& choices) {
    csv_writer writer(metadata, choices, output);
    writer.write_header(column_names(metadata, choices));
    const resolved_selection selection = resolve_selection(choices.select, metadata.dimensions);
    if (metadata.cells() == 0) {
        return 0;  // a cube without cells: the header alone
    }
    cell_feeder feeder(metadata, choices, selection,
                       [&writer](cell_cursor& cursor, std::string_view token, value_kind kind) {
                           writer.on_cell(cursor, token, kind);
                           return false;
                       });
    try {
        if (metadata.keys.empty()) {
            data_reader reader(input, choices.reading);
            feeder.watch(reader);
            reader.scan(feeder);
        } else {
            const keyed_rows rows(metadata, input, choices.reading);
            std::vector<std::string> tokens;
            for (std::uint64_t row = 0; row < rows.row_count(); ++row) {
                rows.read_row(input, row, tokens);
                for (const std::string& token : tokens) {
                    feeder(token);
                }
            }
        }
    } catch (...) {
        // What was composed before a failure of the input still goes out,
        // unless writing is what failed.
        try {
            writer.flush();
        } catch (...) {
        }
        throw;
    }
    writer.flush();
    feeder.check_count();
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
    state(const cube_metadata& metadata, std::streambuf& input, const options& choices)
        : selection(resolve_selection(choices.select, metadata.dimensions)),
          feeder(metadata, choices, selection,
                 [this](cell_cursor& cursor, std::string_view token, value_kind kind) {
                     sink->on_cell(cursor.position(), token, kind);
                     return ++delivered >= batch;
                 }),
          reader(input, choices.reading),
          input(input),
          empty(metadata.cells() == 0) {
        if (!metadata.keys.empty() && !empty) {
            rows = std::make_unique<keyed_rows>(metadata, input, choices.reading);
        } else {
            feeder.watch(reader);
        }
    }

    // Feeds the rows of a KEYS file from where the last call stopped.
    bool scan_rows() {
        for (;;) {
            while (next_token < tokens.size()) {
                if (feeder(tokens[next_token++])) {
                    return true;
                }
            }
            if (next_row == rows->row_count()) {
                return false;
            }
            rows->read_row(input, next_row++, tokens);
            next_token = 0;
        }
    }

    resolved_selection selection;
    cell_feeder<std::function<bool(cell_cursor&, std::string_view, value_kind)>> feeder;
    data_reader reader;
    std::streambuf& input;
    std::unique_ptr<keyed_rows> rows;
    std::vector<std::string> tokens;
    std::size_t next_token = 0;
    std::uint64_t next_row = 0;
    cell_sink* sink = nullptr;
    std::uint64_t delivered = 0;
    std::uint64_t batch = 0;
    bool empty;
    bool finished = false;
};

cell_reader::cell_reader(const cube_metadata& metadata, std::streambuf& input,
                         const options& choices)
    : state_(std::make_unique<state>(metadata, input, choices)) {}

cell_reader::~cell_reader() = default;

bool cell_reader::next(cell_sink& sink, std::uint64_t batch_cells) {
    state& s = *state_;
    if (s.finished || s.empty) {
        return false;
    }
    s.sink = &sink;
    s.delivered = 0;
    s.batch = batch_cells == 0 ? 1 : batch_cells;
    if (s.rows ? s.scan_rows() : s.reader.scan(s.feeder)) {
        return true;
    }
    s.finished = true;
    s.feeder.check_count();
    return s.delivered != 0;
}

const std::vector<std::vector<std::uint8_t>>& cell_reader::allowed_positions() const noexcept {
    return state_->selection.allowed_positions;
}

}  // namespace tabulo
