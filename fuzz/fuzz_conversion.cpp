// libFuzzer target: the conversion on arbitrary bytes, in both readings,
// under the checks across layers that make it slow (a few dozen runs a
// second); the targets per layer explore faster.
//
// Input layout: one flag byte, then the selection, then the PC-Axis bytes.
//   flag byte: bit 0 include_codes, bit 1 include_labels, bit 2 skip_empty,
//              bits 3-4 number of selected dimensions (0-2, 3 counts as 0),
//              bits 5-7 how many bytes the trickle input serves per read.
//   per selected dimension: a byte whose low two bits give the number of
//              requested strings (0-3), then the name and the requests, each
//              as a length byte (taken modulo 32) and that many bytes.
// The bytes run through two inputs, one that hands over everything at once
// and one that trickles, so tokens cross the engine's block boundaries; the
// two must agree. A third run, with the other columns and no filter, must
// have the same rows, or more when the first one filtered. Output is
// discarded after a CSV-aware check. The decoded reading (character sets,
// the format's delimiters, symbols, KEYS) runs on the same bytes, with the
// status column when skip_empty is off, under the same checks. A file with
// KEYS must also convert alike through a trickle that seeks, through a
// source that cannot seek back, from a stream handed over past its start,
// with CR or CRLF line ends in its data, and with a ';' after each row.
// In the decoded reading the same cells written as JSON-stat must be
// well-formed JSON with one value per CSV row, or fail where the CSV does or
// on a value that is no number.
// What converts in the decoded reading must also convert alike once written
// back as PX (the selection's cells) and read again.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "tabulo/arrow.hpp"
#include "tabulo/engine.hpp"
#include "tabulo/formats.hpp"
#include "tabulo/px_writer.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz_conversion: invariant broken: %s %.*s\n", what,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 400)), detail.data());
    std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) {
        fail(what, detail);
    }
}

using fuzz::trickle_buf;

// Checks the CSV as it is written and keeps only counts and a hash: every
// record ends in '\n', is no empty line, has as many fields as the header,
// whose last field is "value"; fields are quoted only when they hold ',',
// '\n', '\r' or '"', or are a record's only field and empty; quotes inside
// are doubled.
class csv_check_buf : public std::streambuf {
public:
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hash = 14695981039346656037ULL;

    // Output must end on a record boundary.
    void finish() const { check(state_ == state::field_start && fields_ == 0, "output ends inside a record"); }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            take(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        for (std::streamsize i = 0; i < n; ++i) {
            take(s[i]);
        }
        return n;
    }

private:
    enum class state { field_start, unquoted, quoted, quote_in_quoted };

    void take(char c) {
        ++bytes;
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        switch (state_) {
        case state::field_start:
            check(c != '\n' || fields_ != 0, "a record that is an empty line");
            check(c != '\r', "carriage return in an unquoted field");
            if (c == ',' || c == '\n') {
                end_field(c);
                return;
            }
            state_ = c == '"' ? state::quoted : state::unquoted;
            quoted_needed_ = false;
            quoted_empty_ = c == '"';
            break;
        case state::unquoted:
            check(c != '"', "double quote in an unquoted field");
            check(c != '\r', "carriage return in an unquoted field");
            if (c == ',' || c == '\n') {
                end_field(c);
                return;
            }
            break;
        case state::quoted:
            if (c == '"') {
                state_ = state::quote_in_quoted;
                break;
            }
            quoted_empty_ = false;
            if (c == ',' || c == '\n' || c == '\r') {
                quoted_needed_ = true;
            }
            break;
        case state::quote_in_quoted:
            if (c != '"') {
                check(c == ',' || c == '\n', "stray double quote in a quoted field");
                check(quoted_needed_ || (quoted_empty_ && c == '\n' && fields_ == 0),
                      "field quoted without need");
                end_field(c);
                return;
            }
            quoted_needed_ = true;
            quoted_empty_ = false;
            state_ = state::quoted;
            break;
        }
        if (records == 0) {
            header_field_.push_back(c);
        }
    }

    void end_field(char terminator) {
        state_ = state::field_start;
        ++fields_;
        if (terminator == '\n') {
            if (records == 0) {
                header_fields_ = fields_;
                check(header_field_ == "value" || header_field_ == "status",
                      "header does not end in value or status", header_field_);
            } else {
                check(fields_ == header_fields_, "row and header field counts differ");
            }
            ++records;
            fields_ = 0;
        }
        header_field_.clear();
    }

    state state_ = state::field_start;
    bool quoted_needed_ = false;
    bool quoted_empty_ = false;  // a quoted field with nothing inside so far
    std::uint64_t fields_ = 0;
    std::uint64_t header_fields_ = 0;
    std::string header_field_;  // raw bytes of the current header field
};

struct outcome {
    bool threw = false;
    std::string message;
    tabulo::error_kind kind = tabulo::error_kind::file;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::uint64_t hash = 0;
};

struct options {
    bool include_codes = false;
    bool include_labels = false;
    bool skip_empty = false;
    std::size_t chunk = 1;
    tabulo::select_map select;
    tabulo::reading reading = tabulo::reading::raw;
};

outcome convert(std::streambuf& source, const options& opts) {
    std::istream input(&source);
    csv_check_buf sink;
    std::ostream output(&sink);
    outcome result;
    tabulo::options choices;
    choices.reading = opts.reading;
    choices.include_codes = opts.include_codes;
    choices.include_labels = opts.include_labels;
    choices.skip_empty = opts.skip_empty;
    choices.status = opts.reading == tabulo::reading::decoded && !opts.skip_empty;
    choices.select = opts.select;
    try {
        tabulo::run_conversion(input, output, choices);
    } catch (const tabulo::conversion_error& e) {
        result.threw = true;
        result.message = e.message();
        result.kind = e.kind();
    } catch (const std::exception& e) {
        fail("unexpected exception", e.what());
    }
    sink.finish();
    result.records = sink.records;
    result.bytes = sink.bytes;
    result.hash = sink.hash;
    return result;
}

// Every data token is a distinct run of bytes between separators (space,
// tab, CR, LF, ';'), so no conversion can write more rows than there are runs.
std::uint64_t count_runs(std::string_view text) {
    std::uint64_t runs = 0;
    bool inside = false;
    for (const char c : text) {
        const bool ends = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';';
        runs += !ends && !inside ? 1 : 0;
        inside = !ends;
    }
    return runs;
}

constexpr std::array<std::size_t, 8> chunk_sizes = {1, 2, 3, 7, 64, 509, 4096, 65536};

using tabulo::error_kind;

// Errors of the metadata, found before anything is written.
bool is_metadata_error(error_kind kind) {
    return kind == error_kind::syntax || kind == error_kind::structure || kind == error_kind::limit;
}

void check_reading(std::string_view px, const options& opts) {
    std::istringstream whole{std::string(px)};
    const outcome first = convert(*whole.rdbuf(), opts);
    trickle_buf trickle(px, opts.chunk);
    const outcome second = convert(trickle, opts);

    check(first.threw == second.threw && first.message == second.message &&
              first.records == second.records && first.bytes == second.bytes &&
              first.hash == second.hash,
          "whole and trickled input disagree", first.message);

    // Columns never change which rows there are; skip_empty and the
    // selection only take rows away.
    options plain{!opts.include_codes, !opts.include_labels, false, opts.chunk, {}, opts.reading};
    std::istringstream again{std::string(px)};
    const outcome unfiltered = convert(*again.rdbuf(), plain);

    if (first.threw) {
        const std::string_view message = first.message;
        if (is_metadata_error(first.kind)) {
            check(first.bytes == 0, "output written before a metadata error", message);
            check(unfiltered.message == first.message, "metadata error depends on the options", message);
        } else if (first.kind == error_kind::encoding) {
            // Unknown encodings, and text that is not valid in the file's
            // character set: in the metadata, a KEYS row's keys or a selected value.
            check(opts.reading == tabulo::reading::decoded, "decoding in the raw reading", message);
            check(unfiltered.threw, "invalid text only with options", unfiltered.message);
        } else if (first.kind == error_kind::data) {
            // Found after rows may have been written; independent of the
            // columns and the selection.
            check(first.records >= 1, "data error before the header", message);
            check(unfiltered.message == first.message, "data error depends on the options", message);
        } else {
            check(first.kind == error_kind::selection, "undocumented error", message);
            check(!opts.select.empty(), "selection error without a selection", message);
            check(first.records == 1, "selection error not after the header alone", message);
            check(!unfiltered.threw || unfiltered.kind == error_kind::data ||
                      unfiltered.kind == error_kind::encoding,
                  "selection error hides a metadata error", unfiltered.message);
        }
    } else {
        check(first.records >= 1, "success without a header line");
        check(px.find("DATA") != std::string_view::npos, "success without a data line");
        // Absent KEYS rows are zeros that no token stands for.
        if (px.find("KEYS") == std::string_view::npos) {
            check(first.records - 1 <= count_runs(px), "more rows than data tokens");
        }
        // Only the selected values are decoded: bytes invalid in a value the
        // selection leaves out fail the whole reading alone (check reports them).
        check(!unfiltered.threw || (unfiltered.kind == error_kind::encoding && !opts.select.empty()),
              "error only without options", unfiltered.message);
        if (unfiltered.threw) {
            // Rows compared only between two whole readings.
        } else if (opts.skip_empty || !opts.select.empty()) {
            check(first.records <= unfiltered.records, "filtering added rows");
        } else {
            check(first.records == unfiltered.records, "columns changed the rows");
        }
    }
}

// One input in another form must convert to the very same output; a
// message that names a byte offset may name another one.
void check_same(const outcome& expected, std::streambuf& source, const options& opts, const char* what) {
    const outcome got = convert(source, opts);
    const bool same_message = expected.kind == error_kind::encoding
                                  ? got.kind == error_kind::encoding
                                  : got.message == expected.message;
    check(got.threw == expected.threw && same_message && got.records == expected.records &&
              got.bytes == expected.bytes && got.hash == expected.hash,
          what, got.message);
}

// KEYS rows read alike however their lines end, with or without a ';' after
// each row, from a source that can seek back or not, and from a stream
// handed over past its start.
void check_keys_forms(std::string_view px, const options& opts) {
    tabulo::options choices;
    choices.reading = opts.reading;
    tabulo::cube_metadata metadata;
    try {
        std::istringstream probe{std::string(px)};
        metadata = tabulo::read_metadata(*probe.rdbuf(), choices);
    } catch (const tabulo::conversion_error&) {
        return;
    }
    // A cube of many cells without rows is much output: not what is tested here.
    if (metadata.keys.empty() || metadata.cells() > (std::uint64_t{1} << 16)) {
        return;
    }
    std::istringstream whole{std::string(px)};
    const outcome expected = convert(*whole.rdbuf(), opts);

    trickle_buf seekable(px, opts.chunk, true);
    check_same(expected, seekable, opts, "KEYS: seekable trickle differs");
    trickle_buf at_once(px, px.size() + 1, false);
    check_same(expected, at_once, opts, "KEYS: input that cannot seek differs");
    constexpr std::string_view first_line = "CHARSET=\"ANSI\";\n";
    std::istringstream prefixed{std::string(first_line) + std::string(px)};
    prefixed.ignore(static_cast<std::streamsize>(first_line.size()));
    check_same(expected, *prefixed.rdbuf(), opts, "KEYS: input past its start differs");

    const std::string head(px.substr(0, metadata.data_offset));
    const std::string_view data = px.substr(metadata.data_offset);
    if (data.find('\r') != std::string_view::npos) {
        return;
    }
    std::string cr;
    std::string crlf;
    for (const char c : data) {
        cr.push_back(c == '\n' ? '\r' : c);
        crlf += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    }
    std::istringstream cr_input{head + cr};
    check_same(expected, *cr_input.rdbuf(), opts, "KEYS: CR line ends differ");
    std::istringstream crlf_input{head + crlf};
    check_same(expected, *crlf_input.rdbuf(), opts, "KEYS: CRLF line ends differ");

    // A ';' after every line, where no ';' stands yet and every line's
    // quotes pair up.
    if (data.find(';') != std::string_view::npos) {
        return;
    }
    std::string semicolons;
    std::size_t quotes = 0;
    for (const char c : data) {
        if (c == '\n') {
            if (quotes % 2 != 0) {
                return;
            }
            semicolons.push_back(';');
        }
        quotes += c == '"' ? 1 : 0;
        semicolons.push_back(c);
    }
    if (quotes % 2 != 0) {
        return;
    }
    semicolons.push_back(';');
    std::istringstream semicolon_input{head + semicolons};
    check_same(expected, *semicolon_input.rdbuf(), opts, "KEYS: a ';' after each row differs");
}

void check_jsonstat(std::string_view px, const options& opts) {
    tabulo::options choices;
    choices.reading = tabulo::reading::decoded;
    choices.status = true;
    choices.select = opts.select;
    std::istringstream input{std::string(px)};
    tabulo::cube_metadata metadata;
    try {
        metadata = tabulo::read_metadata(*input.rdbuf(), choices);
    } catch (const tabulo::conversion_error&) {
        return;
    }
    if (metadata.cells() > (std::uint64_t{1} << 16)) {
        return;
    }
    std::stringbuf output;
    std::string message;
    error_kind kind = error_kind::file;
    std::uint64_t written = 0;
    try {
        written = tabulo::write_jsonstat(metadata, *input.rdbuf(), output, choices);
    } catch (const tabulo::conversion_error& e) {
        message = e.message();
        kind = e.kind();
    } catch (const std::exception& e) {
        fail("unexpected exception", e.what());
    }
    options same = opts;
    same.skip_empty = false;
    std::istringstream again{std::string(px)};
    const outcome csv = convert(*again.rdbuf(), same);
    if (!message.empty()) {
        // The CSV takes any token that is not a symbol as a number.
        check(kind == error_kind::data || (csv.threw && message == csv.message),
              "JSON-stat fails unlike the CSV", message);
        return;
    }
    check(!csv.threw, "JSON-stat written where the CSV fails", csv.message);
    std::vector<std::string> values;
    check(fuzz::json_values(output.str()).read(values, false), "JSON-stat output is no JSON", output.str());
    check(values.size() == written && written + 1 == csv.records, "JSON-stat values unlike the CSV rows");
}

// The decoded reading of `px`, every column and the status, against that of
// the PX file written from it, which holds only the selected cells.
void check_px_round_trip(std::string_view px, const options& opts) {
    options all = opts;
    all.include_codes = true;
    all.include_labels = true;
    all.skip_empty = false;
    std::istringstream source{std::string(px)};
    const outcome expected = convert(*source.rdbuf(), all);
    if (expected.threw) {
        return;
    }
    std::istringstream input{std::string(px)};
    std::stringbuf written;
    tabulo::options reading;
    reading.reading = tabulo::reading::decoded;
    try {
        const tabulo::cube_metadata metadata = tabulo::read_metadata(*input.rdbuf(), reading);
        tabulo::px_options choices;
        choices.select = opts.select;
        tabulo::write_px(metadata, *input.rdbuf(), written, choices);
    } catch (const tabulo::conversion_error& e) {
        // A statement or value a PX file cannot carry is refused by name.
        check(e.kind() == error_kind::limit,
              "PX writer failed where CSV did not", e.message());
        return;
    }
    all.select.clear();
    const outcome got = convert(written, all);
    check(!got.threw && got.records == expected.records && got.bytes == expected.bytes &&
              got.hash == expected.hash,
          "PX round trip differs", got.message);
}

// Every batch of an Arrow stream as bytes: lengths, indices, values and
// validity, then the error that ended it.
std::string arrow_digest(ArrowArrayStream& stream) {
    std::string digest;
    ArrowSchema schema{};
    if (stream.get_schema(&stream, &schema) != 0) {
        stream.release(&stream);
        return "no schema";
    }
    const auto append = [&digest](const void* bytes, std::size_t count) {
        digest.append(static_cast<const char*>(bytes), count);
    };
    for (;;) {
        ArrowArray batch{};
        const int error = stream.get_next(&stream, &batch);
        if (error != 0) {
            digest += "error " + std::to_string(error);
            if (const char* message = stream.get_last_error(&stream)) {
                digest += message;
            }
            break;
        }
        if (batch.release == nullptr) {
            break;
        }
        append(&batch.length, sizeof batch.length);
        for (std::int64_t c = 0; c < batch.n_children; ++c) {
            const ArrowArray& child = *batch.children[c];
            const char format = schema.children[c]->format[0];
            const std::size_t width = format == 'c' ? 1 : format == 's' ? 2 : format == 'n' ? 0
                                    : format == 'g' ? 8 : 4;
            append(&child.null_count, sizeof child.null_count);
            if (width != 0) {
                append(child.buffers[1], static_cast<std::size_t>(child.length) * width);
            }
            if (child.null_count != 0 && width != 0) {
                for (std::int64_t row = 0; row < child.length; ++row) {
                    const auto* bits = static_cast<const std::uint8_t*>(child.buffers[0]);
                    digest += static_cast<char>((bits[row / 8] >> (row % 8)) & 1);
                }
            }
        }
        batch.release(&batch);
    }
    schema.release(&schema);
    stream.release(&stream);
    return digest;
}

// The Arrow stream read on one thread and on two, its section cut into ranges
// of `range_bytes`: the same batches, the same error.
void check_threads(std::string_view px, std::uint64_t range_bytes) {
    tabulo::options choices;
    choices.reading = tabulo::reading::decoded;
    choices.include_codes = true;
    std::shared_ptr<const tabulo::cube_metadata> metadata;
    try {
        std::stringbuf input{std::string(px)};
        metadata = std::make_shared<const tabulo::cube_metadata>(tabulo::read_metadata(input, choices));
    } catch (const tabulo::conversion_error&) {
        return;
    }
    if (metadata->cells() > (std::uint64_t{1} << 16)) {
        return;
    }
    const std::string text(px);
    const auto read = [&](unsigned threads) {
        ArrowArrayStream stream{};
        try {
            tabulo::export_arrow_stream(
                metadata,
                [&text, &metadata] {
                    return std::make_unique<std::stringbuf>(
                        text.substr(static_cast<std::size_t>(metadata->data_offset)));
                },
                choices, 5, &stream, tabulo::reading_threads{threads, range_bytes});
        } catch (const tabulo::conversion_error& e) {
            return "refused " + e.message();
        }
        return arrow_digest(stream);
    };
    const std::string one = read(1);
    check(read(2) == one, "two threads read unlike one", one);
}

}  // namespace

// The checker reads as open does: a file it finds no error in converts, and
// one that fails to convert has an error, of the same kind, in the check.
void check_checker(std::string_view px, const options& opts) {
    options plain{true, true, false, opts.chunk, {}, tabulo::reading::decoded};
    std::istringstream source{std::string(px)};
    const outcome converted = convert(*source.rdbuf(), plain);
    std::vector<tabulo::problem> found;
    std::istringstream again{std::string(px)};
    try {
        tabulo::check_px(*again.rdbuf(), "",
                         [&found](const tabulo::problem& one) { found.push_back(one); });
    } catch (const std::exception& e) {
        fail("check threw", e.what());
    }
    const bool errors = std::any_of(found.begin(), found.end(), [](const tabulo::problem& p) {
        return p.severity == tabulo::severity::error;
    });
    check(errors || !converted.threw, "conversion fails where check finds no error", converted.message);
    if (converted.threw) {
        const bool same_kind = std::any_of(found.begin(), found.end(), [&](const tabulo::problem& p) {
            return p.severity == tabulo::severity::error && p.kind == converted.kind;
        });
        check(same_kind, "check misses the kind of the conversion's error", converted.message);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t pos = 0;
    const auto take_byte = [&]() -> std::uint8_t { return pos < size ? data[pos++] : 0; };
    const auto take_string = [&]() {
        const std::size_t length = std::min<std::size_t>(take_byte() % 32, size - pos);
        std::string s(reinterpret_cast<const char*>(data) + pos, length);
        pos += length;
        return s;
    };

    options opts;
    const std::uint8_t flags = take_byte();
    opts.include_codes = (flags & 1U) != 0;
    opts.include_labels = (flags & 2U) != 0;
    opts.skip_empty = (flags & 4U) != 0;
    opts.chunk = chunk_sizes[flags >> 5];
    const unsigned dimensions = ((flags >> 3) & 3U) % 3;
    for (unsigned d = 0; d < dimensions; ++d) {
        const unsigned requests = take_byte() & 3U;
        std::string name = take_string();
        auto& list = opts.select[std::move(name)];
        for (unsigned r = 0; r < requests; ++r) {
            list.push_back(take_string());
        }
    }
    const std::string_view px(reinterpret_cast<const char*>(data) + pos, size - pos);

    check_reading(px, opts);
    check_keys_forms(px, opts);
    opts.reading = tabulo::reading::decoded;
    check_reading(px, opts);
    check_keys_forms(px, opts);
    check_jsonstat(px, opts);
    check_px_round_trip(px, opts);
    check_checker(px, opts);
    check_threads(px, opts.chunk % 61 + 1);
    return 0;
}
