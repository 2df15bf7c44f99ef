#include "convert.hpp"

#include <pybind11/iostream.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "module_messages.hpp"
#include "python_streams.hpp"
#include "selection_argument.hpp"
#include "tabulo/engine.hpp"
#include "tabulo/io.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

// Builtin OSError subclass -> the module's class deriving from it and from
// RuntimeError. Made at import, filled as errors occur, guarded by the
// interpreter lock, never freed (like the module's other types).
PyObject* file_error_classes = nullptr;

void set_runtime_error(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    if (text == nullptr) {
        return;  // the decoder's own error (memory) stands
    }
    PyErr_SetObject(PyExc_RuntimeError, text);
    Py_DECREF(text);
}

// The class a file error is raised as: for the OSError subclass Python picks
// for this errno, one deriving from it and RuntimeError, whose str() is the
// whole message. New reference, or null with an error set.
PyObject* file_error_class(int error_number) {
    PyObject* probe = PyObject_CallFunction(PyExc_OSError, "is", error_number, "");
    if (probe == nullptr) {
        return nullptr;
    }
    auto* builtin = reinterpret_cast<PyObject*>(Py_TYPE(probe));
    Py_INCREF(builtin);
    Py_DECREF(probe);
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(file_error_classes, builtin, &found) != 0) {
        Py_DECREF(builtin);
        return found;  // or null on error
    }
    PyObject* name = PyObject_GetAttrString(builtin, "__name__");
    PyObject* str_of = PyObject_GetAttrString(PyExc_BaseException, "__str__");
    PyObject* made = nullptr;
    if (name != nullptr && str_of != nullptr) {
        made = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "O(OO){sssOsO}",
                                     name, builtin, PyExc_RuntimeError, "__module__", "tabulo",
                                     "__qualname__", name, "__str__", str_of);
    }
    if (made != nullptr && PyDict_SetItem(file_error_classes, builtin, made) != 0) {
        Py_CLEAR(made);
    }
    Py_XDECREF(name);
    Py_XDECREF(str_of);
    Py_DECREF(builtin);
    return made;
}

// Sets the file error: an OSError subclass and a RuntimeError, with errno,
// strerror and filename set and the whole message as its str().
void set_io_error(const io_error& failure) {
    PyObject* type = file_error_class(failure.error_number());
    if (type == nullptr) {
        return;
    }
    const std::string reason = std::generic_category().message(failure.error_number());
    const std::string& path = failure.path();
    const std::string& message = failure.message();
    PyObject* strerror = PyUnicode_DecodeLocale(reason.c_str(), "surrogateescape");
    PyObject* filename = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    PyObject* error = strerror == nullptr || filename == nullptr || text == nullptr
                          ? nullptr
                          : PyObject_CallFunction(type, "iOO", failure.error_number(), strerror, filename);
    PyObject* args = error == nullptr ? nullptr : PyTuple_Pack(1, text);
    if (args != nullptr && PyObject_SetAttrString(error, "args", args) == 0) {
        PyErr_SetRaisedException(error);
        error = nullptr;
    }
    Py_XDECREF(args);
    Py_XDECREF(error);
    Py_XDECREF(text);
    Py_XDECREF(filename);
    Py_XDECREF(strerror);
    Py_DECREF(type);
}

void set_conversion_error(const conversion_error& failure) {
    if (const auto* file_failure = dynamic_cast<const io_error*>(&failure)) {
        set_io_error(*file_failure);
    } else {
        set_runtime_error(failure.message());
    }
}

// Sets the Python error that `failure` stands for, as pybind11 would when it
// leaves convert, so that another exception can be chained to it.
void set_python_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const conversion_error& e) {
        set_conversion_error(e);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown error during conversion");
    }
}

bool is_python_error(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const py::error_already_set&) {
        return true;
    } catch (...) {
        return false;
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

// os.fsencode(value) for a str, bytes or os.PathLike; nothing for any other
// object. Throws ValueError for a NUL byte, which no system call could take.
std::optional<std::string> path_argument(const py::handle& value) {
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
        !py::hasattr(py::type::handle_of(value), "__fspath__")) {
        return std::nullopt;
    }
    auto name = py::reinterpret_steal<py::object>(PyOS_FSPath(value.ptr()));
    if (!name) {
        throw py::error_already_set();
    }
    if (PyUnicode_Check(name.ptr())) {
        name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
        if (!name) {
            throw py::error_already_set();
        }
    }
    std::string path(PyBytes_AS_STRING(name.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr())));
    if (path.find('\0') != std::string::npos) {
        throw py::value_error("embedded null byte");
    }
    return path;
}

// Lets Python run its signal handlers while a file blocks or a long
// conversion runs without the lock; KeyboardInterrupt aborts the conversion.
// Only the main thread runs handlers, so other threads need no check.
// Between blocks the lock is taken at most every 50 ms, so that busy Python
// threads cannot slow the conversion down by much; after an interrupted
// system call always, or the call would block again.
interrupt_hook signal_check() {
    const py::module_ threading = py::module_::import("threading");
    if (!threading.attr("main_thread")().is(threading.attr("current_thread")())) {
        return {};
    }
    using clock = std::chrono::steady_clock;
    return [last = clock::now()](io_pause why) mutable {
        const clock::time_point now = clock::now();
        if (why == io_pause::block && now - last < std::chrono::milliseconds(50)) {
            return;
        }
        last = now;
        const py::gil_scoped_acquire locked;
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    };
}

void convert_paths(const std::string& input_path, const std::string& output_path,
                   const options& choices) {
    const interrupt_hook hook = signal_check();
    const py::gil_scoped_release unlocked;
    refuse_same_file(input_path, output_path);
    input_file_buf input_buf(input_path, hook);
    output_file_buf output_buf(output_path, hook);
    std::istream input(&input_buf);
    std::ostream output(&output_buf);

    const std::exception_ptr failure = run_capturing(input, output, choices);
    input_buf.close();
    if (failure) {
        std::rethrow_exception(failure);  // the target keeps what it held
    }
    output_buf.commit();
}

// read() of the input object; its bytes, kept by reference.
py::bytes read_input(const py::object& input_object) {
    const py::object data = input_object.attr("read")();
    if (!PyBytes_Check(data.ptr())) {
        throw py::type_error(std::string("Object of type '") + Py_TYPE(data.ptr())->tp_name +
                             "' is not an instance of 'bytes'");
    }
    return py::reinterpret_borrow<py::bytes>(data);
}

// The bytes read() returned, converted into a file named by a path. The bytes
// are immutable and held, so the conversion runs without the lock.
void convert_object_to_path(const py::object& input_object, const std::string& output_path,
                            const options& choices) {
    bytes_input_buf input_buf(read_input(input_object));
    const interrupt_hook hook = signal_check();
    const py::gil_scoped_release unlocked;
    output_file_buf output_buf(output_path, hook);
    std::istream input(&input_buf);
    std::ostream output(&output_buf);
    if (const std::exception_ptr failure = run_capturing(input, output, choices)) {
        std::rethrow_exception(failure);
    }
    output_buf.commit();
}

// A file read with the lock let go for each system call: the object on the
// other side needs the lock between the reads.
class unlocked_input_buf : public input_file_buf {
public:
    using input_file_buf::input_file_buf;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const py::gil_scoped_release unlocked;
        return input_file_buf::underflow();
    }
    std::streamsize xsgetn(char* destination, std::streamsize count) override {
        const py::gil_scoped_release unlocked;
        return input_file_buf::xsgetn(destination, count);
    }
};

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

bool is_raw_stream(const py::object& output_object) {
    return py::isinstance(output_object, py::module_::import("io").attr("RawIOBase"));
}

// Input from a file named by a path (nullopt: from input_object.read()),
// output to output_object.write(), with the lock held.
void convert_to_object(const std::optional<std::string>& input_path, const py::object& input_object,
                       const py::object& output_object, const options& choices) {
    const stdout_redirect redirect;
    std::optional<bytes_input_buf> bytes_buf;
    std::optional<unlocked_input_buf> file_buf;
    std::streambuf* input_buf = nullptr;
    py::object write;
    if (input_path) {
        write = output_object.attr("write");  // before any file is opened
        const interrupt_hook hook = signal_check();
        const py::gil_scoped_release unlocked;
        input_buf = &file_buf.emplace(*input_path, hook);
    } else {
        input_buf = &bytes_buf.emplace(read_input(input_object));
        write = output_object.attr("write");
    }
    std::istream input(input_buf);
    pyostreambuf output_buf(std::move(write), is_raw_stream(output_object));
    std::ostream output(&output_buf);

    const std::exception_ptr failure = run_capturing(input, output, choices);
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
    file_error_classes = PyDict_New();
    if (file_error_classes == nullptr) {
        throw py::error_already_set();
    }
    py::register_local_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) {
                std::rethrow_exception(failure);
            }
        } catch (const conversion_error& e) {
            set_conversion_error(e);
        }
    });
}

}  // namespace tabulo
