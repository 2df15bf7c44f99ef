#include "sinks/csv_writer.hpp"

#include <algorithm>
#include <cstring>

#include "base/messages.hpp"
#include "base/value_classes.hpp"

namespace tabulo {

void write_checked(std::streambuf& output, std::string_view bytes) {
    if (bytes.empty()) {
        return;
    }
    const std::streamsize put =
        output.sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (put != static_cast<std::streamsize>(bytes.size())) {
        throw conversion_error(std::string(messages::write_failed));
    }
}

namespace {

char csv_delimiter(const std::string& text) {
    if (text.size() != 1 || static_cast<unsigned char>(text[0]) >= 0x80 || text[0] == '"' || text[0] == '\n' ||
        text[0] == '\r' || text[0] == '\0') {
        throw conversion_error(std::string(messages::csv_delimiter) + "'" + text + "'", error_kind::usage);
    }
    return text[0];
}

}  // namespace

csv_writer::csv_writer(const cube_metadata& metadata, const export_choices& choices,
                       std::streambuf& output)
    : output_(output),
      lender_(dynamic_cast<composing_buf*>(&output)),
      raw_(metadata.reading == reading::raw),
      delimiter_(csv_delimiter(choices.delimiter)),
      bom_(choices.bom),
      skip_empty_(choices.skip_empty),
      status_(!raw_ && choices.status),
      has_columns_(!metadata.dimensions.empty() &&
                   (choices.include_codes || choices.include_labels)) {
    if (!raw_ && !has_columns_ && !status_) {
        missing_field_ = "\"\"";
    }
    columns_.reserve(metadata.dimensions.size());
    for (const dimension& dim : metadata.dimensions) {
        columns_.push_back({choices.include_codes ? quoted(*dim.codes) : nullptr,
                            choices.include_labels ? quoted(*dim.labels) : nullptr});
    }
    row_buffer_.reserve(1024);
    // Without any dimension column a raw row starts with an empty field, as
    // its header does.
    if (!has_columns_ && raw_) {
        row_buffer_.push_back(delimiter_);
    }
    field_end_.assign(columns_.size() + 1, row_buffer_.size());
    composed_columns_ = columns_.size();
    if (has_columns_) {
        make_ready_fields(metadata.dimensions.back().size());
    }
    if (!has_ready_fields_) {
        ready_bytes_.assign(short_copy, '\0');  // an empty last field's move reads these
    }
    capacity_ = flush_threshold + 4096;
    block_.reset(new char[capacity_]);
}

void csv_writer::make_ready_fields(std::size_t count) {
    // Bounded, so that a dimension of millions of values costs no memory.
    constexpr std::size_t max_ready_bytes = std::size_t{1} << 20;
    const std::size_t d = columns_.size() - 1;
    const column_lists& lists = columns_[d];
    std::size_t bytes = 0;
    for (std::size_t p = 0; p < count && bytes <= max_ready_bytes; ++p) {
        bytes += (lists.codes != nullptr ? (*lists.codes)[p].size() + 1 : 0) +
                 (lists.labels != nullptr ? (*lists.labels)[p].size() + 1 : 0);
    }
    if (bytes > max_ready_bytes) {
        return;
    }
    ready_bytes_.reserve(bytes + short_copy);
    ready_end_.reserve(count + 1);
    ready_end_.push_back(0);
    for (std::size_t p = 0; p < count; ++p) {
        if (lists.codes != nullptr) {
            ready_bytes_.append((*lists.codes)[p]);
            ready_bytes_.push_back(delimiter_);
        }
        if (lists.labels != nullptr) {
            ready_bytes_.append((*lists.labels)[p]);
            ready_bytes_.push_back(delimiter_);
        }
        ready_end_.push_back(ready_bytes_.size());
    }
    composed_columns_ = d;
    has_ready_fields_ = true;
}

void csv_writer::grow(std::size_t needed) {
    const std::size_t capacity = std::max(needed, capacity_ * 2);
    std::unique_ptr<char[]> larger(new char[capacity]);
    std::memcpy(larger.get(), block_.get(), used_);
    block_ = std::move(larger);
    capacity_ = capacity;
}

void csv_writer::compose_tail(std::string_view token, value_kind kind) {
    tail_.clear();
    if (kind == value_kind::number) {
        append_csv_field(tail_, token, delimiter_);
    } else if (kind == value_kind::nil) {
        tail_.push_back('0');
    } else {
        tail_.append(missing_field_);
    }
    if (status_) {
        tail_.push_back(delimiter_);
        if (const auto status = status_of(token, kind)) {
            append_csv_field(tail_, *status, delimiter_);
        }
    }
    tail_.push_back('\n');
}

const string_list* csv_writer::quoted(const string_list& items) {
    const auto known = quoted_by_list_.find(&items);
    if (known != quoted_by_list_.end()) {
        return known->second;
    }
    bool any_quoted = false;
    for (std::size_t i = 0; i < items.size() && !any_quoted; ++i) {
        any_quoted = byte_class::needs_quoting(items[i]) ||
                     (delimiter_ != ',' && items[i].find(delimiter_) != std::string_view::npos);
    }
    const string_list* result = &items;
    if (any_quoted) {
        string_list& quoted_items = quoted_storage_.emplace_back();
        std::string field;
        for (std::size_t i = 0; i < items.size(); ++i) {
            field.clear();
            append_csv_field(field, items[i], delimiter_);
            quoted_items.push_back(field);
        }
        result = &quoted_items;
    }
    quoted_by_list_.emplace(&items, result);
    return result;
}

void csv_writer::write_header_row(const std::vector<std::string>& names) {
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            line.push_back(delimiter_);
        }
        append_csv_field(line, names[i], delimiter_);
    }
    if (names.size() == 1 && names[0].empty()) {
        line = "\"\"";  // one empty name: not an empty line
    }
    line.push_back('\n');
    if (bom_) {
        line.insert(0, "\xef\xbb\xbf");
    }
    write_checked(output_, line);
}

void csv_writer::flush() {
    const std::size_t count = used_;
    used_ = 0;
    write_checked(output_, std::string_view(block_.get(), count));
}

}  // namespace tabulo
