#include "pxweb_binding.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "bridge.hpp"
#include "cube.hpp"
#include "cube_binding.hpp"
#include "signatures.hpp"
#include "tabulo/pxweb.hpp"
#include "tabulo/source.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

cube pxweb_table_of(const std::string& url, const py::object& select, const std::optional<std::string>& language) {
    pxweb_query query;
    query.language = language.value_or("");
    const select_map chosen = cube_selection(select);
    for (const auto& [name, codes] : chosen) {
        query.select.emplace_back(name, codes);
    }
    const interrupt_hook hook = signal_check();
    return guarded(content_error_type(), [&] {
        const py::gil_scoped_release unlocked;
        const pxweb_table fetched = fetch_pxweb(url, query, hook);
        return cube::open(source::bytes(fetched.px, url),
                          read_choices{.reading = reading::decoded, .encoding = {}, .language = {}}, hook);
    });
}

}  // namespace

void bind_pxweb(py::module_& module) {
    py::module_ pxweb = module.def_submodule(
        "pxweb", "Tables of a statistics office's PxWeb API (version 2 or 1), fetched whole within its limits.");
    pxweb.def("table", &pxweb_table_of, py::arg("url"), py::kw_only(), py::arg("select") = py::none(),
              py::arg("language") = py::none(),
              "Fetches the table at `url` (.../api/v2/tables/ID or .../api/v1/LANG/DB/.../TABLE.px) in\n"
              "as few calls as the server's limits allow, paced within its calls per time window, and\n"
              "returns it as tabulo.open() returns a file: a Cube. select= maps a dimension's code or\n"
              "name to the value codes kept ('*' matches any run of characters); language= asks\n"
              "the table in that language.");
    add_python_signatures(pxweb, {});
    py::module_::import("sys").attr("modules")["tabulo.pxweb"] = pxweb;
}

}  // namespace tabulo
