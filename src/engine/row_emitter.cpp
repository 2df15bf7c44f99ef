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

}  // namespace tabulo
