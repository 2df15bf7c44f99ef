#include "table_binding.hpp"

#include <pybind11/stl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge.hpp"
#include "cube_binding.hpp"
#include "module_messages.hpp"
#include "tabulo/table_px.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

// A str as UTF-8; texts read from a file come back as they went out.
std::string utf8(const py::handle& value, std::string_view what) {
    if (!PyUnicode_Check(value.ptr())) {
        std::string message(module_messages::not_text_head);
        message += what;
        message += module_messages::not_text_tail;
        message += Py_TYPE(value.ptr())->tp_name;
        throw py::type_error(message);
    }
    PyObject* bytes = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    const py::bytes owned = py::reinterpret_steal<py::bytes>(bytes);
    return {PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// A name or a sequence of names.
std::vector<std::string> names(const py::object& value, std::string_view what) {
    std::vector<std::string> out;
    if (value.is_none()) {
        return out;
    }
    if (PyUnicode_Check(value.ptr())) {
        out.push_back(utf8(value, what));
        return out;
    }
    for (const py::handle item : value) {
        out.push_back(utf8(item, what));
    }
    return out;
}

// A text, or an int written in decimal (years as numbers).
std::string item_text(const py::handle& value, std::string_view what) {
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        return py::str(value).cast<std::string>();
    }
    return utf8(value, what);
}

std::unordered_map<std::string, std::string> column_map(const py::object& value, std::string_view what) {
    std::unordered_map<std::string, std::string> out;
    if (value.is_none()) {
        return out;
    }
    if (!PyDict_Check(value.ptr())) {
        throw py::type_error(std::string(what) + std::string(module_messages::not_dict_tail));
    }
    for (const auto [key, column] : py::reinterpret_borrow<py::dict>(value)) {
        out[utf8(key, what)] = utf8(column, what);
    }
    return out;
}

std::optional<std::string> optional_text(const py::object& value, std::string_view what) {
    if (value.is_none()) {
        return std::nullopt;
    }
    return utf8(value, what);
}

// The statements of Cube.metadata, or any objects with their attributes.
std::vector<statement> statements(const py::object& value) {
    std::vector<statement> out;
    if (value.is_none()) {
        return out;
    }
    for (const py::handle item : value) {
        statement& s = out.emplace_back();
        s.keyword = utf8(item.attr("keyword"), "a statement's keyword");
        const py::object language = item.attr("language");
        s.language = language.is_none() ? std::string() : utf8(language, "a statement's language");
        for (const py::handle subkey : item.attr("subkeys")) {
            s.subkeys.push_back(utf8(subkey, "a statement's subkey"));
        }
        for (const py::handle text : item.attr("values")) {
            s.values.push_back(utf8(text, "a statement's value"));
        }
    }
    return out;
}

// Owns a stream taken out of its capsule.
struct owned_stream {
    ArrowArrayStream stream{};
    ~owned_stream() {
        if (stream.release != nullptr) {
            stream.release(&stream);
        }
    }
};

void take_stream(const py::object& data, owned_stream& out) {
    if (!py::hasattr(data, "__arrow_c_stream__")) {
        std::string message(module_messages::no_arrow_stream);
        message += Py_TYPE(data.ptr())->tp_name;
        throw py::type_error(message);
    }
    const py::object capsule = data.attr("__arrow_c_stream__")();
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule.ptr(), "arrow_array_stream"));
    if (stream == nullptr) {
        throw py::error_already_set();
    }
    // Moved out: the capsule's destructor finds it released.
    out.stream = *stream;
    stream->release = nullptr;
}

std::uint64_t write_px(const py::object& data, const py::object& output, const py::object& stub,
                       const py::object& heading, const std::string& value, const py::object& status,
                       const py::object& labels, const py::object& values, const py::object& codes,
                       const py::object& metadata, const py::object& title, const py::object& contents,
                       const py::object& units, const std::optional<int>& decimals,
                       const py::object& source, const py::object& language, const std::string& missing,
                       const std::string& encoding, const py::object& time, const py::object& time_scale,
                       const py::object& creation_date, const py::object& last_updated) {
    PyObject* px_error = content_error_type();
    table_px_options choices;
    choices.stub = names(stub, "stub");
    choices.heading = names(heading, "heading");
    choices.value = value;
    if (!status.is_none()) {
        choices.status = utf8(status, "status");
    }
    choices.labels = column_map(labels, "labels");
    choices.codes = column_map(codes, "codes");
    if (!values.is_none()) {
        if (!PyDict_Check(values.ptr())) {
            throw py::type_error(std::string("values") + std::string(module_messages::not_dict_tail));
        }
        for (const auto [key, order] : py::reinterpret_borrow<py::dict>(values)) {
            std::vector<std::string>& list = choices.values[utf8(key, "values")];
            for (const py::handle item : order) {
                list.push_back(item_text(item, "values"));
            }
        }
    }
    choices.metadata = statements(metadata);
    choices.title = optional_text(title, "title");
    choices.contents = optional_text(contents, "contents");
    choices.units = optional_text(units, "units");
    choices.source = optional_text(source, "source");
    choices.language = optional_text(language, "language");
    choices.decimals = decimals;
    choices.missing = missing;
    choices.encoding = encoding;
    choices.time = optional_text(time, "time").value_or("");
    choices.time_scale = optional_text(time_scale, "time_scale").value_or("");
    choices.creation_date = optional_text(creation_date, "creation_date");
    choices.last_updated = optional_text(last_updated, "last_updated");

    owned_stream stream;
    take_stream(data, stream);
    const interrupt_hook hook = signal_check();
    const std::function<void()> poll = [&hook] {
        if (hook) {
            hook(io_pause::block);
        }
    };
    try {
        return guarded(px_error, [&] {
            return write_output(output, [&](std::streambuf& out) {
                try {
                    return write_table_px(stream.stream, out, choices, poll);
                } catch (const table_error& failure) {
                    if (failure.row() == table_error::no_row) {
                        throw;
                    }
                    // Rows counted from 0, as dataframes count them.
                    throw content_error("row " + std::to_string(failure.row()) + ": " + failure.message(),
                                        failure.kind());
                }
            });
        });
    } catch (const interrupted&) {
        raise_pending_interrupt();
    }
}

constexpr const char* write_px_doc =
    "Write a table in long form as a PX file and return the cells written.\n"
    "\n"
    "data: any object with __arrow_c_stream__ (a pyarrow table or record batch\n"
    "reader, a polars or pandas DataFrame, a duckdb relation, a tabulo Cube or\n"
    "ArrowStream): one column per dimension, a value column, optionally a status\n"
    "column. output: a path (replaced only once the whole file is written) or a\n"
    "binary file object with write().\n"
    "stub, heading: the dimensions' names, in order; without both, a table made\n"
    "from a Cube (or a Parquet file written from one) is written back from the\n"
    "metadata its schema carries: structure, codes, labels, order, statements.\n"
    "A dimension's labels are the\n"
    "column of its name, or the one labels={name: column} names; codes={name:\n"
    "column} names a column of codes, which then tell positions apart (a code\n"
    "given with two labels is an error). Dimension columns hold strings,\n"
    "dictionaries of strings (categoricals) or integers. values={name: [...]}\n"
    "fixes a dimension's order (its codes where it has codes); else a\n"
    "dictionary's order, else the order of first appearance.\n"
    "value: the column of numbers (floats, integers, or text holding numbers);\n"
    "status: a column of symbols written in place of a null value or a zero.\n"
    "Cells absent from data, null or NaN values are written as `missing`; the\n"
    "same cell given twice is an error naming its labels.\n"
    "metadata: statements (as Cube.metadata gives them) written as they are;\n"
    "title, contents, units, decimals, source and language win over the same\n"
    "keywords there. decimals defaults to DECIMALS in metadata, else the\n"
    "largest number of decimals written, at most 15. encoding: an iconv name,\n"
    "declared by CODEPAGE.\n"
    "time: the time dimension, marked by TIMEVAL in time_scale (A1, H1, Q1, M1,\n"
    "W1; by default read from the times' form: 2024 A1, 202401 M1, 2024Q1 Q1).\n"
    "creation_date (default: the metadata's, else now) and last_updated are\n"
    "written \"CCYYMMDD hh:mm\".\n"
    "Raises PxError for the content (with the row counted from 0 where one is\n"
    "to blame), OSError for writing the output.";

}  // namespace

void bind_table(py::module_& module) {
    module.def("write_px", &write_px, py::arg("data"), py::arg("output"), py::kw_only(),
               py::arg("stub") = py::none(), py::arg("heading") = py::none(), py::arg("value") = "value",
               py::arg("status") = py::none(), py::arg("labels") = py::none(),
               py::arg("values") = py::none(), py::arg("codes") = py::none(),
               py::arg("metadata") = py::none(), py::arg("title") = py::none(),
               py::arg("contents") = py::none(), py::arg("units") = py::none(),
               py::arg("decimals") = py::none(), py::arg("source") = py::none(),
               py::arg("language") = py::none(), py::arg("missing") = "..",
               py::arg("encoding") = "utf-8", py::arg("time") = py::none(),
               py::arg("time_scale") = py::none(), py::arg("creation_date") = py::none(),
               py::arg("last_updated") = py::none(), write_px_doc);
}

}  // namespace tabulo
