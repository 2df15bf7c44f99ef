#include "data/keyed_rows.hpp"

#include <algorithm>
#include <unordered_map>

#include "base/byte_classes.hpp"
#include "base/messages.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

namespace {

// The file line of data line `line`, when the metadata says where the data starts.
error_place row_place(std::uint64_t data_line, std::uint64_t line) {
    return {data_line == 0 ? 0 : data_line + line, 0, "DATA"};
}

[[noreturn]] void throw_row(std::uint64_t data_line, std::uint64_t line, std::string_view detail,
                            rule broken = rule::data_count) {
    std::string message(messages::keys_row_head);
    message += std::to_string(line);
    message += detail;
    throw key_error(std::move(message), row_place(data_line, line), broken);
}

// Names the row by its keys too, as they stand in the file.
[[noreturn]] void throw_row(std::uint64_t data_line, std::uint64_t line, std::string_view keys,
                            std::string_view detail, rule broken = rule::data_count) {
    std::string message(messages::keys_row_head);
    message += std::to_string(line);
    message += " (";
    message += keys;
    message += ')';
    message += detail;
    throw key_error(std::move(message), row_place(data_line, line), broken);
}

// Finds a key among one dimension's own positions, by the codes or labels
// that KEYS names first and then the other. A code list may be longer than
// the positions (a dimension without VALUES has one): the rest is no key.
class key_index {
public:
    key_index(const dimension& dim, key_kind kind) : name_(dim.name) {
        // Keys are in the default language, whatever language is read.
        const string_list& labels = dim.default_labels ? *dim.default_labels : *dim.labels;
        const string_list& codes = dim.default_codes ? *dim.default_codes : *dim.codes;
        const string_list& first = kind == key_kind::codes ? codes : labels;
        const string_list& second = kind == key_kind::codes ? labels : codes;
        const std::size_t positions = dim.size();
        for (const string_list* list : {&first, &second}) {
            for (std::size_t p = 0; p < positions && p < list->size(); ++p) {
                positions_.try_emplace(std::string((*list)[p]), p);
            }
        }
    }
    const std::string& name() const noexcept { return name_; }
    const std::uint64_t* find(const std::string& key) const {
        const auto found = positions_.find(key);
        return found == positions_.end() ? nullptr : &found->second;
    }

private:
    std::string name_;
    std::unordered_map<std::string, std::uint64_t> positions_;
};

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// Between rows: a DOS end-of-file mark or NUL padding after the last row is
// no row.
constexpr bool is_control(char c) noexcept {
    return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
}

// The next value of `text` from byte `at` on, split by the reading's
// delimiters (quotes removed in the decoded reading); false at the end.
bool next_value(std::string_view text, std::size_t& at, reading mode, std::string_view& token) {
    const bool raw = mode == reading::raw;
    const std::uint64_t separators =
        raw ? byte_class::raw_separators : byte_class::decoded_separators;
    std::size_t i = at;
    while (i < text.size() && byte_class::in_mask(separators, static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    if (i == text.size()) {
        at = i;
        return false;
    }
    std::size_t j = i;
    bool quoted = false;
    while (j < text.size() &&
           (quoted || !byte_class::in_mask(separators, static_cast<unsigned char>(text[j])))) {
        if (!raw && text[j] == '"') {
            quoted = !quoted;
        }
        ++j;
    }
    token = text.substr(i, j - i);
    if (!raw && token.size() >= 2 && token.front() == '"' && token.back() == '"') {
        token = token.substr(1, token.size() - 2);
    }
    at = j;
    return true;
}

// Where the row's values that begin at `i` end: at the first ';' outside
// quotes, else at the end of the line.
std::size_t values_end(std::string_view line, std::size_t i) noexcept {
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == '"') {
            quoted = !quoted;
        } else if (line[i] == ';' && !quoted) {
            return i;
        }
    }
    return line.size();
}

}  // namespace

keyed_rows::keyed_rows(const cube_metadata& metadata, std::streambuf& input, reading mode)
    : mode_(mode) {
    // Decided by trying to go back to where reading starts: a pipe cannot,
    // and then its rows' values are kept instead of their offsets.
    start_ = input.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    seekable_ = start_ != std::streamoff(-1) &&
                input.pubseekpos(start_, std::ios_base::in) == std::streampos(start_);
    if (metadata.cells() == UINT64_MAX) {
        // Row numbers would wrap; no file can list so many cells anyway.
        throw content_error(std::string(messages::keys_too_many_cells), error_kind::data);
    }
    std::vector<key_index> keys;
    std::vector<std::uint64_t> sizes;
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        const dimension& dim = metadata.dimensions[d];
        if (dim.in_heading) {
            row_width_ *= dim.size();
            continue;
        }
        // Every stub dimension is keyed; one without KEYS by its codes.
        const key_kind kind = metadata.keys[d] == key_kind::none ? key_kind::codes : metadata.keys[d];
        keys.emplace_back(dim, kind);
        sizes.push_back(dim.size());
    }
    const std::unique_ptr<decoder> key_decoder =
        mode == reading::decoded && metadata.encoding != "utf-8"
            ? std::make_unique<decoder>(metadata.encoding)
            : nullptr;

    // Reads line by line; a line holds rows, each the keys, then the values.
    std::uint64_t offset = 0;  // from the data section's start
    // The rest of the "DATA=" line is line 0, the next one line 1.
    std::uint64_t line_number = 0;
    bool first_line = true;
    std::string line;
    using traits = std::streambuf::traits_type;
    bool ended = false;
    while (!ended) {
        line.clear();
        const std::uint64_t line_begin = offset;
        for (;;) {
            const traits::int_type c = input.sbumpc();
            if (traits::eq_int_type(c, traits::eof())) {
                ended = true;
                break;
            }
            ++offset;
            if (c == '\n') {
                break;
            }
            if (c == '\r') {
                // CR alone ends a line too, as in old Mac files; CRLF is one end.
                if (traits::eq_int_type(input.sgetc(), '\n')) {
                    input.sbumpc();
                    ++offset;
                }
                break;
            }
            line.push_back(traits::to_char_type(c));
        }
        line_number += first_line ? 0 : 1;
        first_line = false;
        std::size_t i = 0;
        while (i < line.size()) {
            if (is_blank(line[i]) || line[i] == ';' || is_control(line[i])) {
                ++i;
                continue;
            }
            const std::size_t row_begin = i;
            std::uint64_t row = 0;
            for (std::size_t k = 0; k < keys.size(); ++k) {
                while (i < line.size() && (is_blank(line[i]) || line[i] == ',')) {
                    ++i;
                }
                if (i >= line.size() || line[i] != '"') {
                    throw_row(metadata.data_line, line_number, messages::keys_short_row);
                }
                const std::size_t close = line.find('"', i + 1);
                if (close == std::string::npos) {
                    throw_row(metadata.data_line, line_number, messages::keys_short_row);
                }
                std::string key = line.substr(i + 1, close - i - 1);
                if (key_decoder) {
                    key = key_decoder->decode(key, metadata.data_offset + line_begin + i + 1);
                }
                const std::uint64_t* position = keys[k].find(key);
                if (position == nullptr) {
                    std::string detail(messages::keys_unknown_key);
                    detail += key;
                    detail += messages::keys_unknown_key_for;
                    detail += keys[k].name();
                    detail += '\'';
                    throw_row(metadata.data_line, line_number, detail, rule::unknown_key);
                }
                row = row * sizes[k] + *position;
                i = close + 1;
            }
            const std::string_view row_keys = std::string_view(line).substr(row_begin, i - row_begin);
            while (i < line.size() && (is_blank(line[i]) || line[i] == ',')) {
                ++i;
            }
            const std::size_t end = values_end(line, i);
            const std::string_view values = std::string_view(line).substr(i, end - i);
            std::uint64_t count = 0;
            std::string_view token;
            for (std::size_t at = 0; next_value(values, at, mode_, token);) {
                ++count;
            }
            if (count != row_width_) {
                std::string detail(messages::keys_value_count_head);
                detail += std::to_string(count);
                detail += messages::keys_value_count_middle;
                detail += std::to_string(row_width_);
                detail += messages::keys_value_count_tail;
                throw_row(metadata.data_line, line_number, row_keys, detail);
            }
            rows_.push_back({row, line_begin + i, line_begin + end, line_number, std::string(row_keys),
                             seekable_ ? std::string() : std::string(values)});
            i = end;
        }
    }
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const span& a, const span& b) { return a.row < b.row; });
    for (std::size_t k = 1; k < rows_.size(); ++k) {
        if (rows_[k].row == rows_[k - 1].row) {
            throw_row(metadata.data_line, rows_[k].line, rows_[k].keys, messages::keys_duplicate_row,
                      rule::duplicate_key_row);
        }
    }
}

std::uint64_t keyed_rows::line_of(std::uint64_t row) const noexcept {
    const auto found = std::lower_bound(rows_.begin(), rows_.end(), row,
                                        [](const span& a, std::uint64_t r) { return a.row < r; });
    return found == rows_.end() ? 0 : found->line;
}

bool keyed_rows::read_row(std::streambuf& input, std::uint64_t row, std::string& buffer,
                          std::string_view& values) const {
    const auto found = std::lower_bound(rows_.begin(), rows_.end(), row,
                                        [](const span& a, std::uint64_t r) { return a.row < r; });
    if (found == rows_.end() || found->row != row) {
        return false;
    }
    const span& slot = *found;
    if (!seekable_) {
        values = slot.values;
        return true;
    }
    buffer.resize(slot.end - slot.begin);
    const auto at = static_cast<std::streamoff>(start_ + static_cast<std::streamoff>(slot.begin));
    if (input.pubseekpos(at, std::ios_base::in) != std::streampos(at)) {
        throw conversion_error(std::string(messages::keys_reread_failed));
    }
    // A stream may deliver less than asked before its end, as a pipe does.
    for (std::size_t got = 0; got < buffer.size();) {
        const std::streamsize n =
            input.sgetn(buffer.data() + got, static_cast<std::streamsize>(buffer.size() - got));
        if (n <= 0) {
            throw conversion_error(std::string(messages::keys_reread_failed));
        }
        got += static_cast<std::size_t>(n);
    }
    values = buffer;
    return true;
}

keyed_cells::keyed_cells(const cube_metadata& metadata, const resolved_selection& selection,
                         std::streambuf& input, reading mode)
    : input_(input),
      mode_(mode),
      rows_(metadata, input, mode),
      cursor_(metadata.dimensions, selection),
      classifier_(metadata, mode),
      text_(metadata, mode),
      zero_kind_(classifier_.classify("0")) {
    // Strides from the last dimension, which varies fastest.
    std::uint64_t cell_stride = 1;
    std::uint64_t row_stride = 1;
    std::uint64_t column_stride = 1;
    for (std::size_t d = metadata.dimensions.size(); d-- > 0;) {
        const dimension& dim = metadata.dimensions[d];
        axis a{{}, cell_stride, dim.in_heading ? 0 : row_stride, dim.in_heading ? column_stride : 0};
        for (std::uint64_t p = 0; p < dim.size(); ++p) {
            if (!selection.filter_active || selection.allowed_positions[d][p] != 0) {
                a.positions.push_back(p);
            }
        }
        cell_stride *= dim.size();
        (dim.in_heading ? column_stride : row_stride) *= dim.size();
        if (a.positions.empty()) {
            done_ = true;  // nothing selected
            continue;
        }
        cell_ += a.positions[0] * a.cell_stride;
        row_ += a.positions[0] * a.row_stride;
        column_ += a.positions[0] * a.column_stride;
        // A dimension with one selected position never steps.
        if (a.positions.size() > 1) {
            axes_.push_back(std::move(a));
        }
    }
    // Stepped from the end: the first axis is the fastest.
    index_.assign(axes_.size(), 0);
}

bool keyed_cells::step() noexcept {
    // Unsigned arithmetic: a step back wraps and the sum comes out right.
    for (std::size_t k = 0; k < axes_.size(); ++k) {
        const axis& a = axes_[k];
        const std::uint64_t from = a.positions[index_[k]];
        const bool wraps = ++index_[k] == a.positions.size();
        if (wraps) {
            index_[k] = 0;
        }
        const std::uint64_t to = a.positions[index_[k]];
        cell_ += (to - from) * a.cell_stride;
        row_ += (to - from) * a.row_stride;
        column_ += (to - from) * a.column_stride;
        if (!wraps) {
            return true;
        }
    }
    return false;
}

std::string_view keyed_cells::to_utf8(std::string_view token) {
    if (const std::optional<std::string_view> utf8 = text_.utf8(token)) {
        return *utf8;
    }
    text_.throw_invalid(token, rows_.line_of(row_));
}

void keyed_cells::load_row() {
    loaded_present_ = rows_.read_row(input_, row_, row_buffer_, row_values_);
    loaded_row_ = row_;
    row_loaded_ = true;
    next_byte_ = 0;
    next_column_ = 0;
}

std::string_view keyed_cells::value(std::uint64_t column) {
    if (next_column_ != 0 && column == next_column_ - 1) {
        return last_value_;
    }
    if (column < next_column_) {
        next_byte_ = 0;  // back to the row's start: a layout that revisits it
        next_column_ = 0;
    }
    while (next_column_ <= column) {
        if (!next_value(row_values_, next_byte_, mode_, last_value_)) {
            // The row held row_width values when first read: the file changed.
            throw conversion_error(std::string(messages::keys_reread_failed));
        }
        ++next_column_;
    }
    return last_value_;
}

}  // namespace tabulo
