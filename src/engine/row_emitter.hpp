// Turns data tokens into CSV rows, one cell per token in odometer order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "csv_format.hpp"
#include "selection.hpp"

namespace tabulo {

struct emitter_options {
    bool include_codes = false;
    bool include_labels = true;
    bool skip_empty = false;
};

// "." and "\".\"" exactly; "..", "-" and the like are ordinary values.
constexpr bool is_missing_value(std::string_view token) noexcept {
    return token.size() == 1 ? token[0] == '.' : token == "\".\"";
}

class row_emitter {
public:
    // Every dimension must have at least one position. Keeps references to
    // `lists`, `selection` and `output`, which must outlive the emitter.
    row_emitter(const emitter_options& options, const value_lists& lists,
                resolved_selection& selection, std::streambuf& output);

    // Handles the token of the current cell: writes its row unless the
    // selection or skip_empty drops it, then moves to the next cell. Answers
    // true once the last cell of the cube has been handled.
    bool on_token(std::string_view token);

private:
    struct dimension {
        std::uint64_t positions;
        const string_list* quoted_codes;   // null when codes are not written
        const string_list* quoted_labels;  // null when labels are not written
        const std::uint8_t* allowed;       // null without a selection
    };

    // Moves cell_position_ to the next cell, keeps excluded_count_ and marks
    // the fields of every dimension that changed; true when it wrapped.
    bool advance_cell() noexcept;
    void compose_dimension_fields();

    std::vector<dimension> dimensions_;
    std::vector<std::uint64_t> cell_position_;
    const bool skip_empty_;
    const bool filter_active_;
    const bool has_columns_;
    std::uint64_t& excluded_count_;
    std::streambuf& output_;

    // The fields of dimension d stand in row_buffer_ from field_end_[d] to
    // field_end_[d + 1]. Most cells change only the last dimension, so a row
    // re-appends only the fields from stale_from_ on, then the value.
    std::string row_buffer_;
    std::vector<std::size_t> field_end_;
    std::size_t stale_from_ = 0;
};

// Per-token work, inline: the scanner calls it for every cell.

inline void row_emitter::compose_dimension_fields() {
    row_buffer_.resize(field_end_[stale_from_]);
    for (std::size_t d = stale_from_; d < dimensions_.size(); ++d) {
        const dimension& dim = dimensions_[d];
        const std::uint64_t p = cell_position_[d];
        if (dim.quoted_codes != nullptr) {
            row_buffer_.append((*dim.quoted_codes)[p]);
            row_buffer_.push_back(',');
        }
        if (dim.quoted_labels != nullptr) {
            row_buffer_.append((*dim.quoted_labels)[p]);
            row_buffer_.push_back(',');
        }
        field_end_[d + 1] = row_buffer_.size();
    }
    stale_from_ = dimensions_.size();
}

inline bool row_emitter::on_token(std::string_view token) {
    const bool missing = is_missing_value(token);
    if ((filter_active_ && excluded_count_ != 0) || (skip_empty_ && missing)) {
        return advance_cell();
    }
    if (has_columns_) {
        compose_dimension_fields();
    }
    row_buffer_.resize(field_end_.back());
    if (!missing) {
        append_csv_field(row_buffer_, token);
    }
    row_buffer_.push_back('\n');
    output_.sputn(row_buffer_.data(), static_cast<std::streamsize>(row_buffer_.size()));
    return advance_cell();
}

inline bool row_emitter::advance_cell() noexcept {
    for (std::size_t d = dimensions_.size(); d-- > 0;) {
        const dimension& dim = dimensions_[d];
        const std::uint64_t old_position = cell_position_[d];
        const std::uint64_t new_position = old_position + 1 < dim.positions ? old_position + 1 : 0;
        if (filter_active_) {
            excluded_count_ -= dim.allowed[old_position] == 0 ? 1 : 0;
            excluded_count_ += dim.allowed[new_position] == 0 ? 1 : 0;
        }
        cell_position_[d] = new_position;
        stale_from_ = std::min(stale_from_, d);
        if (new_position != 0) {
            return false;
        }
    }
    return true;  // every dimension wrapped, or there are none: the last cell is done
}

}  // namespace tabulo
