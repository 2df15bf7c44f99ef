#include "signatures.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tabulo {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// Where the bracket opened at `open` closes, quotes and nested brackets
// skipped; npos when it does not. With `comma`, stops at a comma of the
// outer level too.
std::size_t outer_end(std::string_view text, std::size_t from, bool comma) {
    int depth = 0;
    char quote = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth-- == 0) {
                return i;
            }
        } else if (comma && c == ',' && depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// "name(a: T, *, b: U = 1) -> R\n\ndoc" as "name(a, *, b=1)\n--\n\ndoc".
std::optional<std::string> with_text_signature(std::string_view name, std::string_view doc) {
    if (!doc.starts_with(name) || doc.size() <= name.size() || doc[name.size()] != '(') {
        return std::nullopt;  // an overloaded function, or one already rewritten
    }
    const std::size_t close = outer_end(doc, name.size() + 1, false);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string out(name);
    out += '(';
    std::string_view params = doc.substr(name.size() + 1, close - name.size() - 1);
    bool first = true;
    while (!trimmed(params).empty()) {
        const std::size_t end = outer_end(params, 0, true);
        const std::string_view param = trimmed(params.substr(0, end));
        params = end == std::string_view::npos ? std::string_view() : params.substr(end + 1);
        const std::size_t colon = param.find(':');
        const std::size_t equals = param.find(" = ");
        std::string_view param_name = trimmed(param.substr(0, std::min(colon, equals)));
        out += first ? "" : ", ";
        out += param_name;
        if (equals != std::string_view::npos) {
            out += '=';
            out += trimmed(param.substr(equals + 3));
        }
        first = false;
    }
    out += ")\n--\n\n";
    const std::size_t line_end = doc.find('\n', close);
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : doc.substr(line_end + 1);
    while (rest.starts_with('\n')) {
        rest.remove_prefix(1);
    }
    out += rest;
    return out;
}

// Each function is replaced by a builtin of the module itself that calls
// the one pybind11 made: pybind11's own is a method of its function record,
// which help() would name as "method of pybind11_..._function_record
// instance". The replacements live as long as the process.
constexpr std::size_t max_forwarded = 128;

struct forwarded_function {
    PyMethodDef def{};
    std::string name;
    std::string doc;
    PyObject* target = nullptr;
};

forwarded_function forwarded[max_forwarded];
std::size_t forwarded_count = 0;

template <std::size_t N>
PyObject* forward(PyObject*, PyObject* args, PyObject* kwargs) {
    return PyObject_Call(forwarded[N].target, args, kwargs);
}

template <std::size_t... N>
constexpr std::array<PyCFunctionWithKeywords, sizeof...(N)> make_forwarders(std::index_sequence<N...>) {
    return {&forward<N>...};
}

constexpr std::array<PyCFunctionWithKeywords, max_forwarded> forwarders =
    make_forwarders(std::make_index_sequence<max_forwarded>());

// The replacement of `function` (a pybind11 function, or the instancemethod
// of a pybind11 method), or nothing to replace.
py::object replacement(py::handle function, const py::module_& module) {
    PyObject* object = function.ptr();
    const bool method = PyInstanceMethod_Check(object);
    if (method) {
        object = PyInstanceMethod_GET_FUNCTION(object);
    }
    if (!PyCFunction_Check(object) || forwarded_count == max_forwarded) {
        return {};
    }
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(object)->m_ml;
    if (def == nullptr || def->ml_doc == nullptr || def->ml_name == nullptr) {
        return {};
    }
    std::optional<std::string> doc = with_text_signature(def->ml_name, def->ml_doc);
    if (!doc) {
        return {};
    }
    forwarded_function& slot = forwarded[forwarded_count];
    slot.name = def->ml_name;
    slot.doc = std::move(*doc);
    slot.def.ml_name = slot.name.c_str();
    slot.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forwarders[forwarded_count]));
    slot.def.ml_flags = METH_VARARGS | METH_KEYWORDS;
    slot.def.ml_doc = slot.doc.c_str();
    slot.target = py::reinterpret_borrow<py::object>(object).release().ptr();
    ++forwarded_count;
    py::object made = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&slot.def, module.ptr(), module.attr("__name__").ptr()));
    if (!made) {
        throw py::error_already_set();
    }
    if (method) {
        made = py::reinterpret_steal<py::object>(PyInstanceMethod_New(made.ptr()));
        if (!made) {
            throw py::error_already_set();
        }
    }
    return made;
}

}  // namespace

void add_python_signatures(py::module_& module, std::initializer_list<const char*> kept) {
    const py::dict names = module.attr("__dict__");
    std::vector<std::pair<py::object, py::object>> replaced;  // (owner, name): set once the walk is done
    std::vector<py::object> replacements;
    for (const auto& [key, value] : names) {
        const std::string name = py::str(key);
        bool keep = false;
        for (const char* k : kept) {
            keep = keep || name == k;
        }
        if (keep) {
            continue;
        }
        if (PyType_Check(value.ptr())) {
            if (!py::hasattr(value, "__module__") ||
                py::str(value.attr("__module__")).cast<std::string>() != py::str(module.attr("__name__")).cast<std::string>()) {
                continue;
            }
            const py::dict members = value.attr("__dict__");
            for (const auto& [member_name, member] : members) {
                if (py::object made = replacement(member, module)) {
                    replaced.emplace_back(py::reinterpret_borrow<py::object>(value),
                                          py::reinterpret_borrow<py::object>(member_name));
                    replacements.push_back(std::move(made));
                }
            }
        } else if (py::object made = replacement(value, module)) {
            replaced.emplace_back(module, py::reinterpret_borrow<py::object>(key));
            replacements.push_back(std::move(made));
        }
    }
    for (std::size_t i = 0; i < replaced.size(); ++i) {
        py::setattr(replaced[i].first, replaced[i].second, replacements[i]);
    }
}

}  // namespace tabulo
