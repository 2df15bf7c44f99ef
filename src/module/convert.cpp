#include "convert.hpp"

#include <pybind11/iostream.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "module_messages.hpp"
#include "python_streams.hpp"
#include "selection_argument.hpp"
#include "tabulo/engine.hpp"
#include "tabulo/source.hpp"
#include "tabulo/io.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

// A file object's bytes have no name of their own in messages.
constexpr const char* object_name = "(file object)";

// The bytes read() returned, served without a copy: the source holds the
// bytes object, so it is made and let go with the lock held.
source object_source(const py::object& input_object) {
    auto data = std::make_shared<const py::bytes>(read_input(input_object));
    const std::string_view bytes(PyBytes_AS_STRING(data->ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data->ptr())));
    return source::bytes(bytes, std::move(data), object_name);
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
    const interrupt_hook hook = signal_check();
    const py::gil_scoped_release unlocked;
    refuse_same_file(input_path, output_path);
    opened_input opened = open_source(source::named(input_path), hook);
    output_file_buf output_buf(output_path, hook);
    std::istream input(opened.stream.get());
    std::ostream output(&output_buf);

    const std::exception_ptr failure = run_capturing(input, output, choices);
    opened.stream.reset();
    if (failure) {
        std::rethrow_exception(failure);  // the target keeps what it held
    }
    output_buf.commit();
}

// The bytes read() returned, converted into a file named by a path. The bytes
// are immutable and held, so the conversion runs without the lock.
void convert_object_to_path(const py::object& input_object, const std::string& output_path,
                            const options& choices) {
    const interrupt_hook hook = signal_check();
    // Made and let go with the lock held: it holds the bytes object.
    const opened_input source = open_source(object_source(input_object), hook);
    const py::gil_scoped_release unlocked;
    output_file_buf output_buf(output_path, hook);
    std::istream input(source.stream.get());
    std::ostream output(&output_buf);
    if (const std::exception_ptr failure = run_capturing(input, output, choices)) {
        std::rethrow_exception(failure);
    }
    output_buf.commit();
}

// Redirects std::cout to sys.stdout for the object case, when sys.stdout has
// write() and flush(). Object-case calls can overlap on several threads when
// write() lets the lock go; only the outermost swaps cout's buffer, so
// buffers are always put back in the order they were installed and cout
// never keeps a buffer that was destroyed.
class stdout_redirect {
public:
    stdout_redirect() {
        if (depth_ == 0) {
            const py::object stdout_object = py::module_::import("sys").attr("__dict__").attr("get")("stdout");
            if (py::hasattr(stdout_object, "write") && py::hasattr(stdout_object, "flush")) {
                redirect_.emplace(std::cout, stdout_object);
            }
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

// Input from a file named by a path (nullopt: from input_object.read()),
// output to output_object.write(). The conversion runs without the lock,
// which is taken back only to call write().
void convert_to_object(const std::optional<std::string>& input_path, const py::object& input_object,
                       const py::object& output_object, const options& choices) {
    const stdout_redirect redirect;
    const interrupt_hook hook = signal_check();
    // Made and let go with the lock held: it holds the bytes object.
    std::optional<opened_input> bytes_source;
    if (!input_path) {
        bytes_source = open_source(object_source(input_object), hook);
    }
    pyostreambuf output_buf(output_object.attr("write"), is_raw_stream(output_object));
    std::exception_ptr failure;
    {
        const py::gil_scoped_release unlocked;
        opened_input file_source;
        std::streambuf* input_buf = bytes_source ? bytes_source->stream.get() : nullptr;
        if (input_path) {
            file_source = open_source(source::named(*input_path), hook);
            input_buf = file_source.stream.get();
        }
        std::istream input(input_buf);
        std::ostream output(&output_buf);
        failure = run_capturing(input, output, choices);
    }
    if (failure && is_python_error(failure)) {
        std::rethrow_exception(failure);  // KeyboardInterrupt: nothing more is written
    }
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
    set_python_error(failure, PyExc_RuntimeError);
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
    const std::optional<std::string> input_path = path_argument(input);
    const std::optional<std::string> output_path = path_argument(output);
    if (input_path && output_path) {
        convert_paths(*input_path, *output_path, choices);
    } else if (output_path) {
        convert_object_to_path(input, *output_path, choices);
    } else {
        convert_to_object(input_path, input, output, choices);
    }
}

void register_exception_translation() {
    init_file_errors();
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const conversion_error& e) {
            set_conversion_error(e, PyExc_RuntimeError);
        }
    });
}

}  // namespace tabulo
