#include "row_emitter.hpp"

#include <algorithm>

namespace tabulo {

row_emitter::row_emitter(const emitter_options& options, const value_lists& lists,
                         resolved_selection& selection, std::streambuf& output)
    : skip_empty_(options.skip_empty),
      filter_active_(selection.filter_active),
      has_columns_(!lists.label_lists.empty() && (options.include_codes || options.include_labels)),
      excluded_count_(selection.excluded_count),
      output_(output) {
    const std::size_t count = lists.label_lists.size();
    dimensions_.reserve(count);
    for (std::size_t d = 0; d < count; ++d) {
        dimensions_.push_back(dimension{
            lists.label_lists[d]->size(),
            options.include_codes ? lists.quoted_codes[d] : nullptr,
            options.include_labels ? lists.quoted_labels[d] : nullptr,
            filter_active_ ? selection.allowed_positions[d].data() : nullptr,
        });
    }
    cell_position_.assign(count, 0);
    row_buffer_.reserve(1024);
    // Without any dimension column a row starts with an empty field, as the
    // header does.
    if (!has_columns_) {
        row_buffer_.push_back(',');
    }
    field_end_.assign(count + 1, row_buffer_.size());
}

void row_emitter::compose_dimension_fields() {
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

bool row_emitter::on_token(std::string_view token) {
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

bool row_emitter::advance_cell() noexcept {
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
