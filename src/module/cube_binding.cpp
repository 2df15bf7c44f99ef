#include "cube_binding.hpp"

#include <pybind11/stl.h>

#include <charconv>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "arrow_binding.hpp"
#include "bridge.hpp"
#include "tabulo/arrow.hpp"
#include "tabulo/catalog.hpp"
#include "tabulo/error_table.hpp"
#include "cube.hpp"
#include "module_messages.hpp"
#include "python_streams.hpp"
#include "selection_argument.hpp"
#include "tabulo/formats.hpp"
#include "tabulo/source.hpp"
#include "tabulo/px_writer.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

// tabulo.PxError; made at import and never freed, like the module's types.
PyObject* px_error = nullptr;

py::str text(std::string_view utf8) {
    PyObject* made = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                                          "surrogateescape");
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(made);
}

py::object text_or_none(std::string_view utf8) {
    return utf8.empty() ? py::object(py::none()) : py::object(text(utf8));
}

py::list text_list(const string_list& items) {
    py::list list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        list[i] = text(items[i]);
    }
    return list;
}

template <class Strings>
py::list text_list_of(const Strings& items) {
    py::list list(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        list[i] = text(items[i]);
    }
    return list;
}

// A dimension or statement of a cube, kept alive by its metadata.
struct dimension_view {
    std::shared_ptr<const cube_metadata> metadata;
    std::size_t index;
    const dimension& get() const { return metadata->dimensions[index]; }
};

struct statement_view {
    std::shared_ptr<const cube_metadata> metadata;
    std::size_t index;
    const statement& get() const { return metadata->statements[index]; }
};

// A text of a statement built in Python: a str, or an int in decimal.
std::string statement_text(const py::handle& value, const char* what) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        return py::str(value).cast<std::string>();
    }
    if (!PyUnicode_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be a str, not " + Py_TYPE(value.ptr())->tp_name);
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    return {data, static_cast<std::size_t>(size)};
}

// A statement of its own, for write_px's metadata.
statement_view make_statement(const py::handle& keyword, const py::handle& value, const py::handle& language,
                              const py::handle& subkeys) {
    auto metadata = std::make_shared<cube_metadata>();
    statement& s = metadata->statements.emplace_back();
    s.keyword = statement_text(keyword, "keyword");
    if (s.keyword.empty()) {
        throw py::value_error("keyword must not be empty");
    }
    if (!language.is_none()) {
        s.language = statement_text(language, "language");
    }
    if (PyUnicode_Check(subkeys.ptr())) {
        s.subkeys.push_back(statement_text(subkeys, "subkeys"));
    } else {
        for (const py::handle subkey : subkeys) {
            s.subkeys.push_back(statement_text(subkey, "a subkey"));
        }
    }
    if (PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr())) {
        s.values.push_back(statement_text(value, "value"));
    } else {
        for (const py::handle item : value) {
            s.values.push_back(statement_text(item, "a value"));
        }
    }
    return statement_view{std::move(metadata), 0};
}

std::optional<long long> integer(const std::string& digits) {
    long long value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

py::object integer_or_none(const std::string& digits) {
    const std::optional<long long> value = integer(digits);
    return value ? py::object(py::int_(*value)) : py::object(py::none());
}

// UNITS: one text, or with CONTVARIABLE one per content value.
py::object units_of(const cube_metadata& metadata) {
    if (metadata.content_dimension < 0) {
        return text_or_none(metadata.units);
    }
    const dimension& content = metadata.dimensions[static_cast<std::size_t>(metadata.content_dimension)];
    py::dict units;
    for (std::size_t i = 0; i < content.size(); ++i) {
        units[text((*content.labels)[i])] = text_or_none(metadata.content_units[i]);
    }
    return units;
}

// DECIMALS: one number, or with CONTVARIABLE one per content value, where
// PRECISION for that value overrides it.
py::object decimals_of(const cube_metadata& metadata) {
    if (metadata.content_dimension < 0) {
        return integer_or_none(metadata.decimals);
    }
    const dimension& content = metadata.dimensions[static_cast<std::size_t>(metadata.content_dimension)];
    py::dict decimals;
    for (std::size_t i = 0; i < content.size(); ++i) {
        decimals[text((*content.labels)[i])] = integer_or_none(metadata.content_decimals[i]);
    }
    return decimals;
}

std::string quoted(const std::string& utf8) {
    return py::repr(text(utf8)).cast<std::string>();
}

// A bytes object's bytes, copied; it never changes, so no lock is needed.
std::shared_ptr<const std::string> copied(const py::object& data) {
    return std::make_shared<const std::string>(PyBytes_AS_STRING(data.ptr()),
                                               static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
}

cube open_cube(const py::object& source, const std::optional<std::string>& encoding,
               const std::optional<std::string>& language, const std::optional<std::string>& member) {
    const read_choices choices{.reading = reading::decoded,
                               .encoding = encoding.value_or(""),
                               .language = language.value_or("")};
    const std::string member_name = member.value_or("");
    if (const std::optional<std::string> path = path_argument(source)) {
        const interrupt_hook hook = signal_check();
        return guarded(px_error, [&] {
            const py::gil_scoped_release unlocked;
            return cube::open(tabulo::source::named(*path).member(member_name), choices, hook);
        });
    }
    const py::bytes data = read_input(source, true);
    const interrupt_hook hook = signal_check();
    return guarded(px_error, [&] {
        // A bytes object never changes: it is copied without the lock too.
        const py::gil_scoped_release unlocked;
        return cube::open(tabulo::source::bytes(copied(data), "(file object)").member(member_name), choices, hook);
    });
}

// Every problem of a file, metadata and data, every language, in file order.
std::vector<problem> check_source(const py::object& source, const std::optional<std::string>& encoding,
                                  const py::object& select, const py::object& ignore) {
    rule_filter filter;
    // A string or strings, each comma-separated ids or prefixes.
    const auto add = [&filter](const py::object& items, bool selecting) {
        if (items.is_none()) {
            return;
        }
        std::vector<std::string> texts;
        if (py::isinstance<py::str>(items)) {
            texts.push_back(items.cast<std::string>());
        } else {
            texts = items.cast<std::vector<std::string>>();
        }
        guarded(px_error, [&] {
            for (const std::string& text : texts) {
                selecting ? filter.select(text) : filter.ignore(text);
            }
        });
    };
    add(select, true);
    add(ignore, false);
    std::vector<problem> found;
    const problem_handler collect = [&found, &filter](const problem& one) {
        if (filter.keeps(one.rule)) {
            found.push_back(one);
        }
    };
    const std::string chosen = encoding.value_or("");
    const interrupt_hook hook = signal_check();
    const auto poll = [&hook] {
        if (hook) {
            hook(io_pause::block);
        }
    };
    const std::optional<std::string> path = path_argument(source);
    const py::object data = path ? py::object() : py::object(read_input(source, true));
    guarded(px_error, [&] {
        const py::gil_scoped_release unlocked;
        const opened_input input =
            open_source(path ? tabulo::source::named(*path) : tabulo::source::bytes(copied(data), "<bytes>"), hook);
        check_px(*input.stream, chosen, collect, poll);
    });
    return found;
}

// tabulo.catalog(): the rows as dicts, with the keys and values of the
// command's JSON form.
py::list catalog_of(const py::object& paths, const py::object& jobs, const std::optional<std::string>& encoding) {
    std::vector<std::string> inputs;
    if (std::optional<std::string> one = path_argument(paths)) {
        inputs.push_back(std::move(*one));
    } else {
        for (const py::handle item : paths) {
            std::optional<std::string> path = path_argument(item);
            if (!path) {
                throw py::type_error("catalog() takes a path or a list of paths");
            }
            inputs.push_back(std::move(*path));
        }
    }
    const unsigned count = threads_for(thread_count_argument(jobs)).threads;
    const interrupt_hook hook = stream_signal_check();
    std::vector<catalog_row> rows;
    guarded(px_error, [&] {
        try {
            const py::gil_scoped_release unlocked;
            rows = catalog_tables(inputs, count, encoding.value_or(""), hook);
        } catch (const interrupted&) {
            raise_pending_interrupt();
        }
    });
    py::list out;
    for (const catalog_row& row : rows) {
        const catalog_entry& e = row.entry;
        py::dict item;
        item["path"] = text(row.path);
        item["member"] = text_or_none(row.member);
        item["matrix"] = text_or_none(e.matrix);
        item["title"] = text_or_none(e.title);
        item["languages"] = text_list_of(e.languages);
        py::list dimensions;
        for (const catalog_entry::dimension_size& d : e.dimensions) {
            py::dict named;
            named["name"] = text(d.name);
            named["size"] = py::int_(d.size);
            dimensions.append(named);
        }
        item["dimensions"] = dimensions;
        item["cells"] = e.dimensions.empty() ? py::object(py::none()) : py::object(py::int_(e.cells));
        item["time_first"] = text_or_none(e.time_first);
        item["time_last"] = text_or_none(e.time_last);
        item["last_updated"] = text_or_none(e.last_updated);
        item["units"] = text_or_none(e.units);
        item["errors"] = py::int_(e.errors);
        item["warnings"] = py::int_(e.warnings);
        item["rules"] = text_list_of(e.rules);
        out.append(item);
    }
    return out;
}

// One export of a cube: reads the data from `input` and writes into
// `output`, returning the rows or cells written. Runs without the lock.
using export_writer =
    std::function<std::uint64_t(const cube_metadata&, std::streambuf& input, std::streambuf& output)>;

std::uint64_t write_to_path(const std::string& output_path, const output_writer& write,
                            const std::string* input_path) {
    const interrupt_hook hook = signal_check();
    const py::gil_scoped_release unlocked;
    if (input_path != nullptr) {
        refuse_same_file(*input_path, output_path);
    }
    output_file_buf output(output_path, hook);
    const std::uint64_t written = write(output);
    output.commit();  // not reached after a failure: the target keeps what it held
    return written;
}

std::uint64_t write_to_object(const py::object& output_object, const output_writer& write) {
    pyostreambuf output(output_object.attr("write"), is_raw_stream(output_object));
    std::uint64_t written = 0;
    std::exception_ptr failure;
    {
        // The lock is taken back only to call write().
        const py::gil_scoped_release unlocked;
        try {
            written = write(output);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (failure && is_python_error(failure)) {
        std::rethrow_exception(failure);  // KeyboardInterrupt: nothing more is written
    }
    // Flushed here rather than in a destructor, so a write() that raises
    // reaches the caller.
    output.flush_pending();
    py::object write_failure = output.take_failure();
    if (!write_failure) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return written;
    }
    bool content_failure = false;
    try {
        if (failure) {
            std::rethrow_exception(failure);
        }
    } catch (const conversion_error& e) {
        content_failure = e.kind() != error_kind::file;
    } catch (...) {
    }
    if (!content_failure) {
        // The engine only saw the output fail: write()'s own error says why.
        PyErr_SetRaisedException(write_failure.release().ptr());
        throw py::error_already_set();
    }
    // Both failed: the content error, with the write error as its context.
    set_python_error(failure, px_error);
    PyObject* engine_error = PyErr_GetRaisedException();
    PyException_SetContext(engine_error, write_failure.release().ptr());
    PyErr_SetRaisedException(engine_error);
    throw py::error_already_set();
}

// Every export's one road out: to a path (replaced atomically) or to an
// object's write().
std::uint64_t export_to(const cube& source, const py::object& output, const export_writer& write) {
    const interrupt_hook hook = signal_check();
    return write_output(
        output,
        [&](std::streambuf& out) {
            const std::unique_ptr<std::streambuf> input = source.open_data(hook);
            return write(*source.metadata(), *input, out);
        },
        source.path());
}

std::uint64_t to_csv(const cube& source, const py::object& output, bool include_codes,
                     bool include_labels, bool skip_empty, const py::object& select, bool status,
                     const py::object& threads, const std::string& delimiter, bool bom) {
    const reading_threads reading = threads_for(thread_count_argument(threads));
    // The inputs of the other threads; its hook acts on the main thread only.
    const data_opener open_more = [source, hook = stream_signal_check()] {
        return source.open_data(hook);
    };
    return guarded(px_error, [&] {
        const export_choices choices{.include_codes = include_codes,
                                     .include_labels = include_labels,
                                     .skip_empty = skip_empty,
                                     .status = status,
                                     .select = cube_selection(select),
                                     .delimiter = delimiter,
                                     .bom = bom};
        return export_to(source, output,
                         [&](const cube_metadata& metadata, std::streambuf& input,
                             std::streambuf& out) {
                             return write_csv(metadata, input, out, choices, reading, open_more);
                         });
    });
}

std::uint64_t to_jsonstat(const cube& source, const py::object& output, const py::object& select,
                          bool status) {
    return guarded(px_error, [&] {
        const export_choices choices{.status = status, .select = cube_selection(select)};
        return export_to(source, output,
                         [&choices](const cube_metadata& metadata, std::streambuf& input,
                                    std::streambuf& out) { return write_jsonstat(metadata, input, out, choices); });
    });
}

std::uint64_t to_px(const cube& source, const py::object& output, const std::string& encoding,
                    const py::object& select, const std::optional<std::vector<std::string>>& languages) {
    return guarded(px_error, [&] {
        const px_options choices{.encoding = encoding,
                                 .select = cube_selection(select),
                                 .languages = languages.value_or(std::vector<std::string>{})};
        return export_to(source, output,
                         [&choices](const cube_metadata& metadata, std::streambuf& input,
                                    std::streambuf& out) { return write_px(metadata, input, out, choices); });
    });
}

std::string cube_repr(const cube& source) {
    const cube_metadata& metadata = *source.metadata();
    std::string repr = "<tabulo.Cube ";
    if (!metadata.title.empty()) {
        repr += quoted(metadata.title);
        repr += ' ';
    }
    repr += std::to_string(metadata.dimensions.size());
    repr += metadata.dimensions.size() == 1 ? " dimension, " : " dimensions, ";
    repr += std::to_string(metadata.cells());
    repr += metadata.cells() == 1 ? " cell, encoding " : " cells, encoding ";
    repr += metadata.encoding;
    repr += '>';
    return repr;
}

constexpr const char* open_doc =
    "Open a PC-Axis file for reading as its publisher meant it.\n"
    "\n"
    "source is a path (str, bytes, os.PathLike) or a binary file object with\n"
    "read(). Only the metadata is read now; each export reads the data: a\n"
    "path is opened again, a file object's bytes are kept. gzip and zip\n"
    "sources are read as they stream, told by their first bytes.\n"
    "encoding: an iconv name; None detects it (byte order mark, UTF-8, the\n"
    "declared CODEPAGE, else windows-1252). language: one of the file's\n"
    "languages (LANGUAGES, and LANGUAGE); None is its default language,\n"
    "LANGUAGE, else the first of LANGUAGES. member: the zip member to read;\n"
    "None reads the archive's only PX file.\n"
    "Raises PxError for what the file says, OSError for reading it.";

constexpr const char* to_jsonstat_doc =
    "Write the cube as one JSON-stat 2.0 dataset and return the cells written.\n"
    "\n"
    "output is a path (replaced only once the whole output is written) or a\n"
    "binary file object with write(). The values stream in the data's own\n"
    "order: null for a missing value, 0 for a nil symbol; status=True adds the\n"
    "symbols that stood in the file. select keeps some codes or labels per\n"
    "dimension, as for to_csv().";

constexpr const char* to_px_doc =
    "Write the cube, or the cells select keeps, as a PC-Axis file; return the\n"
    "cells written.\n"
    "\n"
    "output is a path (replaced only once the whole output is written) or a\n"
    "binary file object with write(). Every statement of the source is kept\n"
    "(those of dropped values and languages go with them), the data dense,\n"
    "each value as it stood in the file. encoding: an iconv name, declared\n"
    "by CODEPAGE. languages: the languages kept, the first the default; None\n"
    "keeps them all.";

constexpr const char* to_csv_doc =
    "Write the cube as UTF-8 CSV, one row per cell, and return the rows written.\n"
    "\n"
    "output is a path (replaced only once the whole output is written) or a\n"
    "binary file object with write(). A missing value gives an empty value,\n"
    "a nil symbol 0; status=True adds a column with the symbol that stood in\n"
    "the file. select maps dimension names to the codes or labels to keep.\n"
    "delimiter separates the fields (one ASCII character: ';', '\\t', ...);\n"
    "bom=True starts the file with a UTF-8 byte order mark, which spreadsheet\n"
    "programs read as the sign of UTF-8.\n"
    "\n"
    "threads: how many threads read the data (None: the CPUs this process may\n"
    "use; a data section of a megabyte or less reads on one). The bytes written\n"
    "are the same whatever the number. One by default: two threads spend about\n"
    "twice the CPU time of one on CSV.";

}  // namespace

namespace {

void append_html(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
}

// The first cells of a cube, kept with their positions.
class first_cells : public cell_sink {
public:
    explicit first_cells(std::size_t dimensions) : dimensions_(dimensions) {}
    void on_cell(const std::uint64_t* position, std::string_view text, value_kind kind) override {
        rows.push_back({std::vector<std::uint64_t>(position, position + dimensions_),
                        kind == value_kind::number ? std::string(text)
                        : kind == value_kind::nil  ? std::string("0")
                                                   : std::string()});
    }
    struct row {
        std::vector<std::uint64_t> position;
        std::string value;
    };
    std::vector<row> rows;

private:
    std::size_t dimensions_;
};

constexpr std::size_t html_rows = 10;
constexpr std::size_t html_labels = 5;
// Up to this many cells the view reads them all: it counts the missing
// values and says when the data section is cut or holds no number.
constexpr std::uint64_t html_counted_cells = 1'000'000;
constexpr const char* left = " style=\"text-align:left\"";

// The missing values of the whole cube, read through the Arrow stream, which
// refuses a value that is neither a number nor a symbol and a section cut
// short as every numeric output does: its message is thrown.
std::uint64_t count_missing(const cube& source) {
    ArrowArrayStream stream{};
    export_arrow_stream(source.metadata(), [&source] { return source.open_data(); }, export_choices{},
                        default_batch_rows, &stream);
    const std::unique_ptr<ArrowArrayStream, void (*)(ArrowArrayStream*)> owned(
        &stream, [](ArrowArrayStream* s) { s->release(s); });
    std::uint64_t missing = 0;
    for (;;) {
        ArrowArray batch{};
        if (stream.get_next(&stream, &batch) != 0) {
            const char* message = stream.get_last_error(&stream);
            throw content_error(message != nullptr ? message : "the data could not be read", error_kind::data);
        }
        if (batch.release == nullptr) {
            return missing;
        }
        missing += static_cast<std::uint64_t>(batch.children[batch.n_children - 1]->null_count);
        batch.release(&batch);
    }
}

// The decimals of the figures: DECIMALS, or per content with CONTVARIABLE.
std::string decimals_text(const cube_metadata& metadata) {
    if (metadata.content_dimension < 0 || metadata.content_decimals.empty()) {
        return metadata.decimals;
    }
    const dimension& content = metadata.dimensions[static_cast<std::size_t>(metadata.content_dimension)];
    std::string out;
    for (std::size_t p = 0; p < content.size() && p < metadata.content_decimals.size(); ++p) {
        out += p == 0 ? "" : ", ";
        out += std::string((*content.codes)[p]) + " " + metadata.content_decimals[p];
    }
    return out;
}

// A notebook's view: the title, file, source, units, decimals and
// languages, each dimension with its size, role and first codes and labels,
// then the first rows and the count of missing values. What cannot be read
// is said, never raised: a repr must not fail.
std::string cube_html(const cube& source) {
    const cube_metadata& metadata = *source.metadata();
    std::string out = "<div class=\"tabulo-cube\"><p><strong>";
    append_html(out, metadata.title.empty() ? std::string_view("PC-Axis cube") : metadata.title);
    out += "</strong>";
    if (const std::string* path = source.path()) {
        out += "<br>File: ";
        append_html(out, *path);
        if (!source.member().empty()) {
            out += " (";
            append_html(out, source.member());
            out += ")";
        }
    }
    if (const statement* origin = metadata.find("SOURCE"); origin != nullptr && !origin->values.empty()) {
        out += "<br>Source: ";
        append_html(out, origin->values[0]);
    }
    out += "<br>" + std::to_string(metadata.cells()) + " cells";
    if (!metadata.units.empty()) {
        out += ", units: ";
        append_html(out, metadata.units);
    }
    if (const std::string decimals = decimals_text(metadata); !decimals.empty()) {
        out += ", decimals: ";
        append_html(out, decimals);
    }
    if (!metadata.languages.empty()) {
        out += "<br>Languages: ";
        for (std::size_t i = 0; i < metadata.languages.size(); ++i) {
            out += i == 0 ? "" : ", ";
            const bool read = metadata.languages[i] == metadata.language;
            out += read ? "<strong>" : "";
            append_html(out, metadata.languages[i]);
            out += read ? "</strong>" : "";
        }
        if (metadata.languages.size() > 1) {
            out += " (another with tabulo.open(..., language=&quot;";
            append_html(out, metadata.languages[metadata.languages[0] == metadata.language ? 1 : 0]);
            out += "&quot;))";
        }
    }
    out += "</p><table><thead><tr><th";
    out += left;
    out += ">dimension</th><th";
    out += left;
    out += ">role</th><th>values</th><th";
    out += left;
    out += ">first codes</th><th";
    out += left;
    out += ">first labels</th></tr></thead><tbody>";
    const auto first_items = [&out](const string_list& items) {
        for (std::size_t p = 0; p < std::min(items.size(), html_labels); ++p) {
            // Labels hold commas: a middle dot keeps them apart.
            out += p == 0 ? "" : " &middot; ";
            append_html(out, items[p]);
        }
        out += items.size() > html_labels ? " &middot; &hellip;</td>" : "</td>";
    };
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        const dimension& dim = metadata.dimensions[d];
        out += "<tr><td";
        out += left;
        out += ">";
        append_html(out, dim.name);
        out += "</td><td";
        out += left;
        out += dim.in_heading ? ">heading" : ">stub";
        if (!dim.time_scale.empty()) {
            out += ", time ";
            append_html(out, dim.time_scale);
        }
        if (static_cast<std::ptrdiff_t>(d) == metadata.content_dimension) {
            out += ", contents";
        }
        out += "</td><td>" + std::to_string(dim.size()) + "</td><td";
        out += left;
        out += ">";
        if (dim.has_codes) {
            first_items(*dim.codes);
        } else {
            out += "</td>";
        }
        out += "<td";
        out += left;
        out += ">";
        first_items(*dim.labels);
        out += "</tr>";
    }
    out += "</tbody></table>";
    first_cells cells(metadata.dimensions.size());
    const bool counted = metadata.cells() <= html_counted_cells;
    std::uint64_t missing = 0;
    try {
        const py::gil_scoped_release unlocked;
        if (counted) {
            missing = count_missing(source);
        }
        const std::unique_ptr<std::streambuf> input = source.open_data();
        cell_reader reader(metadata, *input, export_choices{});
        reader.next(cells, html_rows);
    } catch (const std::exception& failure) {
        out += "<p>The data could not be read: ";
        const auto* engine_error = dynamic_cast<const conversion_error*>(&failure);
        append_html(out, engine_error != nullptr ? std::string_view(engine_error->message())
                                                 : std::string_view(failure.what()));
        out += "</p></div>";
        return out;
    }
    out += "<p>";
    if (counted) {
        out += std::to_string(missing) + (missing == 1 ? " missing value" : " missing values");
    } else {
        out += "Missing values not counted: more than " + std::to_string(html_counted_cells) + " cells";
    }
    out += "</p><table><thead><tr>";
    for (const dimension& dim : metadata.dimensions) {
        out += "<th";
        out += left;
        out += ">";
        append_html(out, dim.name);
        out += "</th>";
    }
    out += "<th>value</th></tr></thead><tbody>";
    for (std::size_t r = 0; r < std::min(cells.rows.size(), html_rows); ++r) {
        out += "<tr>";
        for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
            out += "<td";
            out += left;
            out += ">";
            append_html(out, (*metadata.dimensions[d].labels)[cells.rows[r].position[d]]);
            out += "</td>";
        }
        out += "<td>";
        append_html(out, cells.rows[r].value);
        out += "</td></tr>";
    }
    out += metadata.cells() > html_rows ? "<tr><td colspan=\"" + std::to_string(metadata.dimensions.size() + 1) + "\">&hellip;</td></tr>" : "";
    out += "</tbody></table></div>";
    return out;
}

}  // namespace

std::uint64_t write_output(const py::object& output, const output_writer& write,
                           const std::string* input_path) {
    if (const std::optional<std::string> output_path = path_argument(output)) {
        return write_to_path(*output_path, write, input_path);
    }
    return write_to_object(output, write);
}

PyObject* content_error_type() noexcept { return px_error; }

select_map cube_selection(const py::object& select) {
    if (!select.is_none() && !PyDict_Check(select.ptr())) {
        throw py::type_error(std::string(module_messages::select_not_dict));
    }
    return make_select_map(select);
}

namespace {

void bind_statement(py::module_& module, const py::metaclass& plain_type) {
    py::class_<statement_view>(module, "Statement", plain_type,
                               "One statement of the metadata: KEYWORD[language](\"subkey\",...)=values.\n"
                               "\n"
                               "Statement(keyword, value, language=None, subkeys=()) makes one for\n"
                               "write_px(metadata=...): value is a text or a list of texts (numbers\n"
                               "are written in decimal).")
        .def(py::init(&make_statement), py::arg("keyword"), py::arg("value"), py::arg("language") = py::none(),
             py::arg("subkeys") = py::tuple())
        .def_property_readonly("keyword", [](const statement_view& s) { return text(s.get().keyword); })
        .def_property_readonly("language",
                               [](const statement_view& s) { return text_or_none(s.get().language); })
        .def_property_readonly("subkeys",
                               [](const statement_view& s) {
                                   return py::tuple(text_list_of(s.get().subkeys));
                               })
        .def_property_readonly("values", [](const statement_view& s) { return text_list(s.get().values); })
        .def("__repr__", [](const statement_view& s) {
            const statement& st = s.get();
            return "Statement(keyword=" + quoted(st.keyword) + ", language=" +
                   py::repr(text_or_none(st.language)).cast<std::string>() +
                   ", subkeys=" + py::repr(py::tuple(text_list_of(st.subkeys))).cast<std::string>() +
                   ", values=" + py::repr(text_list(st.values)).cast<std::string>() + ")";
        });
}

void bind_dimension(py::module_& module, const py::metaclass& plain_type) {
    py::class_<dimension_view>(module, "Dimension", plain_type, "A dimension of a cube, in the language read.")
        .def_property_readonly("name", [](const dimension_view& d) { return text(d.get().name); })
        .def_property_readonly("labels", [](const dimension_view& d) { return text_list(*d.get().labels); })
        .def_property_readonly("codes", [](const dimension_view& d) { return text_list(*d.get().codes); })
        .def_property_readonly("has_codes", [](const dimension_view& d) { return d.get().has_codes; })
        .def_property_readonly("in_heading", [](const dimension_view& d) { return d.get().in_heading; })
        .def_property_readonly("role",
                               [](const dimension_view& d) {
                                   return d.get().in_heading ? "heading" : "stub";
                               })
        .def_property_readonly("time_scale",
                               [](const dimension_view& d) { return text_or_none(d.get().time_scale); })
        .def("__len__", [](const dimension_view& d) { return d.get().size(); })
        .def("__repr__", [](const dimension_view& d) {
            const dimension& dim = d.get();
            return "<tabulo.Dimension " + quoted(dim.name) + " " + std::to_string(dim.size()) +
                   (dim.size() == 1 ? " value, " : " values, ") +
                   (dim.in_heading ? "heading" : "stub") + ">";
        });
}

// The cube: its metadata as properties, its exports as methods.
void bind_cube_class(py::module_& module, const py::metaclass& plain_type) {
    py::class_<cube> cube_class(module, "Cube", plain_type, "A PC-Axis cube opened with tabulo.open().");
    cube_class
        .def_property_readonly("title",
                               [](const cube& c) { return text_or_none(c.metadata()->title); })
        .def_property_readonly("contents",
                               [](const cube& c) { return text_or_none(c.metadata()->contents); })
        .def_property_readonly("language", [](const cube& c) { return text_or_none(c.metadata()->language); })
        .def_property_readonly("languages", [](const cube& c) { return text_list_of(c.metadata()->languages); })
        .def_property_readonly("encoding", [](const cube& c) { return text(c.metadata()->encoding); })
        .def_property_readonly("cells", [](const cube& c) { return c.metadata()->cells(); })
        .def_property_readonly("shape",
                               [](const cube& c) {
                                   const auto& dims = c.metadata()->dimensions;
                                   py::tuple shape(dims.size());
                                   for (std::size_t i = 0; i < dims.size(); ++i) {
                                       shape[i] = py::int_(dims[i].size());
                                   }
                                   return shape;
                               })
        .def_property_readonly("dimensions",
                               [](const cube& c) {
                                   py::list dims;
                                   for (std::size_t i = 0; i < c.metadata()->dimensions.size(); ++i) {
                                       dims.append(py::cast(dimension_view{c.metadata(), i}));
                                   }
                                   return dims;
                               })
        .def_property_readonly("member", [](const cube& c) { return text_or_none(c.member()); })
        .def_property_readonly("units", [](const cube& c) { return units_of(*c.metadata()); })
        .def_property_readonly("decimals", [](const cube& c) { return decimals_of(*c.metadata()); })
        .def_property_readonly("metadata",
                               [](const cube& c) {
                                   py::list statements;
                                   for (std::size_t i = 0; i < c.metadata()->statements.size(); ++i) {
                                       statements.append(py::cast(statement_view{c.metadata(), i}));
                                   }
                                   return statements;
                               })
        .def("to_csv", &to_csv, py::arg("output"), py::kw_only(), py::arg("include_codes") = false,
             py::arg("include_labels") = true, py::arg("skip_empty") = false,
             py::arg("select") = py::none(), py::arg("status") = false,
             py::arg("threads") = 1, py::arg("delimiter") = ",", py::arg("bom") = false, to_csv_doc)
        .def("to_jsonstat", &to_jsonstat, py::arg("output"), py::kw_only(),
             py::arg("select") = py::none(), py::arg("status") = true, to_jsonstat_doc)
        .def("to_px", &to_px, py::arg("output"), py::kw_only(), py::arg("encoding") = "utf-8",
             py::arg("select") = py::none(), py::arg("languages") = py::none(), to_px_doc)
        .def("__repr__", &cube_repr)
        .def("_repr_html_", &cube_html);
    bind_arrow(module, cube_class, px_error);
}

void bind_problem(py::module_& module, const py::metaclass& plain_type) {
    py::class_<problem>(module, "Problem", plain_type,
                        "One problem tabulo.check() found: the id of the rule it breaks ('PX203'),\n"
                        "severity 'error' or 'warning', line and column (None when unknown),\n"
                        "keyword (None when none), message, kind, and languages: those whose cube\n"
                        "shows it when the file has several, else [].")
        .def_property_readonly("severity", [](const problem& p) {
            return p.severity == severity::error ? "error" : "warning";
        })
        .def_property_readonly("rule", [](const problem& p) { return std::string(p.rule); })
        .def_property_readonly("kind", [](const problem& p) { return std::string(traits_of(p.kind).name); })
        .def_property_readonly("line", [](const problem& p) -> py::object {
            return p.place.line == 0 ? py::object(py::none()) : py::object(py::int_(p.place.line));
        })
        .def_property_readonly("column", [](const problem& p) -> py::object {
            return p.place.column == 0 ? py::object(py::none()) : py::object(py::int_(p.place.column));
        })
        .def_property_readonly("keyword", [](const problem& p) -> py::object {
            return p.place.keyword.empty() ? py::object(py::none()) : py::object(text(p.place.keyword));
        })
        .def_property_readonly("message", [](const problem& p) { return text(p.message); })
        .def_property_readonly("languages", [](const problem& p) {
            py::list out;
            for (const std::string& language : p.languages) {
                out.append(text(language));
            }
            return out;
        })
        .def("__repr__", [](const problem& p) {
            return py::str("<tabulo.Problem {} {} line {} {}: {}>")
                .format(p.severity == severity::error ? "error" : "warning", std::string(p.rule),
                        p.place.line, p.place.keyword, text(p.message));
        });
}

}  // namespace

void bind_cube(py::module_& module) {
    // Plain `type` as metaclass: the classes look like any Python class to
    // type checkers. Made only by open() and Cube: no constructor.
    const py::metaclass plain_type(reinterpret_cast<PyObject*>(&PyType_Type));
    px_error = PyErr_NewExceptionWithDoc(
        "tabulo.PxError",
        "A PC-Axis file says something that cannot be read: a malformed statement,\n"
        "an unknown encoding or language, bytes invalid in the encoding, a data\n"
        "section that does not hold one value per cell.",
        PyExc_ValueError, nullptr);
    if (px_error == nullptr) {
        throw py::error_already_set();
    }
    module.add_object("PxError", py::handle(px_error));

    bind_statement(module, plain_type);
    bind_dimension(module, plain_type);
    bind_cube_class(module, plain_type);
    bind_problem(module, plain_type);
    module.def("check", &check_source, py::arg("source"), py::kw_only(),
               py::arg("encoding") = py::none(), py::arg("select") = py::none(),
               py::arg("ignore") = py::none(),
               "Reads the whole PC-Axis file, metadata and data, every language, and returns\n"
               "every problem found, in file order, as a list of Problem. select= and ignore=:\n"
               "rule ids or prefixes ('PX2'), a string (comma-separated) or a list of them.");
    module.def("catalog", &catalog_of, py::arg("path"), py::kw_only(), py::arg("jobs") = py::none(),
               py::arg("encoding") = py::none(),
               "One dict per table of a database: each PX file under a folder (.px, .px.gz,\n"
               "and each PX file of a .zip) or the archive or file named; path may be a list\n"
               "of them. Keys: path, member, matrix, title, languages, dimensions (a list of\n"
               "{name, size}), cells, time_first, time_last, last_updated, units, errors,\n"
               "warnings and rules (those tabulo.check() finds). Each file is read once;\n"
               "jobs files at a time (None: the CPUs). The same rows as\n"
               "`tabulo catalog --to json`; pyarrow.Table.from_pylist() makes them a table.");
    module.def("open", &open_cube, py::arg("source"), py::kw_only(),
               py::arg("encoding") = py::none(), py::arg("language") = py::none(),
               py::arg("member") = py::none(), open_doc);
}

}  // namespace tabulo
