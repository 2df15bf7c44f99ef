/*
 * Defines the tabulo Python module. It registers exception translation, binds convert with its
 * keyword defaults and docstring, and adds the Cube, table and pxweb bindings. It then sets
 * __version__ and attaches a Python signature to convert.
 */
#include <pybind11/pybind11.h>

#include "convert.hpp"
#include "cube_binding.hpp"
#include "pxweb_binding.hpp"
#include "signatures.hpp"
#include "table_binding.hpp"

namespace py = pybind11;

namespace {

// Docstring for convert, describing select as a dict from dimension name to the codes or labels to
// keep.
constexpr const char* convert_doc =
    "\n"
    "        Convert a PX (PC-Axis) file to CSV.\n"
    "        Args:\n"
    "            input: Input file path (str) or file-like object (must have read()).\n"
    "            output: Output file path (str) or file-like object (must have write()).\n"
    "            include_codes: Include code columns (default: False)\n"
    "            include_labels: Include label columns (default: True)\n"
    "                        skip_empty: Skip rows whose value is missing (.) (default: False)\n"
    "            select: Optional dict mapping a dimension name to the list of value\n"
    "                    codes (or labels) to keep, e.g. {\"Tiedot\": [\"ntp-cp\"]}.\n"
    "                    Only rows matching every selected dimension are emitted, so\n"
    "                    filtering happens in C++ before any CSV is produced. Unknown\n"
    "                    dimensions or values raise an error. (default: None = no filter)\n"
    "            # Input must be UTF-8. Only UTF-8 is supported.\n"
    "        ";

}  // namespace

PYBIND11_MODULE(tabulo, m) {
    tabulo::register_exception_translation();
    // The defaults here must match what convert_doc states: codes off, labels on, empty rows kept,
    // select None.
    m.def("convert", &tabulo::convert, py::arg("input"), py::arg("output"),
          py::arg("include_codes") = false, py::arg("include_labels") = true,
          py::arg("skip_empty") = false, py::arg("select") = py::none(), convert_doc);
    // bind_cube creates tabulo.PxError, so content_error_type() returns it only after this call.
    tabulo::bind_cube(m);
    tabulo::bind_table(m);
    tabulo::bind_pxweb(m);
    // TABULO_VERSION must be defined at build time or this line does not compile.
    m.attr("__version__") = TABULO_VERSION;
    tabulo::add_python_signatures(m, {"convert"});
}
