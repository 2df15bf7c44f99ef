#include "selection_argument.hpp"

#include <string>

#include "module_messages.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

// str(value) as UTF-8; a lone surrogate raises UnicodeEncodeError.
std::string utf8_str(const py::handle& value) {
    const py::str text(value);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    return {bytes, static_cast<std::size_t>(size)};
}

}  // namespace

select_map make_select_map(const py::handle& select) {
    select_map map;
    if (select.is_none()) {
        return map;
    }
    if (!PyDict_Check(select.ptr())) {
        throw conversion_error(std::string(module_messages::select_not_dict), error_kind::usage);
    }
    // A snapshot of the dict's own storage with strong references: a subclass's
    // items() is not consulted, and str() or iteration may change the dict.
    const auto entries = py::reinterpret_steal<py::list>(PyDict_Items(select.ptr()));
    if (!entries) {
        throw py::error_already_set();
    }
    for (const py::handle entry : entries) {
        const auto pair = py::reinterpret_borrow<py::tuple>(entry);
        std::string name = utf8_str(pair[0]);
        std::vector<std::string> requests;
        const py::handle value = pair[1];
        if (PyUnicode_Check(value.ptr())) {
            requests.push_back(utf8_str(value));
        } else if (PyBytes_Check(value.ptr())) {
            // Checked as UTF-8, then matched byte for byte.
            const auto text = py::reinterpret_steal<py::object>(PyUnicode_FromEncodedObject(value.ptr(), "utf-8", "strict"));
            if (!text) {
                throw py::error_already_set();
            }
            requests.push_back(utf8_str(text));
        } else {
            for (const py::handle item : py::iter(value)) {
                requests.push_back(utf8_str(item));
            }
        }
        map.try_emplace(std::move(name), std::move(requests));
    }
    return map;
}

}  // namespace tabulo
