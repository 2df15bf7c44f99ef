// The Arrow stream of a cube, read back through the C structures alone.
// Run under AddressSanitizer: every buffer must be released exactly once.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tabulo/arrow.hpp"
#include "tabulo/engine.hpp"
#include "test_support.hpp"

namespace {

using test_support::failures;

#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: CHECK(%s) failed\n", __FILE__, __LINE__,     \
                         #condition);                                                 \
            ++failures;                                                               \
        }                                                                             \
    } while (0)

#define CHECK_EQ(actual, expected)                                                           \
    do {                                                                                     \
        const auto& actual_ = (actual);                                                      \
        const auto& expected_ = (expected);                                                  \
        if (!(actual_ == expected_)) {                                                       \
            std::ostringstream text_;                                                        \
            text_ << actual_ << " != " << expected_;                                         \
            std::fprintf(stderr, "%s:%d: CHECK_EQ(%s, %s) failed: %s\n", __FILE__, __LINE__, \
                         #actual, #expected, text_.str().c_str());                           \
            ++failures;                                                                      \
        }                                                                                    \
    } while (0)

// Region (North/South, codes N/S) by Year (2020-2022, no codes).
std::string cube(const std::string& data, const std::string& extra = "") {
    return "STUB=\"Region\";\n"
           "HEADING=\"Year\";\n"
           "VALUES(\"Region\")=\"North\",\"South\";\n"
           "CODES(\"Region\")=\"N\",\"S\";\n"
           "VALUES(\"Year\")=\"2020\",\"2021\",\"2022\";\n" +
           extra + "DATA=\n" + data + "\n";
}

tabulo::options decoded() {
    tabulo::options choices;
    choices.reading = tabulo::reading::decoded;
    return choices;
}

std::shared_ptr<const tabulo::cube_metadata> metadata_of(const std::string& text,
                                                        const tabulo::options& choices) {
    std::stringbuf input(text);
    return std::make_shared<const tabulo::cube_metadata>(tabulo::read_metadata(input, choices));
}

tabulo::data_opener opener(const std::string& text, std::uint64_t offset) {
    return [text, offset] {
        return std::make_unique<std::stringbuf>(text.substr(static_cast<std::size_t>(offset)));
    };
}

// A stream of `text`; the caller releases it.
ArrowArrayStream open_stream(const std::string& text, const tabulo::options& choices,
                             std::int64_t batch_rows) {
    const auto metadata = metadata_of(text, choices);
    ArrowArrayStream stream{};
    tabulo::export_arrow_stream(metadata, opener(text, metadata->data_offset), choices, batch_rows,
                                &stream);
    return stream;
}

std::string dictionary_item(const ArrowArray& dictionary, std::int32_t index) {
    const auto* offsets = static_cast<const std::int32_t*>(dictionary.buffers[1]);
    const auto* bytes = static_cast<const char*>(dictionary.buffers[2]);
    return std::string(bytes + offsets[index], bytes + offsets[index + 1]);
}

bool is_valid(const ArrowArray& array, std::int64_t row) {
    const auto* bitmap = static_cast<const std::uint8_t*>(array.buffers[0]);
    return bitmap == nullptr || ((bitmap[row / 8] >> (row % 8)) & 1) != 0;
}

// A dictionary index, of the width the schema gives.
std::int64_t index_at(const ArrowSchema& schema, const ArrowArray& array, std::int64_t row) {
    const void* indices = array.buffers[1];
    switch (schema.format[0]) {
        case 'c':
            return static_cast<const std::int8_t*>(indices)[row];
        case 's':
            return static_cast<const std::int16_t*>(indices)[row];
        default:
            return static_cast<const std::int32_t*>(indices)[row];
    }
}

// One cell as text: a dictionary's item, a number, or "null".
std::string cell_text(const ArrowSchema& schema, const ArrowArray& array, std::int64_t row) {
    if (std::strcmp(schema.format, "n") == 0 || !is_valid(array, row)) {
        return "null";
    }
    if (schema.dictionary != nullptr) {
        return dictionary_item(*array.dictionary, static_cast<std::int32_t>(index_at(schema, array, row)));
    }
    std::ostringstream text;
    text << static_cast<const double*>(array.buffers[1])[row];
    return text.str();
}

struct drained {
    std::vector<std::string> rows;  // cells joined by ','
    std::vector<std::int64_t> batch_sizes;
    int error = 0;
    std::string message;
};

// Reads the whole stream, checking the batch structure on the way; releases
// every batch and the stream.
drained drain(ArrowArrayStream& stream) {
    drained result;
    ArrowSchema schema{};
    CHECK_EQ(stream.get_schema(&stream, &schema), 0);
    for (;;) {
        ArrowArray batch{};
        const int code = stream.get_next(&stream, &batch);
        if (code != 0) {
            result.error = code;
            const char* message = stream.get_last_error(&stream);
            result.message = message == nullptr ? "" : message;
            break;
        }
        if (batch.release == nullptr) {
            break;
        }
        CHECK_EQ(batch.n_children, schema.n_children);
        CHECK_EQ(batch.null_count, 0);
        result.batch_sizes.push_back(batch.length);
        for (std::int64_t row = 0; row < batch.length; ++row) {
            std::string line;
            for (std::int64_t c = 0; c < batch.n_children; ++c) {
                CHECK_EQ(batch.children[c]->length, batch.length);
                line += (c == 0 ? "" : ",");
                line += cell_text(*schema.children[c], *batch.children[c], row);
            }
            result.rows.push_back(line);
        }
        batch.release(&batch);
        CHECK(batch.release == nullptr);
    }
    schema.release(&schema);
    stream.release(&stream);
    CHECK(stream.release == nullptr);
    return result;
}

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += item + "\n";
    }
    return text;
}

std::string joined(const std::vector<std::int64_t>& items) {
    std::string text;
    for (const std::int64_t item : items) {
        text += std::to_string(item) + " ";
    }
    return text;
}

void test_schema_layout() {
    tabulo::options choices = decoded();
    choices.include_codes = true;
    choices.status = true;
    const auto metadata = metadata_of(cube("1 2 3 4 5 6"), choices);
    ArrowSchema schema{};
    tabulo::export_arrow_schema(*metadata, choices, &schema);
    CHECK_EQ(std::string(schema.format), "+s");
    CHECK_EQ(schema.flags, 0);
    struct expected_column {
        const char* name;
        const char* format;
        std::int64_t flags;
        const char* dictionary_format;  // null: not dictionary-encoded
    };
    const expected_column expected[] = {
        {"Region_code", "c", 0, "u"}, {"Region_label", "c", 0, "u"},
        {"Year_code", "c", 0, "u"},   {"Year_label", "c", 0, "u"},
        {"value", "g", ARROW_FLAG_NULLABLE, nullptr},
        {"status", "i", ARROW_FLAG_NULLABLE, "u"},
    };
    CHECK_EQ(schema.n_children, static_cast<std::int64_t>(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected) && i < std::size_t(schema.n_children); ++i) {
        const ArrowSchema& child = *schema.children[i];
        CHECK_EQ(std::string(child.name), expected[i].name);
        CHECK_EQ(std::string(child.format), expected[i].format);
        CHECK_EQ(child.flags, expected[i].flags);
        CHECK_EQ(child.n_children, 0);
        CHECK(child.release != nullptr);
        if (expected[i].dictionary_format == nullptr) {
            CHECK(child.dictionary == nullptr);
        } else if (child.dictionary != nullptr) {
            CHECK_EQ(std::string(child.dictionary->format), expected[i].dictionary_format);
        } else {
            CHECK(child.dictionary != nullptr);
        }
    }
    // A child moved out lives on after its parent is released.
    ArrowSchema moved = *schema.children[5];
    schema.children[5]->release = nullptr;
    schema.release(&schema);
    CHECK(schema.release == nullptr);
    CHECK_EQ(std::string(moved.name), "status");
    CHECK_EQ(std::string(moved.dictionary->format), "u");
    moved.release(&moved);
    CHECK(moved.release == nullptr);

    // The unnamed first column of the raw reading when no dimension has one.
    tabulo::options raw;
    raw.include_labels = false;
    const auto raw_metadata = metadata_of(cube("1 2 3 4 5 6"), raw);
    tabulo::export_arrow_schema(*raw_metadata, raw, &schema);
    CHECK_EQ(schema.n_children, 2);
    CHECK_EQ(std::string(schema.children[0]->format), "n");
    CHECK_EQ(std::string(schema.children[0]->name), "");
    CHECK_EQ(std::string(schema.children[1]->name), "value");
    schema.release(&schema);

    // Raw bytes that are not UTF-8 go as a binary dictionary, UTF-8 as utf8.
    tabulo::options raw_labels;
    std::string latin1 = cube("1 2 3 4 5 6");
    latin1.replace(latin1.find("South"), 5, "S\xf6" "der");
    const auto latin1_metadata = metadata_of(latin1, raw_labels);
    tabulo::export_arrow_schema(*latin1_metadata, raw_labels, &schema);
    CHECK_EQ(std::string(schema.children[0]->dictionary->format), "z");
    CHECK_EQ(std::string(schema.children[1]->dictionary->format), "u");
    schema.release(&schema);
}

void test_tables() {
    struct table_case {
        const char* what;
        std::string text;
        std::function<void(tabulo::options&)> choose;
        std::int64_t batch_rows;
        std::vector<std::string> rows;
        std::string batch_sizes;
    };
    const auto none = [](tabulo::options&) {};
    const table_case cases[] = {
        {"labels, nulls and nil",
         cube("1 2.5 . -4 - 6e3"),
         none,
         100,
         {"North,2020,1", "North,2021,2.5", "North,2022,null", "South,2020,-4", "South,2021,0",
          "South,2022,6000"},
         "6 "},
        {"codes and labels, batches of four",
         cube("+1 2 3 4 5 6"),
         [](tabulo::options& o) { o.include_codes = true; },
         4,
         {"N,North,2020,2020,1", "N,North,2021,2021,2", "N,North,2022,2022,3",
          "S,South,2020,2020,4", "S,South,2021,2021,5", "S,South,2022,2022,6"},
         "4 2 "},
        {"codes only, one row per batch",
         cube("1 2 3 4 5 6"),
         [](tabulo::options& o) {
             o.include_codes = true;
             o.include_labels = false;
         },
         1,
         {"N,2020,1", "N,2021,2", "N,2022,3", "S,2020,4", "S,2021,5", "S,2022,6"},
         "1 1 1 1 1 1 "},
        {"selection",
         cube("1 2 3 4 5 6"),
         [](tabulo::options& o) { o.select = {{"Region", {"S"}}, {"Year", {"2020", "2022"}}}; },
         100,
         {"South,2020,4", "South,2022,6"},
         "2 "},
        {"skip_empty drops missing cells, keeps nil; no empty batch",
         cube(". . . 4 - .."),
         [](tabulo::options& o) { o.skip_empty = true; },
         3,
         {"South,2020,4", "South,2021,0"},
         "2 "},
        {"status: the symbol, null for numbers",
         cube("1 \"..\" - \"\" 5 ......", "DATASYMBOL1=\"x\";\n"),
         [](tabulo::options& o) { o.status = true; },
         4,
         {"North,2020,1,null", "North,2021,null,..", "North,2022,0,-", "South,2020,null,",
          "South,2021,5,null", "South,2022,null,......"},
         "4 2 "},
        {"no dimension columns",
         cube("1 2 3 4 5 6"),
         [](tabulo::options& o) { o.include_labels = false; },
         100,
         {"1", "2", "3", "4", "5", "6"},
         "6 "},
    };
    for (const table_case& c : cases) {
        tabulo::options choices = decoded();
        c.choose(choices);
        ArrowArrayStream stream = open_stream(c.text, choices, c.batch_rows);
        const drained result = drain(stream);
        if (result.error != 0 || joined(result.rows) != joined(c.rows) ||
            joined(result.batch_sizes) != c.batch_sizes) {
            std::fprintf(stderr, "case '%s': error %d '%s'\nrows:\n%sbatches: %s\n", c.what,
                         result.error, result.message.c_str(), joined(result.rows).c_str(),
                         joined(result.batch_sizes).c_str());
            ++failures;
        }
    }
}

// The buffers of one batch as stored: indices, validity, dictionary.
void test_buffers() {
    ArrowArrayStream stream = open_stream(cube("1 . 3 4 5 6"), decoded(), 2);
    ArrowArray first{};
    ArrowArray second{};
    CHECK_EQ(stream.get_next(&stream, &first), 0);
    CHECK_EQ(stream.get_next(&stream, &second), 0);
    CHECK_EQ(first.length, 2);
    CHECK_EQ(first.n_buffers, 1);
    CHECK(first.buffers[0] == nullptr);

    const ArrowArray& year = *first.children[1];
    CHECK_EQ(year.n_buffers, 2);
    CHECK(year.buffers[0] == nullptr);
    CHECK_EQ(static_cast<const std::int8_t*>(year.buffers[1])[0], 0);
    CHECK_EQ(static_cast<const std::int8_t*>(year.buffers[1])[1], 1);
    CHECK_EQ(year.dictionary->length, 3);
    CHECK_EQ(year.dictionary->n_buffers, 3);
    CHECK_EQ(dictionary_item(*year.dictionary, 2), std::string("2022"));

    const ArrowArray& value = *first.children[2];
    CHECK_EQ(value.null_count, 1);
    CHECK(is_valid(value, 0));
    CHECK(!is_valid(value, 1));
    // Without nulls the bitmap may be left out.
    CHECK_EQ(second.children[2]->null_count, 0);
    CHECK(second.children[2]->buffers[0] == nullptr);

    // One dictionary per stream, shared by the batches.
    CHECK(first.children[0]->dictionary->buffers[2] == second.children[0]->dictionary->buffers[2]);

    // A column moved out of its batch outlives the batch and the stream.
    ArrowArray region = *second.children[0];
    second.children[0]->release = nullptr;
    second.release(&second);
    stream.release(&stream);
    first.release(&first);
    CHECK_EQ(dictionary_item(*region.dictionary,
                             static_cast<const std::int8_t*>(region.buffers[1])[0]),
             std::string("North"));
    region.release(&region);
    CHECK(region.release == nullptr);
}

// Every value equals what strtod makes of its text, bit for bit, whether it
// takes the plain-decimal path or the general one.
void test_numbers_parse_exactly() {
    const std::vector<std::string> texts = {
        "0.1", "123.45", "-0.5", ".5", "5.", "00012.3000", "+7", "1e5", "-2.5E-3",
        "0.30000000000000004", "123456789012345", "1234567890123456", "9007199254740993",
        "0.0000000000000000000001", "0.00000000000000000000001", "-0", "17976931348623157"};
    for (std::size_t start = 0; start < texts.size(); start += 6) {
        std::vector<std::string> six(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                     texts.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(start + 6, texts.size())));
        while (six.size() < 6) {
            six.emplace_back("1");
        }
        std::string data;
        for (const std::string& text : six) {
            data += text + " ";
        }
        ArrowArrayStream stream = open_stream(cube(data), decoded(), 6);
        ArrowArray batch{};
        CHECK_EQ(stream.get_next(&stream, &batch), 0);
        const auto* values = static_cast<const double*>(batch.children[2]->buffers[1]);
        for (std::size_t i = 0; i < six.size(); ++i) {
            const double expected = std::strtod(six[i].c_str(), nullptr);
            CHECK(std::memcmp(&values[i], &expected, sizeof expected) == 0);
        }
        batch.release(&batch);
        stream.release(&stream);
    }
}

// A consumer that stops early releases the stream with the input half read.
void test_early_release() {
    std::string data;
    for (int i = 0; i < 6; ++i) {
        data += std::to_string(i) + " ";
    }
    ArrowArrayStream stream = open_stream(cube(data), decoded(), 1);
    ArrowArray batch{};
    CHECK_EQ(stream.get_next(&stream, &batch), 0);
    stream.release(&stream);
    CHECK(stream.release == nullptr);
    CHECK_EQ(batch.length, 1);
    batch.release(&batch);

    // Released before any batch, and after the end: the end stays the end.
    stream = open_stream(cube(data), decoded(), 100);
    stream.release(&stream);
    stream = open_stream(cube(data), decoded(), 100);
    CHECK_EQ(stream.get_next(&stream, &batch), 0);
    batch.release(&batch);
    for (int i = 0; i < 2; ++i) {
        CHECK_EQ(stream.get_next(&stream, &batch), 0);
        CHECK(batch.release == nullptr);
    }
    stream.release(&stream);
}

// An input whose reads fail after `good` bytes.
// An input whose reads fail after `good` bytes, or stop as a user's
// interrupt stops them.
class failing_buf : public std::streambuf {
public:
    explicit failing_buf(std::string text, bool interrupt = false)
        : text_(std::move(text)), interrupt_(interrupt) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    int_type underflow() override {
        if (interrupt_) {
            throw tabulo::interrupted();
        }
        throw std::runtime_error("disk on fire");
    }

private:
    std::string text_;
    bool interrupt_;
};

void test_errors() {
    struct error_case {
        const char* what;
        std::string text;
        std::int64_t batch_rows;
        std::int64_t rows_before;  // rows delivered before the failure
        int error;
        std::string message;
    };
    const error_case cases[] = {
        {"a text that is no number", cube("1 2 3 4 x 6"), 2, 4, EINVAL,
         "value 'x' of cell South, 2021 is neither a number nor a data symbol (line 7)"},
        {"a number with trailing text", cube("1 2 3 4 5 6kg"), 100, 0, EINVAL,
         "value '6kg' of cell South, 2022 is neither a number nor a data symbol (line 7)"},
        {"not a number of a cube", cube("1 nan 3 4 5 6"), 100, 0, EINVAL,
         "value 'nan' of cell North, 2021 is neither a number nor a data symbol (line 7)"},
        {"a short data section", cube("1 2 3"), 2, 2, EINVAL,
         "the data section ends after 3 of 6 values (line 7)"},
        {"a long data section", cube("1 2 3 4 5 6 7"), 100, 0, EINVAL,
         "values beyond the cube's 6 cells start at line 7"},
    };
    for (const error_case& c : cases) {
        ArrowArrayStream stream = open_stream(c.text, decoded(), c.batch_rows);
        const drained result = drain(stream);
        if (result.error != c.error || result.message != c.message ||
            static_cast<std::int64_t>(result.rows.size()) != c.rows_before) {
            std::fprintf(stderr, "case '%s': error %d '%s' after %zu rows\n", c.what,
                         result.error, result.message.c_str(), result.rows.size());
            ++failures;
        }
    }

    // The failure stays: a second call answers the same.
    ArrowArrayStream stream = open_stream(cube("1 2 x 4 5 6"), decoded(), 100);
    ArrowArray batch{};
    CHECK_EQ(stream.get_next(&stream, &batch), EINVAL);
    CHECK_EQ(stream.get_next(&stream, &batch), EINVAL);
    CHECK(stream.get_last_error(&stream) != nullptr);
    stream.release(&stream);

    // The input's own failure.
    const std::string text = cube("1 2 3 4 5 6");
    const tabulo::options choices = decoded();
    const auto metadata = metadata_of(text, choices);
    tabulo::export_arrow_stream(
        metadata, [] { return std::make_unique<failing_buf>("1 2"); }, choices, 100, &stream);
    CHECK_EQ(stream.get_next(&stream, &batch), EIO);
    CHECK_EQ(std::string(stream.get_last_error(&stream)), std::string("disk on fire"));
    stream.release(&stream);

    // An interrupt: EINTR, for good.
    tabulo::export_arrow_stream(
        metadata, [] { return std::make_unique<failing_buf>("1 2", true); }, choices, 100, &stream);
    CHECK_EQ(stream.get_next(&stream, &batch), EINTR);
    CHECK_EQ(stream.get_next(&stream, &batch), EINTR);
    CHECK_EQ(std::string(stream.get_last_error(&stream)), std::string("interrupted"));
    stream.release(&stream);

    // Unknown select names fail before there is a stream.
    tabulo::options selecting = decoded();
    selecting.select = {{"Nowhere", {"x"}}};
    stream = ArrowArrayStream{};
    bool thrown = false;
    try {
        tabulo::export_arrow_stream(metadata, opener(text, metadata->data_offset), selecting, 100,
                                    &stream);
    } catch (const tabulo::content_error&) {
        thrown = true;
    }
    CHECK(thrown);
    CHECK(stream.release == nullptr);
}

}  // namespace

// Several threads on one section give the batches, rows and errors of one,
// and the same CSV bytes, wherever the ranges are cut: inside quoted values,
// CR LF pairs, symbols.
void test_threaded_reading() {
    std::string lines;
    const char* shapes[] = {"\"12.5\"", "\"..\"", "...", "1e3", "-0.25", "\"\"", "7", "\"-\"", "0"};
    for (int k = 0; k < 60; ++k) {
        lines += shapes[k % 9];
        lines += k % 4 == 3 ? "\r\n" : (k % 5 == 0 ? "\t" : " ");
    }
    std::string stub;
    for (int k = 0; k < 20; ++k) {
        stub += (k == 0 ? "\"r" : ",\"r") + std::to_string(k) + "\"";
    }
    const std::string head = "STUB=\"r\";\r\nHEADING=\"c\";\r\nVALUES(\"r\")=" + stub +
                             ";\r\nVALUES(\"c\")=\"a\",\"b\",\"c\";\r\nDATA=\r\n";
    const std::string sections[] = {lines + ";", lines, lines + "1 2 3", lines.substr(0, 100) + "x " +
                                    lines.substr(102) + ";"};
    for (const std::string& section : sections) {
        const std::string text = head + section;
        const auto metadata = metadata_of(text, decoded());
        const auto read = [&](unsigned threads, std::uint64_t range_bytes) {
            ArrowArrayStream stream{};
            tabulo::export_arrow_stream(metadata, opener(text, metadata->data_offset), decoded(), 7,
                                        &stream, tabulo::reading_threads{threads, range_bytes});
            return drain(stream);
        };
        // The CSV bytes written before an error, then its message.
        const auto csv = [&](unsigned threads, std::uint64_t range_bytes) {
            const tabulo::data_opener open_data = opener(text, metadata->data_offset);
            const std::unique_ptr<std::streambuf> input = open_data();
            std::stringbuf output;
            std::string message;
            try {
                tabulo::write_csv(*metadata, *input, output, decoded(),
                                  tabulo::reading_threads{threads, range_bytes}, open_data);
            } catch (const std::exception& error) {
                message = error.what();
            }
            return output.str() + "|" + message;
        };
        const drained one = read(1, 0);
        const std::string one_csv = csv(1, 0);
        for (std::uint64_t range_bytes = 1; range_bytes < 70; range_bytes += 3) {
            for (unsigned threads : {2U, 4U}) {
                const drained many = read(threads, range_bytes);
                CHECK_EQ(joined(many.rows), joined(one.rows));
                CHECK_EQ(joined(many.batch_sizes), joined(one.batch_sizes));
                CHECK_EQ(many.error, one.error);
                CHECK_EQ(many.message, one.message);
                CHECK_EQ(csv(threads, range_bytes), one_csv);
            }
        }
    }
}

int main() {
    test_numbers_parse_exactly();
    test_threaded_reading();
    test_schema_layout();
    test_tables();
    test_buffers();
    test_early_release();
    test_errors();
    return test_support::finish("arrow_tests");
}
