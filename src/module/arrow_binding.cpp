#include "arrow_binding.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "bridge.hpp"
#include "cube_binding.hpp"
#include "tabulo/arrow.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

PyObject* content_error_class = nullptr;

// The choices of one export and a copy of the cube: the copy shares the
// metadata and the source, so a stream outlives the Cube it came from.
struct arrow_export {
    cube source;
    export_choices choices;
    std::int64_t batch_rows;
    unsigned threads;
    // Only the cells of this part of the data section.
    std::optional<data_part> part;
};

// Capsule destructors: a consumer that took the structure left it released
// (release == NULL) and owns what it moved out.
void release_stream_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    if (stream->release != nullptr) {
        stream->release(stream);
    }
    delete stream;
}

void release_schema_capsule(PyObject* capsule) {
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
    if (schema == nullptr) {
        PyErr_Clear();
        return;
    }
    if (schema->release != nullptr) {
        schema->release(schema);
    }
    delete schema;
}

arrow_export make_export(const cube& source, export_choices choices, std::int64_t batch_rows,
                         unsigned threads) {
    check_selection(*source.metadata(), choices.select);
    check_arrow_choices(*source.metadata(), choices);
    return arrow_export{source, std::move(choices), batch_rows, threads, std::nullopt};
}

// time="text"|"date" and values="float64"|"decimal".
bool choice_argument(const std::string& value, const char* name, const char* usual, const char* other) {
    if (value == usual || value == other) {
        return value == other;
    }
    throw py::value_error(std::string(name) + " must be '" + usual + "' or '" + other + "', not '" + value + "'");
}

arrow_export to_arrow(const cube& source, bool include_codes, bool include_labels,
                      bool skip_empty, const py::object& select, bool status,
                      std::int64_t batch_rows, const py::object& threads, const std::string& time,
                      const std::string& values) {
    if (batch_rows < 1) {
        throw py::value_error("batch_rows must be at least 1");
    }
    const bool time_as_date = choice_argument(time, "time", "text", "date");
    const bool decimal_values = choice_argument(values, "values", "float64", "decimal");
    const unsigned thread_count = thread_count_argument(threads);
    return guarded(content_error_class, [&] {
        return make_export(source,
                           export_choices{.include_codes = include_codes,
                                          .include_labels = include_labels,
                                          .skip_empty = skip_empty,
                                          .status = status,
                                          .select = cube_selection(select),
                                          .time_as_date = time_as_date,
                                          .decimal_values = decimal_values},
                           batch_rows, thread_count);
    });
}

// Each call opens the data again: a fresh pass over the cells.
py::capsule stream_capsule(const arrow_export& exported) {
    auto stream = std::make_unique<ArrowArrayStream>();
    *stream = ArrowArrayStream{};
    // The callbacks run wherever the consumer calls them, with or without the
    // lock: only the hook touches Python, and only where that is safe. The
    // input is opened now, on this thread.
    const interrupt_hook hook = stream_signal_check();
    guarded(content_error_class, [&] {
        try {
            const py::gil_scoped_release unlocked;
            data_opener open_data = [source = exported.source, hook] { return source.open_data(hook); };
            if (exported.part) {
                export_arrow_part(exported.source.metadata(), std::move(open_data), exported.choices,
                                  *exported.part, exported.batch_rows, stream.get());
            } else {
                export_arrow_stream(exported.source.metadata(), std::move(open_data), exported.choices,
                                    exported.batch_rows, stream.get(), threads_for(exported.threads));
            }
        } catch (const interrupted&) {
            raise_pending_interrupt();
        }
    });
    py::capsule capsule(stream.get(), "arrow_array_stream", release_stream_capsule);
    stream.release();
    return capsule;
}

py::capsule schema_capsule(const arrow_export& exported) {
    auto schema = std::make_unique<ArrowSchema>();
    *schema = ArrowSchema{};
    guarded(content_error_class, [&] { export_arrow_schema(*exported.source.metadata(), exported.choices, schema.get()); });
    py::capsule capsule(schema.get(), "arrow_schema", release_schema_capsule);
    schema.release();
    return capsule;
}

arrow_export default_export(const cube& source) {
    return make_export(source, export_choices{}, default_batch_rows, 0);
}

// Through pyarrow's Parquet writer, a batch at a time: each batch of the
// stream is one row group, so memory holds one row group.
std::int64_t to_parquet(const cube& source, const py::object& path, std::int64_t row_group_size,
                        const py::object& compression, bool include_codes, bool include_labels,
                        bool skip_empty, const py::object& select, bool status, const py::object& threads,
                        const std::string& time, const std::string& values) {
    if (row_group_size < 1) {
        throw py::value_error("row_group_size must be at least 1");
    }
    py::module_ parquet;
    py::module_ pyarrow;
    try {
        pyarrow = py::module_::import("pyarrow");
        parquet = py::module_::import("pyarrow.parquet");
    } catch (py::error_already_set& failure) {
        if (!failure.matches(PyExc_ImportError)) {
            throw;
        }
        py::raise_from(failure, PyExc_ImportError,
                       "Cube.to_parquet() writes through pyarrow, which is not installed: pip install pyarrow");
        throw py::error_already_set();
    }
    const arrow_export exported =
        to_arrow(source, include_codes, include_labels, skip_empty, select, status, row_group_size, threads,
                 time, values);
    const py::object reader = pyarrow.attr("RecordBatchReader").attr("from_stream")(py::cast(exported));
    const py::object writer =
        parquet.attr("ParquetWriter")(path, reader.attr("schema"), py::arg("compression") = compression);
    std::int64_t rows = 0;
    try {
        for (const py::handle batch : reader) {
            writer.attr("write_batch")(batch, py::arg("row_group_size") = row_group_size);
            rows += batch.attr("num_rows").cast<std::int64_t>();
        }
    } catch (...) {
        writer.attr("close")();
        throw;
    }
    writer.attr("close")();
    return rows;
}

// The data section's ranges, for a reader that reads each apart.
py::list data_ranges(const cube& source, std::uint64_t range_bytes) {
    std::vector<data_range> ranges;
    guarded(content_error_class, [&] {
        const py::gil_scoped_release unlocked;
        const std::unique_ptr<std::streambuf> input = source.open_data();
        ranges = cut_data_section(*source.metadata(), *input, range_bytes);
    });
    py::list out;
    for (const data_range& r : ranges) {
        out.append(py::make_tuple(r.begin, r.end));
    }
    return out;
}

py::object count_range(const cube& source, std::uint64_t begin, std::uint64_t end) {
    data_range_count counted;
    guarded(content_error_class, [&] {
        const py::gil_scoped_release unlocked;
        const std::unique_ptr<std::streambuf> input = source.open_data();
        counted = count_data_range(*source.metadata(), *input, data_range{begin, end});
    });
    if (!counted.apart) {
        return py::none();
    }
    return py::make_tuple(counted.values, counted.line_ends);
}

arrow_export range_to_arrow(const cube& source, std::uint64_t begin, std::uint64_t end, std::uint64_t first_cell,
                            std::uint64_t values, std::uint64_t first_line, bool include_codes,
                            std::int64_t batch_rows) {
    if (batch_rows < 1) {
        throw py::value_error("batch_rows must be at least 1");
    }
    arrow_export exported =
        guarded(content_error_class, [&] {
            export_choices choices;
            choices.include_codes = include_codes;
            return make_export(source, std::move(choices), batch_rows, 1);
        });
    exported.part = data_part{data_range{begin, end}, first_cell, values, first_line};
    return exported;
}

constexpr const char* data_ranges_doc =
    "The data section cut at line ends into ranges of about range_bytes, as\n"
    "(begin, end) byte offsets from its first byte, for readers that read each\n"
    "range apart (tabulo.dask). Empty when the section is not cut so: KEYS, or a\n"
    "compressed source.";

constexpr const char* count_range_doc =
    "(values, line_ends) of a range from data_ranges(), counted without reading\n"
    "the values; None when the range cannot be read apart (a quoted value across\n"
    "a cut).";

constexpr const char* range_to_arrow_doc =
    "The cells of one range as an Arrow stream with to_arrow()'s default choices\n"
    "(and include_codes):\n"
    "the cube's rows first_cell to first_cell + values - 1, where first_cell and\n"
    "first_line are the values and line ends of the ranges before. A range that\n"
    "holds another number of values fails the stream as a data section with the\n"
    "wrong count does.";

constexpr const char* to_parquet_doc =
    "Write the cube as a Parquet file through pyarrow (an optional dependency)\n"
    "and return the rows written.\n"
    "\n"
    "The columns are to_arrow()'s, with its choices; the schema's metadata (the\n"
    "table's and each dimension's, under the key \"tabulo\") is kept in the file,\n"
    "so tabulo.write_px(pyarrow.parquet.read_table(path), out) writes the PX file\n"
    "back. The cells are read and written a row group of row_group_size rows at a\n"
    "time; compression is any codec pyarrow.parquet.ParquetWriter takes.\n"
    "time=\"date\" and values=\"decimal\" as for to_arrow().";

constexpr const char* to_arrow_doc =
    "The cube as an Arrow stream, for any library that reads the Arrow PyCapsule\n"
    "interface: pyarrow.table(), polars.DataFrame(), duckdb, ...\n"
    "\n"
    "One column per dimension (its labels, and its codes with include_codes=True),\n"
    "dictionary-encoded, then \"value\" as float64: null for a missing value, 0 for\n"
    "a nil symbol; status=True adds the symbol that stood in the file. select\n"
    "maps dimension names to the codes or labels to keep; an unknown one raises\n"
    "PxError here. Batches hold at most batch_rows rows.\n"
    "\n"
    "time=\"date\": the time dimension's columns (TIMEVAL names it) as date32, the\n"
    "first day of each period, from TIMEVAL's scale (A1, H1, Q1, M1, W1) and its\n"
    "codes as offices write them: 2024, 2024H1, 2024Q3, 2024K3, 2024M03, 2024W07\n"
    "(ISO weeks, from their Monday). A code that is no period raises PxError.\n"
    "values=\"decimal\": \"value\" as decimal128(38, DECIMALS), read exactly from\n"
    "the text (with CONTVARIABLE the largest DECIMALS of the contents); a number\n"
    "with more decimals raises PxError naming its cell when the data is read.\n"
    "\n"
    "threads: how many threads read the data (None: the CPUs this process may\n"
    "use; a data section of a megabyte or less reads on one). The rows and\n"
    "batches are the same whatever the number.\n"
    "\n"
    "The result may be read any number of times: each __arrow_c_stream__() call\n"
    "reads the data again. It does not need the Cube to stay alive.";

constexpr const char* stream_doc =
    "Arrow C stream of the cube with to_arrow()'s choices (labels, no codes, no\n"
    "status for a Cube). Each call reads the data again. requested_schema is\n"
    "ignored: the stream comes in its own schema.";

}  // namespace

void bind_arrow(py::module_& module, py::class_<cube>& cube_class, PyObject* px_error) {
    content_error_class = px_error;
    const py::metaclass plain_type(reinterpret_cast<PyObject*>(&PyType_Type));
    py::class_<arrow_export>(module, "ArrowStream", plain_type,
                             "A cube with the choices of Cube.to_arrow(), for Arrow consumers.")
        .def(
            "__arrow_c_stream__",
            [](const arrow_export& exported, const py::object&) { return stream_capsule(exported); },
            py::arg("requested_schema") = py::none(), stream_doc)
        .def("__arrow_c_schema__", &schema_capsule)
        .def_property_readonly("batch_rows", [](const arrow_export& e) { return e.batch_rows; })
        .def("__repr__", [](const arrow_export& e) {
            std::string repr = "<tabulo.ArrowStream ";
            const auto names = column_names(*e.source.metadata(), e.choices);
            for (std::size_t i = 0; i < names.size(); ++i) {
                repr += i == 0 ? "" : ", ";
                repr += names[i];
            }
            return py::str(repr + ">");
        });

    cube_class
        .def("to_arrow", &to_arrow, py::kw_only(), py::arg("include_codes") = false,
             py::arg("include_labels") = true, py::arg("skip_empty") = false,
             py::arg("select") = py::none(), py::arg("status") = false,
             py::arg("batch_rows") = default_batch_rows, py::arg("threads") = py::none(),
             py::arg("time") = "text", py::arg("values") = "float64", to_arrow_doc)
        .def("data_ranges", &data_ranges, py::arg("range_bytes"), data_ranges_doc)
        .def("count_range", &count_range, py::arg("begin"), py::arg("end"), count_range_doc)
        .def("range_to_arrow", &range_to_arrow, py::arg("begin"), py::arg("end"), py::kw_only(),
             py::arg("first_cell"), py::arg("values"), py::arg("first_line"), py::arg("include_codes") = false,
             py::arg("batch_rows") = default_batch_rows, range_to_arrow_doc)
        .def("to_parquet", &to_parquet, py::arg("path"), py::kw_only(),
             py::arg("row_group_size") = 1 << 20, py::arg("compression") = "zstd",
             py::arg("include_codes") = false, py::arg("include_labels") = true,
             py::arg("skip_empty") = false, py::arg("select") = py::none(), py::arg("status") = false,
             py::arg("threads") = py::none(), py::arg("time") = "text", py::arg("values") = "float64",
             to_parquet_doc)
        .def(
            "__arrow_c_stream__",
            [](const cube& source, const py::object&) { return stream_capsule(default_export(source)); },
            py::arg("requested_schema") = py::none(), stream_doc)
        .def("__arrow_c_schema__",
             [](const cube& source) { return schema_capsule(default_export(source)); });
}

}  // namespace tabulo
