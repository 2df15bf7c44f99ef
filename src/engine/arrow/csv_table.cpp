// A CSV with a header row as an Arrow stream of large_utf8 columns, so that
// a CSV reaches write_table_px() by the road every table takes. Read batch by
// batch as the stream is pulled.
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow/producer.hpp"
#include "base/messages.hpp"
#include "tabulo/csv_table.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

namespace {

using namespace arrow_producer;

constexpr std::size_t batch_rows = 65536;

// The input decoded to UTF-8 as it is read. A set whose ASCII syntax stands
// byte for byte is decoded a block of whole lines at a time; another (UTF-16)
// whole, since a line feed byte may be half of one of its characters.
class decoding_buf : public std::streambuf {
public:
    decoding_buf(std::streambuf& source, const std::string& encoding)
        : source_(source), decoder_(encoding), whole_(!encoder(encoding).keeps_ascii_syntax()) {}

protected:
    int_type underflow() override {
        while (gptr() == egptr() && !ended_) {
            fill();
        }
        return gptr() == egptr() ? traits_type::eof() : traits_type::to_int_type(*gptr());
    }

private:
    void fill() {
        char block[65536];
        const std::streamsize got = source_.sgetn(block, sizeof block);
        if (got > 0) {
            pending_.append(block, static_cast<std::size_t>(got));
        } else {
            ended_ = true;
        }
        std::size_t cut = pending_.size();
        if (!ended_) {
            const std::size_t line_end = whole_ ? std::string::npos : pending_.rfind('\n');
            if (line_end == std::string::npos) {
                return;
            }
            cut = line_end + 1;
        }
        decoded_ = decoder_.decode(std::string_view(pending_).substr(0, cut), offset_);
        offset_ += cut;
        pending_.erase(0, cut);
        setg(decoded_.data(), decoded_.data(), decoded_.data() + decoded_.size());
    }

    std::streambuf& source_;
    decoder decoder_;
    bool whole_;
    bool ended_ = false;
    std::string pending_;
    std::string decoded_;
    std::uint64_t offset_ = 0;
};

struct column_builder {
    std::string bytes;
    std::vector<std::int64_t> offsets{0};
    std::vector<std::uint8_t> validity;
    std::int64_t nulls = 0;

    void add(std::string_view field, bool null, std::size_t row) {
        if (row % 8 == 0) {
            validity.push_back(0);
        }
        if (null) {
            ++nulls;
        } else {
            validity.back() |= static_cast<std::uint8_t>(1u << (row % 8));
            bytes.append(field);
        }
        offsets.push_back(static_cast<std::int64_t>(bytes.size()));
    }
};

}  // namespace

struct csv_table::state {
    std::unique_ptr<decoding_buf> decoded;
    std::streambuf& input;
    char delimiter;
    // The header line, read ahead to find its delimiter, served first.
    std::string ahead;
    std::size_t ahead_at = 0;
    std::vector<std::string> header;
    std::uint64_t line = 1;  // the line being read
    std::uint64_t rows = 0;
    // Rows that do not start on line row + 2 (a field spanned lines, or
    // blank lines were skipped): from that row on, lines are counted from it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> line_marks;
    std::uint64_t failed_line = 0;
    stream_failure failure;
    bool done = false;
    bool at_start = true;
    std::uint64_t record_line = 1;  // where the last record read starts
    std::vector<std::string> fields;
    std::vector<std::uint8_t> quoted;

    state(std::streambuf& in, const csv_format& format)
        : decoded(canonical_encoding(format.encoding) == "utf-8"
                      ? nullptr
                      : std::make_unique<decoding_buf>(in, format.encoding)),
          input(decoded ? *decoded : in),
          delimiter(format.delimiter) {}

    int peek() {
        return ahead_at < ahead.size() ? static_cast<unsigned char>(ahead[ahead_at]) : input.sgetc();
    }
    int take() {
        return ahead_at < ahead.size() ? static_cast<unsigned char>(ahead[ahead_at++]) : input.sbumpc();
    }

    // The candidate the header line holds most often outside quotes; ','
    // when it holds none, or on a tie with it.
    void find_delimiter() {
        using traits = std::streambuf::traits_type;
        std::size_t counts[4] = {0, 0, 0, 0};
        constexpr char candidates[4] = {',', ';', '\t', '|'};
        bool inside_quotes = false;
        for (int c = input.sbumpc(); c != traits::eof(); c = input.sbumpc()) {
            ahead.push_back(static_cast<char>(c));
            if (c == '"') {
                inside_quotes = !inside_quotes;
            } else if (!inside_quotes && (c == '\n' || c == '\r')) {
                // A blank line before the header counts no delimiter.
                if (ahead.find_first_not_of("\r\n\xEF\xBB\xBF") != std::string::npos) {
                    break;
                }
            } else if (!inside_quotes) {
                for (std::size_t k = 0; k < 4; ++k) {
                    counts[k] += c == candidates[k] ? 1 : 0;
                }
            }
        }
        std::size_t best = 0;
        for (std::size_t k = 1; k < 4; ++k) {
            best = counts[k] > counts[best] ? k : best;
        }
        delimiter = candidates[best];
    }

    // Reads one record into `fields`; false at the end of the input.
    // Throws content_error for a malformed record.
    bool record() {
        try {
            return read_record();
        } catch (const content_error&) {
            if (failed_line == 0) {
                failed_line = line;  // undecodable bytes
            }
            throw;
        }
    }

    bool read_record() {
        using traits = std::streambuf::traits_type;
        const int eof = traits::eof();
        if (at_start) {
            at_start = false;
            // A byte order mark is no part of the first name.
            if (peek() == 0xEF) {
                take();
                if (take() != 0xBB || take() != 0xBF) {
                    fail(messages::csv_not_utf8);
                }
            }
        }
        // Blank lines carry no record.
        while (peek() == '\n' || peek() == '\r') {
            if (take() == '\r' && peek() == '\n') {
                take();
            }
            ++line;
        }
        record_line = line;
        if (peek() == eof) {
            return false;
        }
        fields.clear();
        quoted.clear();
        for (;;) {
            std::string& field = fields.emplace_back();
            bool is_quoted = false;
            if (peek() == '"') {
                take();
                is_quoted = true;
                const std::uint64_t opened = line;
                for (;;) {
                    const int c = take();
                    if (c == eof) {
                        line = opened;  // named where the quote opened
                        fail(messages::csv_unclosed_quote);
                    }
                    if (c == '"') {
                        if (peek() == '"') {
                            take();
                            field.push_back('"');
                            continue;
                        }
                        break;
                    }
                    // A line ends at LF, CR LF or a CR alone, as outside quotes.
                    if (c == '\n' || (c == '\r' && peek() != '\n')) {
                        ++line;
                    }
                    field.push_back(static_cast<char>(c));
                }
            }
            int c = take();
            while (!is_quoted && c != eof && c != delimiter && c != '\n' && c != '\r') {
                if (c == '"') {
                    fail(messages::csv_bad_quote);
                }
                field.push_back(static_cast<char>(c));
                c = take();
            }
            if (is_quoted && c != eof && c != delimiter && c != '\n' && c != '\r') {
                fail(messages::csv_bad_quote);
            }
            quoted.push_back(is_quoted ? 1 : 0);
            bool has_multibyte = false;
            if (first_invalid_utf8(field, has_multibyte) != std::string_view::npos) {
                fail(messages::csv_not_utf8);
            }
            if (c == delimiter) {
                continue;
            }
            if (c == '\r' && peek() == '\n') {
                take();
            }
            if (c != eof) {
                ++line;
            }
            return true;
        }
    }

    [[noreturn]] void fail(std::string_view reason) {
        failed_line = line;
        throw content_error(std::string(reason), error_kind::syntax);
    }

    void read_header() {
        if (delimiter == 0) {
            try {
                find_delimiter();
            } catch (const content_error&) {
                failed_line = 1;
                throw;
            }
        }
        if (!record()) {
            failed_line = record_line;
            throw content_error(std::string(messages::csv_no_header), error_kind::syntax);
        }
        std::set<std::string> seen;
        for (const std::string& name : fields) {
            if (!seen.insert(name).second) {
                failed_line = record_line;
                std::string message(messages::csv_header_twice_head);
                message += name;
                message += messages::csv_header_twice_tail;
                throw content_error(std::move(message), error_kind::syntax);
            }
        }
        header = fields;
    }

    // Fills `out` with the next batch, or marks the end.
    void next(ArrowArray* out) {
        auto columns = std::make_shared<std::vector<column_builder>>(header.size());
        std::size_t count = 0;
        while (count < batch_rows) {
            if (!record()) {
                done = true;
                break;
            }
            const std::uint64_t start = record_line;
            if (fields.size() != header.size()) {
                failed_line = start;
                throw content_error(std::to_string(fields.size()) +
                                    std::string(messages::csv_field_count_middle) +
                                    std::to_string(header.size()), error_kind::syntax);
            }
            const std::uint64_t expected =
                line_marks.empty() ? rows + 2
                                   : line_marks.back().second + (rows - line_marks.back().first);
            if (start != expected) {
                line_marks.emplace_back(rows, start);
            }
            for (std::size_t c = 0; c < fields.size(); ++c) {
                (*columns)[c].add(fields[c], fields[c].empty() && quoted[c] == 0, count);
            }
            ++count;
            ++rows;
        }
        if (count == 0) {
            *out = ArrowArray{};
            return;
        }
        const auto length = static_cast<std::int64_t>(count);
        auto node = std::make_unique<array_node>();
        node->buffers = {nullptr};
        node->make_children(header.size());
        try {
            for (std::size_t c = 0; c < header.size(); ++c) {
                const column_builder& column = (*columns)[c];
                auto child = std::make_unique<array_node>();
                child->buffers = {column.validity.data(), column.offsets.data(), column.bytes.data()};
                child->owners.push_back(columns);
                publish_array(node->child_pointers[c], std::move(child), length, column.nulls);
            }
        } catch (...) {
            release_partial(*node);
            throw;
        }
        publish_array(out, std::move(node), length, 0);
    }
};

namespace {

csv_table::state& of(ArrowArrayStream* stream) {
    return *static_cast<csv_table::state*>(stream->private_data);
}

int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    const csv_table::state& s = of(stream);
    try {
        auto node = make_schema_node("+s", "", s.header.size());
        try {
            for (std::size_t c = 0; c < s.header.size(); ++c) {
                publish_schema(node->child_pointers[c], make_schema_node("U", s.header[c], 0),
                               ARROW_FLAG_NULLABLE);
            }
        } catch (...) {
            release_partial(*node);
            throw;
        }
        publish_schema(out, std::move(node), 0);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
}

int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    csv_table::state& s = of(stream);
    if (s.failure.error != 0) {
        return s.failure.error;
    }
    if (s.done) {
        *out = ArrowArray{};
        return 0;
    }
    try {
        s.next(out);
        return 0;
    } catch (...) {
        return s.failure.record();
    }
}

const char* get_last_error(ArrowArrayStream* stream) { return of(stream).failure.message(); }

void release_stream(ArrowArrayStream* stream) { stream->release = nullptr; }

}  // namespace

csv_table::csv_table(std::streambuf& input, const csv_format& format)
    : state_(std::make_unique<state>(input, format)) {}

csv_table::~csv_table() = default;

void csv_table::export_stream(ArrowArrayStream* out) {
    try {
        state_->read_header();
    } catch (const content_error&) {
        state_->failure.record();
        throw;
    }
    *out = ArrowArrayStream{};
    out->get_schema = get_schema;
    out->get_next = get_next;
    out->get_last_error = get_last_error;
    out->release = release_stream;
    out->private_data = state_.get();
}

std::uint64_t csv_table::line_of(std::uint64_t row) const {
    std::uint64_t base_row = 0;
    std::uint64_t base_line = 2;
    for (const auto& [mark_row, mark_line] : state_->line_marks) {
        if (mark_row > row) {
            break;
        }
        base_row = mark_row;
        base_line = mark_line;
    }
    return base_line + (row - base_row);
}

std::uint64_t csv_table::failed_line() const noexcept { return state_->failed_line; }

const std::string& csv_table::error() const noexcept { return state_->failure.last_error; }

char csv_table::delimiter() const noexcept { return state_->delimiter; }

}  // namespace tabulo
