// The cell driver's errors, and batches of cells for the column sinks.
#include <functional>
#include <string>

#include "base/messages.hpp"
#include "data/cell_driver.hpp"
#include "data/column_reader.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {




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
            if (o.decimals != nullptr) [[unlikely]] {
                int128 number = 0;
                if (const number_form form = read_scaled_decimal(token, raw, o.decimal_scale, number);
                    form != number_form::number) {
                    refuse(cursor, row, token, form);
                }
                o.decimals[row] = number;
            } else {
                double number = 0.0;
                if (parse_plain_decimal(token, number)) [[likely]] {
                } else if (const number_form form = read_other_number(token, raw, number);
                           form != number_form::number) {
                    refuse(cursor, row, token, form);
                }
                o.values[row] = number;
            }
            o.validity[row >> 3] |= bit;
        } else {
            if (o.decimals != nullptr) {
                o.decimals[row] = 0;
            } else {
                o.values[row] = 0.0;
            }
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
