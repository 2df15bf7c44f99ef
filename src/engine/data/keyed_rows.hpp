// The data section of a file with KEYS: each row names its stub row by keys,
// then gives that row's values; absent rows are all zeros and rows may come
// in any order.
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "data/cell_cursor.hpp"
#include "base/check_rules.hpp"
#include "metadata/selection.hpp"
#include "tabulo/engine.hpp"
#include "base/value_text.hpp"
#include "base/value_classes.hpp"

namespace tabulo {

// A row whose keys no reader takes: check names its rule.
class key_error : public content_error {
public:
    key_error(std::string message, error_place place, rule broken)
        : content_error(std::move(message), error_kind::data, std::move(place)), broken_(broken) {}
    rule broken() const noexcept { return broken_; }

private:
    rule broken_;
};

class keyed_rows {
public:
    // Reads the whole data section from the current position of `input`
    // (metadata.data_offset) and indexes where each row's values lie; memory
    // grows with the rows present, not with the cube. An input that cannot
    // seek back (a pipe) keeps the values of the rows present instead.
    //
    // A row ends at a line end (LF, CRLF or CR alone) or at a ';'; blank
    // rows are skipped, so a ';' after every row is no end of the section.
    // Throws content_error naming the row for an unknown key, a row given
    // twice, too few keys or a wrong number of values.
    keyed_rows(const cube_metadata& metadata, std::streambuf& input, reading mode);

    // Whether row `row` (in cube order over the stub) is present; when it
    // is, `values` is the text of its values, read again from `input` by
    // seeking into `buffer`, or kept.
    bool read_row(std::streambuf& input, std::uint64_t row, std::string& buffer,
                  std::string_view& values) const;
    // The data line of a present row, for messages.
    std::uint64_t line_of(std::uint64_t row) const noexcept;

private:
    struct span {
        std::uint64_t row;    // in cube order over the stub
        std::uint64_t begin;  // of the values, in bytes from the data section's start
        std::uint64_t end;
        std::uint64_t line;   // of the data section, for messages
        std::string keys;     // as written, for messages
        std::string values;   // the values' text, only when the input cannot seek
    };
    reading mode_;
    bool seekable_ = false;
    std::streamoff start_ = 0;  // where the data section begins in the input's positions
    std::uint64_t row_width_ = 1;
    // The rows present, sorted by row: offsets and keys, not the values.
    std::vector<span> rows_;
};

// The selected cells of a KEYS file in cube order. Only selected positions
// are visited, so what a selection leaves out costs nothing, and an absent
// row costs only the zeros it puts out.
class keyed_cells {
public:
    // Keeps references to all four, which must outlive it.
    keyed_cells(const cube_metadata& metadata, const resolved_selection& selection,
                std::streambuf& input, reading mode);

    // Calls on_cell(cursor, token, kind) per selected cell until it answers
    // true (returns true: a later call goes on with the next cell) or the
    // cells are done (returns false).
    template <class OnCell>
    bool scan(OnCell& on_cell);

private:
    // A dimension whose selected positions step: the last one fastest.
    struct axis {
        std::vector<std::uint64_t> positions;  // selected, ascending
        std::uint64_t cell_stride;             // in cube order
        std::uint64_t row_stride;              // 0 for a heading dimension
        std::uint64_t column_stride;           // 0 for a stub dimension
    };

    // Moves to the next selected cell; false after the last.
    bool step() noexcept;
    void load_row();
    // The value in column `column` of the loaded row, found by going on from
    // the last one asked for: a row is never split into tokens all at once.
    std::string_view value(std::uint64_t column);
    // A value that is not ASCII, as UTF-8; throws naming the row's line.
    std::string_view to_utf8(std::string_view token);

    std::streambuf& input_;
    const reading mode_;
    const keyed_rows rows_;
    cell_cursor cursor_;
    value_classifier classifier_;
    value_text text_;
    value_kind zero_kind_;
    std::vector<axis> axes_;
    std::vector<std::size_t> index_;  // per axis, into its positions
    std::uint64_t cell_ = 0;
    std::uint64_t row_ = 0;
    std::uint64_t column_ = 0;
    bool done_ = false;
    bool at_cell_ = false;  // the cursor stands on cell_
    bool row_loaded_ = false;
    std::uint64_t loaded_row_ = 0;
    bool loaded_present_ = false;
    std::string row_buffer_;
    std::string_view row_values_;
    std::size_t next_byte_ = 0;        // where the value after last_value_ is sought
    std::uint64_t next_column_ = 0;    // the column of the value after last_value_
    std::string_view last_value_;
};

template <class OnCell>
bool keyed_cells::scan(OnCell& on_cell) {
    while (!done_) {
        if (!row_loaded_ || loaded_row_ != row_) {
            load_row();
        }
        if (!at_cell_) {
            cursor_.seek(cell_);
        }
        bool pause = false;
        if (loaded_present_) {
            std::string_view token = value(column_);
            if (text_.decodes() && !byte_class::is_ascii(token)) [[unlikely]] {
                token = to_utf8(token);
            }
            pause = on_cell(cursor_, token, classifier_.classify(token));
        } else {
            pause = on_cell(cursor_, std::string_view("0"), zero_kind_);
        }
        const std::uint64_t previous = cell_;
        done_ = !step();
        // The next selected cell is often the next cell: a cheap step.
        if (!done_ && cell_ == previous + 1) {
            cursor_.advance();
            at_cell_ = true;
        } else {
            at_cell_ = false;
        }
        if (pause) {
            return !done_;
        }
    }
    return false;
}

}  // namespace tabulo
