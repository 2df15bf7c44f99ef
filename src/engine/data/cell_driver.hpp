// The one cell driver: the selected cells of a data section, dense or KEYS,
// in cube order, handed to a sink. Every export and the check read through it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/messages.hpp"
#include "base/value_classes.hpp"
#include "data/cell_cursor.hpp"
#include "data/column_reader.hpp"
#include "data/keyed_rows.hpp"
#include "data/tokenizer.hpp"
#include "metadata/selection.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

// Throws the error of a data section that holds `values` values where the
// cube has another count of cells; `line` is a data line (see cell_feeder).
[[noreturn]] void throw_value_count(std::uint64_t values, const cube_metadata& metadata,
                                    std::uint64_t line);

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
    void watch(const tokenizer& reader) noexcept { reader_ = &reader; }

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
    const tokenizer* reader_ = nullptr;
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
    tokenizer reader_;
    OnCell on_cell_;
    std::unique_ptr<keyed_cells> keyed_;
    const bool empty_;
    bool finished_ = false;
};


}  // namespace tabulo
