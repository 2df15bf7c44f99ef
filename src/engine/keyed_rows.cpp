#include "keyed_rows.hpp"

#include <algorithm>
#include <unordered_map>

#include "byte_classes.hpp"
#include "messages.hpp"
#include "transcoding.hpp"

namespace tabulo {

namespace {

[[noreturn]] void throw_row(std::uint64_t line, std::string_view detail) {
    std::string message(messages::keys_row_head);
    message += std::to_string(line);
    message += detail;
    throw content_error(std::move(message));
}

// Names the row by its keys too, as they stand in the file.
[[noreturn]] void throw_row(std::uint64_t line, std::string_view keys, std::string_view detail) {
    std::string message(messages::keys_row_head);
    message += std::to_string(line);
    message += " (";
    message += keys;
    message += ')';
    message += detail;
    throw content_error(std::move(message));
}

// Finds a key among one dimension's codes or labels, by the kind KEYS names
// first and then the other.
class key_index {
public:
    key_index(const dimension& dim, key_kind kind) : name_(dim.name) {
        const string_list& first = kind == key_kind::codes ? *dim.codes : *dim.labels;
        const string_list& second = kind == key_kind::codes ? *dim.labels : *dim.codes;
        for (const string_list* list : {&first, &second}) {
            for (std::size_t p = 0; p < list->size(); ++p) {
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

constexpr bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

void split_values(std::string_view line, reading mode, std::vector<std::string>& tokens) {
    const bool raw = mode == reading::raw;
    const std::uint64_t separators =
        raw ? byte_class::raw_separators : byte_class::decoded_separators;
    std::size_t i = 0;
    while (i < line.size()) {
        if (byte_class::in_mask(separators, static_cast<unsigned char>(line[i]))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        bool quoted = false;
        while (j < line.size() &&
               (quoted || !byte_class::in_mask(separators, static_cast<unsigned char>(line[j])))) {
            if (!raw && line[j] == '"') {
                quoted = !quoted;
            }
            ++j;
        }
        std::string_view token = line.substr(i, j - i);
        if (!raw && token.size() >= 2 && token.front() == '"' && token.back() == '"') {
            token = token.substr(1, token.size() - 2);
        }
        tokens.emplace_back(token);
        i = j;
    }
}

keyed_rows::keyed_rows(const cube_metadata& metadata, std::streambuf& input, reading mode)
    : mode_(mode),
      // A pipe cannot go back: its rows' values are kept instead of their offsets.
      seekable_(input.pubseekoff(0, std::ios_base::cur, std::ios_base::in) != std::streamoff(-1)) {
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
        row_count_ *= dim.size();
    }
    const std::unique_ptr<decoder> key_decoder =
        mode == reading::decoded && metadata.encoding != "utf-8"
            ? std::make_unique<decoder>(metadata.encoding)
            : nullptr;

    // Reads line by line; a line holds the keys, then the row's values.
    std::uint64_t offset = metadata.data_offset;
    // The rest of the "DATA=" line is line 0, the next one line 1.
    std::uint64_t line_number = 0;
    bool first_line = true;
    std::string line;
    std::vector<std::string> values;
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
            line.push_back(traits::to_char_type(c));
        }
        line_number += first_line ? 0 : 1;
        first_line = false;
        std::size_t i = 0;
        while (i < line.size() && is_blank(line[i])) {
            ++i;
        }
        if (i == line.size() || line[i] == ';') {
            if (i < line.size()) {
                break;  // the section's closing ';'
            }
            continue;
        }
        std::uint64_t row = 0;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            while (i < line.size() && (is_blank(line[i]) || line[i] == ',')) {
                ++i;
            }
            if (i >= line.size() || line[i] != '"') {
                throw_row(line_number, messages::keys_short_row);
            }
            const std::size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                throw_row(line_number, messages::keys_short_row);
            }
            std::string key = line.substr(i + 1, close - i - 1);
            if (key_decoder) {
                key = key_decoder->decode(key, line_begin + i + 1);
            }
            const std::uint64_t* position = keys[k].find(key);
            if (position == nullptr) {
                std::string detail(messages::keys_unknown_key);
                detail += key;
                detail += messages::keys_unknown_key_for;
                detail += keys[k].name();
                detail += '\'';
                throw_row(line_number, detail);
            }
            row = row * sizes[k] + *position;
            i = close + 1;
        }
        const std::string_view row_keys = std::string_view(line).substr(0, i);
        while (i < line.size() && (is_blank(line[i]) || line[i] == ',')) {
            ++i;
        }
        std::size_t end = line.size();
        // A ';' after the last row's values closes the section.
        if (const std::size_t semicolon = line.rfind(';');
            semicolon != std::string::npos && semicolon >= i &&
            line.find('"', semicolon) == std::string::npos) {
            end = semicolon;
            ended = true;
        }
        values.clear();
        split_values(std::string_view(line).substr(i, end - i), mode_, values);
        if (values.size() != row_width_) {
            std::string detail(messages::keys_value_count_head);
            detail += std::to_string(values.size());
            detail += messages::keys_value_count_middle;
            detail += std::to_string(row_width_);
            detail += messages::keys_value_count_tail;
            throw_row(line_number, row_keys, detail);
        }
        rows_.push_back({row, line_begin + i, line_begin + end, line_number, std::string(row_keys),
                         seekable_ ? std::string() : line.substr(i, end - i)});
    }
    std::stable_sort(rows_.begin(), rows_.end(),
                     [](const span& a, const span& b) { return a.row < b.row; });
    for (std::size_t k = 1; k < rows_.size(); ++k) {
        if (rows_[k].row == rows_[k - 1].row) {
            throw_row(rows_[k].line, rows_[k].keys, messages::keys_duplicate_row);
        }
    }
}

void keyed_rows::read_row(std::streambuf& input, std::uint64_t row,
                          std::vector<std::string>& tokens) const {
    tokens.clear();
    const auto found = std::lower_bound(rows_.begin(), rows_.end(), row,
                                        [](const span& a, std::uint64_t r) { return a.row < r; });
    if (found == rows_.end() || found->row != row) {
        tokens.assign(row_width_, "0");
        return;
    }
    const span& slot = *found;
    if (!seekable_) {
        split_values(slot.values, mode_, tokens);
        return;
    }
    std::string bytes(slot.end - slot.begin, '\0');
    if (input.pubseekpos(static_cast<std::streamoff>(slot.begin), std::ios_base::in) !=
        static_cast<std::streamoff>(slot.begin)) {
        throw conversion_error(std::string(messages::keys_reread_failed));
    }
    // A stream may deliver less than asked before its end, as a pipe does.
    for (std::size_t got = 0; got < bytes.size();) {
        const std::streamsize n =
            input.sgetn(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
        if (n <= 0) {
            throw conversion_error(std::string(messages::keys_reread_failed));
        }
        got += static_cast<std::size_t>(n);
    }
    split_values(bytes, mode_, tokens);
}

}  // namespace tabulo
