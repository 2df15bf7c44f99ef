// CSV output: the one quoting rule, the header, and rows composed into
// blocks that go to the output stream whole.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_classes.hpp"
#include "data/cell_cursor.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

// Appends `field` to `out` as it must appear in the CSV: unchanged, or in
// double quotes with inner double quotes doubled.
inline void append_csv_field(std::string& out, std::string_view field) {
    if (!byte_class::needs_quoting(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// The same where fields are separated by `delimiter`: a field holding it is
// quoted too.
inline void append_csv_field(std::string& out, std::string_view field, char delimiter) {
    if (delimiter != ',' && !byte_class::needs_quoting(field) &&
        field.find(delimiter) != std::string_view::npos) {
        out.push_back('"');
        out.append(field);  // no '"' in it: else needs_quoting
        out.push_back('"');
        return;
    }
    append_csv_field(out, field);
}

// Writes all of `bytes` or throws conversion_error "Failed to write output
// file"; a stream buffer that reports a short count has lost data.
void write_checked(std::streambuf& output, std::string_view bytes);

class csv_writer {
public:
    // Keeps references to `metadata` and `output`, which must outlive it.
    csv_writer(const cube_metadata& metadata, const export_choices& choices, std::streambuf& output);

    void write_header_row(const std::vector<std::string>& names);

    // Writes the row of the cursor's cell unless skip_empty drops it.
    // Inlined into the cell loop: a call per cell costs a tenth of the row.
    [[gnu::always_inline]] void on_cell(cell_cursor& cursor, std::string_view token, value_kind kind) {
        if (skip_empty_ && kind == value_kind::missing) {
            return;
        }
        std::string_view last(ready_bytes_.data(), 0);  // never null, for memcpy
        if (has_columns_) {
            stale_from_ = std::min(stale_from_, cursor.take_changed_from());
            if (stale_from_ < composed_columns_) {
                compose_dimension_fields(cursor);
            }
            if (has_ready_fields_) {
                const std::uint64_t p = cursor.position(composed_columns_);
                last = std::string_view(ready_bytes_.data() + ready_end_[p],
                                        ready_end_[p + 1] - ready_end_[p]);
            }
        }
        const std::string_view lead(row_buffer_.data(), field_end_[composed_columns_]);
        // Most rows are a plain number or an empty field: composed in place.
        // Tokens come decoded: bytes outside ASCII pass as they are.
        const unsigned traits = kind == value_kind::number ? byte_class::field_traits(token) : 0U;
        if (!status_ && (traits & byte_class::quote_trigger) == 0 &&
            (delimiter_ == ',' || kind != value_kind::number || token.find(delimiter_) == std::string_view::npos)) {
            const std::string_view value = kind == value_kind::number ? token
                                           : kind == value_kind::nil  ? std::string_view("0")
                                                                      : missing_field_;
            char* const start = begin_row(lead.size() + last.size() + value.size() + 1 + short_copy);
            char* out = start;
            std::memcpy(out, lead.data(), lead.size());
            out += lead.size();
            if (last.size() <= short_copy) {
                // One fixed-size move: ready fields are padded, the row has room.
                std::memcpy(out, last.data(), short_copy);
            } else {
                std::memcpy(out, last.data(), last.size());
            }
            out += last.size();
            std::memcpy(out, value.data(), value.size());
            out += value.size();
            *out++ = '\n';
            end_row(static_cast<std::size_t>(out - start));
        } else {
            compose_tail(token, kind);
            char* const start = begin_row(lead.size() + last.size() + tail_.size());
            char* out = start;
            std::memcpy(out, lead.data(), lead.size());
            out += lead.size();
            std::memcpy(out, last.data(), last.size());
            out += last.size();
            std::memcpy(out, tail_.data(), tail_.size());
            end_row(lead.size() + last.size() + tail_.size());
        }
    }

    // Hands what is composed to the output stream.
    void flush();
    std::uint64_t rows() const noexcept { return rows_; }

private:
    static constexpr std::size_t flush_threshold = std::size_t{64} * 1024;
    // Ready fields this short are copied as one fixed-size move.
    static constexpr std::size_t short_copy = 16;

    struct column_lists {
        const string_list* codes;   // null when codes are not written
        const string_list* labels;  // null when labels are not written
    };

    // Where a row of at most `count` bytes is composed: in the output's own
    // put area when it lends it, else in the block.
    [[gnu::always_inline]] char* begin_row(std::size_t count) {
        if (lender_ != nullptr) {
            if (char* at = lender_->room(count)) {
                lent_ = true;
                return at;
            }
        }
        lent_ = false;
        return room(count);
    }

    // Takes the `count` bytes composed at begin_row. A row too long for the
    // lender's area goes out at once, so that rows keep their order.
    void end_row(std::size_t count) {
        ++rows_;
        if (lent_) {
            lender_->advance(count);
            return;
        }
        used_ += count;
        if (used_ >= flush_threshold || lender_ != nullptr) {
            flush();
        }
    }

    // The next `count` bytes of the block, which grows for a row that would
    // not fit.
    char* room(std::size_t count) {
        if (used_ + count > capacity_) {
            grow(used_ + count);
        }
        return block_.get() + used_;
    }
    void grow(std::size_t needed);
    // The value field, the status field and the line end, into tail_.
    void compose_tail(std::string_view token, value_kind kind);

    const string_list* quoted(const string_list& items);

    void compose_dimension_fields(const cell_cursor& cursor) {
        row_buffer_.resize(field_end_[stale_from_]);
        for (std::size_t d = stale_from_; d < composed_columns_; ++d) {
            const column_lists& lists = columns_[d];
            const std::uint64_t p = cursor.position(d);
            if (lists.codes != nullptr) {
                row_buffer_.append((*lists.codes)[p]);
                row_buffer_.push_back(delimiter_);
            }
            if (lists.labels != nullptr) {
                row_buffer_.append((*lists.labels)[p]);
                row_buffer_.push_back(delimiter_);
            }
            field_end_[d + 1] = row_buffer_.size();
        }
        stale_from_ = columns_.size();
    }

    // The fields of the last dimension, one string per position of its
    // `count`, when they take little memory.
    void make_ready_fields(std::size_t count);

    std::streambuf& output_;
    composing_buf* const lender_;  // output_ when it lends its put area
    bool lent_ = false;            // the row being composed is in the lender's area
    const bool raw_;
    const char delimiter_;
    const bool bom_;
    const bool skip_empty_;
    const bool status_;
    const bool has_columns_;
    // A missing value's field. When it is a row's only field, "" in the
    // decoded reading: CSV readers skip an empty line, and the row with it.
    std::string_view missing_field_{""};  // never null, for memcpy
    std::vector<column_lists> columns_;
    // Labels and codes are quoted once per export; a list none of whose items
    // needs quoting is its own quoted list, and a list shared by several
    // dimensions is quoted once.
    std::map<const string_list*, const string_list*> quoted_by_list_;
    std::deque<string_list> quoted_storage_;

    // The fields of dimension d stand in row_buffer_ from field_end_[d] to
    // field_end_[d + 1], for the dimensions before composed_columns_. Most
    // cells change only the last dimension, so a row re-composes only the
    // fields from stale_from_ on. The last dimension's fields come ready
    // from ready_bytes_ (position p from ready_end_[p] to ready_end_[p + 1])
    // unless they would take too much memory.
    std::string row_buffer_;
    std::vector<std::size_t> field_end_;
    std::size_t stale_from_ = 0;
    std::size_t composed_columns_ = 0;
    bool has_ready_fields_ = false;
    std::string ready_bytes_;
    std::vector<std::size_t> ready_end_;
    std::string tail_;
    // Rows are composed here and handed over whole once past flush_threshold.
    std::unique_ptr<char[]> block_;
    std::size_t used_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t rows_ = 0;
};

}  // namespace tabulo
