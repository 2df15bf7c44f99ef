#include "csv_writer.hpp"

#include "messages.hpp"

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

csv_writer::csv_writer(const cube_metadata& metadata, const options& choices,
                       std::streambuf& output)
    : output_(output),
      raw_(choices.reading == reading::raw),
      skip_empty_(choices.skip_empty),
      status_(!raw_ && choices.status),
      has_columns_(!metadata.dimensions.empty() &&
                   (choices.include_codes || choices.include_labels)) {
    if (!raw_ && metadata.encoding != "utf-8") {
        decoder_ = std::make_unique<decoder>(metadata.encoding);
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
        row_buffer_.push_back(',');
    }
    field_end_.assign(columns_.size() + 1, row_buffer_.size());
    block_.reserve(flush_threshold + 4096);
}

const string_list* csv_writer::quoted(const string_list& items) {
    const auto known = quoted_by_list_.find(&items);
    if (known != quoted_by_list_.end()) {
        return known->second;
    }
    bool any_quoted = false;
    for (std::size_t i = 0; i < items.size() && !any_quoted; ++i) {
        any_quoted = byte_class::needs_quoting(items[i]);
    }
    const string_list* result = &items;
    if (any_quoted) {
        string_list& quoted_items = quoted_storage_.emplace_back();
        std::string field;
        for (std::size_t i = 0; i < items.size(); ++i) {
            field.clear();
            append_csv_field(field, items[i]);
            quoted_items.push_back(field);
        }
        result = &quoted_items;
    }
    quoted_by_list_.emplace(&items, result);
    return result;
}

std::string csv_writer::decode(std::string_view token) const {
    try {
        return decoder_->decode(token, 0);
    } catch (const content_error&) {
        std::string message(messages::invalid_bytes_head);
        message += decoder_->encoding();
        message += messages::invalid_bytes_in_value;
        message += token;
        message += '\'';
        throw content_error(std::move(message));
    }
}

void csv_writer::write_header(const std::vector<std::string>& names) {
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            line.push_back(',');
        }
        append_csv_field(line, names[i]);
    }
    line.push_back('\n');
    write_checked(output_, line);
}

void csv_writer::flush() {
    write_checked(output_, block_);
    block_.clear();
}

}  // namespace tabulo
