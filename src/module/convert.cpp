#include "convert.hpp"

#include <pybind11/iostream.h>

#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "file_streams.hpp"
#include "module_messages.hpp"
#include "python_streams.hpp"
#include "selection_argument.hpp"
#include "tabulo/engine.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

void set_runtime_error(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    if (text == nullptr) {
        return;  // the decoder's own error (memory) stands
    }
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
}

// Sets the Python error that `failure` stands for, as pybind11 would when it
// leaves convert, so that another exception can be chained to it.
void set_python_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const conversion_error& e) {
        set_runtime_error(e.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown error during conversion");
    }
}

// Runs the conversion and hands back its failure, if any: the streams' owner
// finishes its own work before the failure goes on.
std::exception_ptr run_capturing(std::istream& input, std::ostream& output,
                                 const options& choices) noexcept {
    try {
        run_conversion(input, output, choices);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

void convert_paths(const std::string& input_path, const std::string& output_path,
                   const options& choices) {
    const py::gil_scoped_release unlocked;
    refuse_same_file(input_path, output_path);
    input_file_buf input_buf(input_path);
    output_file_buf output_buf(output_path);
    std::istream input(&input_buf);
    std::ostream output(&output_buf);

    const std::exception_ptr failure = run_capturing(input, output, choices);
    // Output first, then input; a failed write is an error, never a success.
    const bool written = output_buf.close();
    input_buf.close();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!written) {
        throw conversion_error(std::string(module_messages::write_output_failed));
    }
}

// Redirects std::cout to sys.stdout for the object case. Object-case calls
// can overlap on several threads when write() lets the lock go; only the
// outermost swaps cout's buffer, so buffers are always put back in the order
// they were installed and cout never keeps a buffer that was destroyed.
class stdout_redirect {
public:
    stdout_redirect() {
        const py::object stdout_object = py::module_::import("sys").attr("stdout");
        if (depth_ == 0) {
            redirect_.emplace(std::cout, stdout_object);
        } else {
            // Same failure as the outermost call: sys.stdout must be writable.
            (void)stdout_object.attr("write");
            (void)stdout_object.attr("flush");
        }
        ++depth_;
    }
    ~stdout_redirect() { --depth_; }
    stdout_redirect(const stdout_redirect&) = delete;
    stdout_redirect& operator=(const stdout_redirect&) = delete;

private:
    static inline int depth_ = 0;  // guarded by the interpreter lock
    std::optional<py::scoped_ostream_redirect> redirect_;
};

void convert_objects(const py::object& input_object, const py::object& output_object,
                     const options& choices) {
    const stdout_redirect redirect;
    const py::object data = input_object.attr("read")();
    if (!PyBytes_Check(data.ptr())) {
        throw py::type_error(std::string("Object of type '") + Py_TYPE(data.ptr())->tp_name +
                             "' is not an instance of 'bytes'");
    }
    bytes_input_buf input_buf(py::reinterpret_borrow<py::bytes>(data));
    std::istream input(&input_buf);
    pyostreambuf output_buf(output_object.attr("write"));
    std::ostream output(&output_buf);

    const std::exception_ptr failure = run_capturing(input, output, choices);
    // Flushed here rather than in a destructor, so a write() that raises
    // reaches the caller.
    output_buf.flush_pending();
    py::object write_failure = output_buf.take_failure();
    if (!write_failure) {
        if (failure) {
            std::rethrow_exception(failure);
        }
        return;
    }
    if (!failure) {
        PyErr_SetRaisedException(write_failure.release().ptr());
        throw py::error_already_set();
    }
    // Both failed: the engine's error, with the write error as its context.
    set_python_error(failure);
    PyObject* engine_error = PyErr_GetRaisedException();
    PyException_SetContext(engine_error, write_failure.release().ptr());
    PyErr_SetRaisedException(engine_error);
    throw py::error_already_set();
}

}  // namespace

void convert(const py::object& input, const py::object& output, bool include_codes,
             bool include_labels, bool skip_empty, const py::object& select) {
    options choices;
    choices.include_codes = include_codes;
    choices.include_labels = include_labels;
    choices.skip_empty = skip_empty;
    choices.select = make_select_map(select);
    if (py::isinstance<py::str>(input) && py::isinstance<py::str>(output)) {
        convert_paths(input.cast<std::string>(), output.cast<std::string>(), choices);
    } else {
        convert_objects(input, output, choices);
    }
}

void register_exception_translation() {
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const conversion_error& e) {
            set_runtime_error(e.message());
        }
    });
}

}  // namespace tabulo
