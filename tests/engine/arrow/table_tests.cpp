// PX written from a table: CSV tables read a few bytes at a time, each with
// the PX data written or the error and its line; and Arrow arrays built by
// hand (slices, dictionaries, string views, validity bitmaps), read under
// AddressSanitizer, each with its data section.
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/table_px.hpp"
#include "test_support.hpp"

namespace {

using test_support::check;
using test_support::trickle_buf;

// What follows "DATA=\n", or "!line N: reason" / "!reason".
std::string data_of(const std::string& text) {
    const std::size_t at = text.find("DATA=\n");
    return at == std::string::npos ? "?" + text : text.substr(at + 6);
}

std::string pack(const std::string& csv, tabulo::table_px_options choices) {
    trickle_buf input(csv, 3);
    std::stringbuf output;
    tabulo::csv_table table(input);
    try {
        ArrowArrayStream stream;
        table.export_stream(&stream);
        try {
            tabulo::write_table_px(stream, output, choices);
        } catch (...) {
            stream.release(&stream);
            throw;
        }
        stream.release(&stream);
    } catch (const tabulo::table_error& e) {
        if (e.row() != tabulo::table_error::no_row) {
            return "!line " + std::to_string(table.line_of(e.row())) + ": " + e.message();
        }
        return "!" + e.message();
    } catch (const tabulo::conversion_error& e) {
        if (table.failed_line() != 0) {
            return "!line " + std::to_string(table.failed_line()) + ": " + table.error();
        }
        return "!" + e.message();
    }
    return data_of(output.str());
}

struct csv_case {
    const char* name;
    std::string csv;
    std::vector<std::string> stub;
    std::vector<std::string> heading;
    std::string expected;
};

void run_csv_cases() {
    const std::string header = "r,y,value\n";
    const std::vector<csv_case> cases = {
        {"in order", header + "a,1,1\na,2,2.50\nb,1,-3\nb,2,\n", {"r"}, {"y"}, "1 2.5\n-3 \"..\"\n;\n"},
        {"any order, CRLF, blank lines", "r,y,value\r\n\r\nb,2,4\r\na,1,1\r\n", {"r"}, {"y"},
         "4 \"..\"\n\"..\" 1\n;\n"},
        {"quoted fields", header + "\"a,b\",\"1\",\"2\"\"\"\n", {"r"}, {"y"},
         "!line 2: value '2\"' of column 'value' is not a number"},
        {"symbols and signs", header + "a,1,..\na,2,-\na,3,+7\na,4,1e3\n", {"r", "y"}, {},
         "\"..\"\n\"-\"\n7\n1000\n;\n"},
        {"a line after a field of two lines", header + "\"a\nb\",1,1\na,1,x\n", {"r"}, {"y"},
         "!line 4: value 'x' of column 'value' is not a number"},
        {"duplicate", header + "a,1,1\n\na,1,2\n", {"r"}, {"y"},
         "!line 4: cell r=a, y=1 is given twice"},
        {"short row", header + "a,1\n", {"r"}, {"y"}, "!line 2: 2 fields where the header has 3"},
        {"no heading", header + "a,1,1\n", {"r", "y"}, {}, "1\n;\n"},
        {"named twice", header, {"r"}, {"r"}, "!dimension 'r' is named twice in stub and heading"},
        {"unknown column", header, {"region"}, {"y"},
         "!column 'region' not found; the data has columns: r, y, value"},
        {"no rows", header, {"r"}, {"y"}, "!dimension 'r' has no values"},
        {"unclosed quote", header + "a,1,\"1\n\n", {"r"}, {"y"}, "!line 2: a quoted field is not closed"},
    };
    for (const csv_case& c : cases) {
        tabulo::table_px_options choices;
        choices.stub = c.stub;
        choices.heading = c.heading;
        const std::string got = pack(c.csv, choices);
        check(got == c.expected, c.name, "got [" + got + "] expected [" + c.expected + "]");
    }
}

// ---- Arrow arrays built by hand

struct column {
    std::string name;
    std::string format;
    std::vector<std::vector<std::uint8_t>> buffers;  // as bytes
    std::int64_t length = 0;
    std::int64_t offset = 0;
    std::int64_t null_count = 0;
    std::optional<std::string> dictionary_format;  // a utf8 dictionary
    std::vector<std::vector<std::uint8_t>> dictionary_buffers;
    std::int64_t dictionary_length = 0;
};

column make_column(std::string name, std::string format, std::vector<std::vector<std::uint8_t>> buffers,
                   std::int64_t length, std::int64_t offset = 0, std::int64_t null_count = 0) {
    column col;
    col.name = std::move(name);
    col.format = std::move(format);
    col.buffers = std::move(buffers);
    col.length = length;
    col.offset = offset;
    col.null_count = null_count;
    return col;
}

template <class T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& items) {
    std::vector<std::uint8_t> out(items.size() * sizeof(T));
    std::memcpy(out.data(), items.data(), out.size());
    return out;
}

// utf8 buffers: validity (none), offsets, data.
std::vector<std::vector<std::uint8_t>> utf8(const std::vector<std::string>& items) {
    std::vector<std::int32_t> offsets{0};
    std::string data;
    for (const std::string& item : items) {
        data += item;
        offsets.push_back(static_cast<std::int32_t>(data.size()));
    }
    return {{}, bytes_of(offsets), std::vector<std::uint8_t>(data.begin(), data.end())};
}

// One batch over the columns, kept alive by the caller's vectors.
struct batch {
    std::vector<column> columns;
    std::vector<ArrowArray> children;
    std::vector<ArrowArray*> child_pointers;
    std::vector<std::vector<const void*>> buffer_pointers;
    std::vector<ArrowArray> dictionaries;
    std::vector<std::vector<const void*>> dictionary_pointers;
    ArrowArray array{};
    const void* none[1] = {nullptr};

    void build() {
        const std::size_t n = columns.size();
        children.assign(n, ArrowArray{});
        child_pointers.assign(n, nullptr);
        buffer_pointers.assign(n, {});
        dictionaries.assign(n, ArrowArray{});
        dictionary_pointers.assign(n, {});
        for (std::size_t c = 0; c < n; ++c) {
            column& col = columns[c];
            for (auto& b : col.buffers) {
                buffer_pointers[c].push_back(b.empty() ? nullptr : b.data());
            }
            ArrowArray& child = children[c];
            child.length = col.length;
            child.offset = col.offset;
            child.null_count = col.null_count;
            child.n_buffers = static_cast<std::int64_t>(col.buffers.size());
            child.buffers = buffer_pointers[c].data();
            child.release = [](ArrowArray* a) { a->release = nullptr; };
            if (col.dictionary_format) {
                for (auto& b : col.dictionary_buffers) {
                    dictionary_pointers[c].push_back(b.empty() ? nullptr : b.data());
                }
                ArrowArray& dictionary = dictionaries[c];
                dictionary.length = col.dictionary_length;
                dictionary.n_buffers = static_cast<std::int64_t>(col.dictionary_buffers.size());
                dictionary.buffers = dictionary_pointers[c].data();
                dictionary.release = [](ArrowArray* a) { a->release = nullptr; };
                child.dictionary = &dictionary;
            }
            child_pointers[c] = &child;
        }
        array.length = n == 0 ? 0 : columns[0].length;
        array.n_buffers = 1;
        array.buffers = none;
        array.n_children = static_cast<std::int64_t>(n);
        array.children = child_pointers.data();
        array.release = [](ArrowArray* a) { a->release = nullptr; };
    }
};

// A stream of one batch.
struct one_batch_stream {
    batch* data;
    std::vector<ArrowSchema> children;
    std::vector<ArrowSchema*> child_pointers;
    std::vector<ArrowSchema> dictionaries;
    bool served = false;

    static one_batch_stream& of(ArrowArrayStream* s) { return *static_cast<one_batch_stream*>(s->private_data); }

    void export_to(ArrowArrayStream* out) {
        out->get_schema = [](ArrowArrayStream* s, ArrowSchema* schema) {
            one_batch_stream& self = of(s);
            const std::size_t n = self.data->columns.size();
            self.children.assign(n, ArrowSchema{});
            self.child_pointers.assign(n, nullptr);
            self.dictionaries.assign(n, ArrowSchema{});
            for (std::size_t c = 0; c < n; ++c) {
                const column& col = self.data->columns[c];
                ArrowSchema& child = self.children[c];
                child.format = col.format.c_str();
                child.name = col.name.c_str();
                child.release = [](ArrowSchema* x) { x->release = nullptr; };
                if (col.dictionary_format) {
                    self.dictionaries[c].format = col.dictionary_format->c_str();
                    self.dictionaries[c].release = [](ArrowSchema* x) { x->release = nullptr; };
                    child.dictionary = &self.dictionaries[c];
                }
                self.child_pointers[c] = &child;
            }
            *schema = ArrowSchema{};
            schema->format = "+s";
            schema->n_children = static_cast<std::int64_t>(n);
            schema->children = self.child_pointers.data();
            schema->release = [](ArrowSchema* x) { x->release = nullptr; };
            return 0;
        };
        out->get_next = [](ArrowArrayStream* s, ArrowArray* array) {
            one_batch_stream& self = of(s);
            if (self.served) {
                *array = ArrowArray{};
            } else {
                self.served = true;
                *array = self.data->array;
            }
            return 0;
        };
        out->get_last_error = [](ArrowArrayStream*) -> const char* { return nullptr; };
        out->release = [](ArrowArrayStream* s) { s->release = nullptr; };
        out->private_data = this;
    }
};

std::string write(batch& b, const std::vector<std::string>& stub, const std::vector<std::string>& heading,
                  const std::string& status = "") {
    b.build();
    one_batch_stream source{&b, {}, {}, {}, false};
    ArrowArrayStream stream;
    source.export_to(&stream);
    tabulo::table_px_options choices;
    choices.stub = stub;
    choices.heading = heading;
    choices.status = status;
    std::stringbuf output;
    try {
        tabulo::write_table_px(stream, output, choices);
    } catch (const tabulo::conversion_error& e) {
        return "!" + e.message();
    }
    return data_of(output.str());
}

void run_arrow_cases() {
    {
        // A slice (offset 1) of utf8 labels; a dictionary of int8 indices into
        // labels that repeat; int64 values with a validity bitmap.
        column region = make_column("region", "u", utf8({"skip", "b", "a", "b", "a"}), 4, 1);
        column year = make_column("year", "c", {{}, bytes_of(std::vector<std::int8_t>{1, 0, 0, 1})}, 4);
        year.dictionary_format = "u";
        year.dictionary_buffers = utf8({"2020", "2021"});
        year.dictionary_length = 2;
        column value = make_column("value", "l", {{0b1011}, bytes_of(std::vector<std::int64_t>{5, 6, 7, 8})}, 4, 0, 1);
        batch b;
        b.columns = {region, year, value};
        const std::string got = write(b, {"region"}, {"year"});
        // Rows (b, 2021)=5, (a, 2020)=6, (b, 2020)=null, (a, 2021)=8; regions by
        // first appearance, years in the dictionary's order.
        check(got == "\"..\" 5\n6 8\n;\n", "arrow slice and dictionary", got);
        // An index past the dictionary, as a faulty producer may give.
        batch bad;
        bad.columns = {region, year, value};
        bad.columns[1].buffers[1] = bytes_of(std::vector<std::int8_t>{1, 0, 2, 1});
        const std::string refused = write(bad, {"region"}, {"year"});
        check(refused == "!column 'year' holds an index that names no dictionary entry", "arrow bad index",
              refused);
    }
    {
        // String views, inline and in a data buffer; float32 values; a status column.
        const std::string long_label = "a label longer than twelve";
        std::vector<std::uint8_t> views(32, 0);
        const std::int32_t short_length = 1;
        std::memcpy(views.data(), &short_length, 4);
        views[4] = 'x';
        const auto long_length = static_cast<std::int32_t>(long_label.size());
        std::memcpy(views.data() + 16, &long_length, 4);
        std::memcpy(views.data() + 20, long_label.data(), 4);
        const std::int32_t buffer = 0;
        const std::int32_t offset = 0;
        std::memcpy(views.data() + 24, &buffer, 4);
        std::memcpy(views.data() + 28, &offset, 4);
        column label = make_column("label", "vu",
                                   {{}, views, std::vector<std::uint8_t>(long_label.begin(), long_label.end()),
                                    bytes_of(std::vector<std::int64_t>{long_length})},
                                   2);
        column value = make_column("value", "f", {{0b01}, bytes_of(std::vector<float>{0.1f, 0.0f})}, 2, 0, 1);
        column status = make_column("status", "u", utf8({"", "-"}), 2);
        status.buffers[0] = {0b10};
        status.null_count = 1;
        batch b;
        b.columns = {label, value, status};
        const std::string got = write(b, {"label"}, {}, "status");
        check(got == "0.1\n\"-\"\n;\n", "arrow string views, float32 and status", got);
    }
}

}  // namespace

int main() {
    run_csv_cases();
    run_arrow_cases();
    if (test_support::failures != 0) {
        std::fprintf(stderr, "%d failure(s)\n", test_support::failures);
        return 1;
    }
    std::puts("table tests passed");
    return 0;
}
