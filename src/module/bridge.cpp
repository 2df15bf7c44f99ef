#include "bridge.hpp"

#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "module_messages.hpp"
#include "tabulo/error_table.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

// Builtin OSError subclass -> the module's class deriving from it and from
// RuntimeError. Made at import, filled as errors occur, guarded by the
// interpreter lock, never freed (like the module's other types).
PyObject* file_error_classes = nullptr;

// Sets where the error stands and its kind on the exception: line and
// column (None when unknown), keyword (None when none), kind by name.
bool set_place(PyObject* error, const conversion_error& failure) {
    const error_place& place = failure.place();
    const auto number_or_none = [](std::uint64_t n) {
        return n == 0 ? Py_NewRef(Py_None) : PyLong_FromUnsignedLongLong(n);
    };
    PyObject* line = number_or_none(place.line);
    PyObject* column = number_or_none(place.column);
    PyObject* keyword = place.keyword.empty()
                            ? Py_NewRef(Py_None)
                            : PyUnicode_DecodeUTF8(place.keyword.data(),
                                                   static_cast<Py_ssize_t>(place.keyword.size()),
                                                   "backslashreplace");
    const std::string_view name = traits_of(failure.kind()).name;
    PyObject* kind = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    const bool done = line != nullptr && column != nullptr && keyword != nullptr && kind != nullptr &&
                      PyObject_SetAttrString(error, "line", line) == 0 &&
                      PyObject_SetAttrString(error, "column", column) == 0 &&
                      PyObject_SetAttrString(error, "keyword", keyword) == 0 &&
                      PyObject_SetAttrString(error, "kind", kind) == 0;
    Py_XDECREF(line);
    Py_XDECREF(column);
    Py_XDECREF(keyword);
    Py_XDECREF(kind);
    return done;
}

void set_message_error(PyObject* error_class, const conversion_error& failure) {
    const std::string& message = failure.message();
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "backslashreplace");
    if (text == nullptr) {
        return;  // the decoder's own error (memory) stands
    }
    PyObject* error = PyObject_CallOneArg(error_class, text);
    Py_DECREF(text);
    if (error != nullptr && set_place(error, failure)) {
        PyErr_SetRaisedException(error);
        return;
    }
    Py_XDECREF(error);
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
    if (args != nullptr && PyObject_SetAttrString(error, "args", args) == 0 &&
        set_place(error, failure)) {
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

}  // namespace

void init_file_errors() {
    file_error_classes = PyDict_New();
    if (file_error_classes == nullptr) {
        throw py::error_already_set();
    }
}

void set_conversion_error(const conversion_error& failure, PyObject* content_class) {
    const auto* file_failure = dynamic_cast<const io_error*>(&failure);
    switch (traits_of(failure.kind()).python) {
    case python_error::file:
        if (file_failure != nullptr) {
            set_io_error(*file_failure);
            return;
        }
        break;  // no errno to pick a class by
    case python_error::value:
        // convert() raises RuntimeError for all but file errors, as it always did.
        if (content_class != PyExc_RuntimeError) {
            set_message_error(PyExc_ValueError, failure);
            return;
        }
        break;
    case python_error::interrupt:
        set_message_error(PyExc_KeyboardInterrupt, failure);
        return;
    case python_error::content:
        break;
    }
    set_message_error(content_class, failure);
}

void set_python_error(const std::exception_ptr& failure, PyObject* content_class) {
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (const conversion_error& e) {
        set_conversion_error(e, content_class);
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

namespace {

// A pending call: raises, where the main thread runs it, the exception a
// signal handler raised in a stream's hook.
int raise_again(void* raised) {
    PyErr_SetRaisedException(static_cast<PyObject*>(raised));
    return -1;
}

}  // namespace

interrupt_hook stream_signal_check() {
    const auto main_thread = py::module_::import("threading")
                                 .attr("main_thread")()
                                 .attr("ident")
                                 .cast<unsigned long>();
    using clock = std::chrono::steady_clock;
    return [main_thread, last = clock::now()](io_pause why) mutable {
        if (PyThread_get_thread_ident() != main_thread) {
            return;
        }
        const clock::time_point now = clock::now();
        if (why == io_pause::block && now - last < std::chrono::milliseconds(50)) {
            return;
        }
        last = now;
        if (Py_IsFinalizing() != 0) {
            return;
        }
        const PyGILState_STATE locked = PyGILState_Ensure();
        PyObject* raised = PyErr_CheckSignals() != 0 ? PyErr_GetRaisedException() : nullptr;
        if (raised != nullptr && Py_AddPendingCall(raise_again, raised) != 0) {
            // No room in the queue: the signal is made to stand again instead.
            Py_DECREF(raised);
            PyErr_SetInterrupt();
        }
        PyGILState_Release(locked);
        if (raised != nullptr) {
            throw interrupted();
        }
    };
}

void raise_pending_interrupt() {
    // The queue was full: the signal stands again, for its handler to raise.
    if (Py_MakePendingCalls() == 0 && PyErr_CheckSignals() == 0) {
        PyErr_SetString(PyExc_InterruptedError, interrupted().what());
    }
    throw py::error_already_set();
}

py::bytes read_input(const py::object& input_object, bool text_hint) {
    const py::object data = input_object.attr("read")();
    if (!PyBytes_Check(data.ptr())) {
        std::string message = std::string("Object of type '") + Py_TYPE(data.ptr())->tp_name +
                              "' is not an instance of 'bytes'";
        if (text_hint && PyUnicode_Check(data.ptr())) {
            message += ": open the file in binary mode ('rb')";
        }
        throw py::type_error(message);
    }
    return py::reinterpret_borrow<py::bytes>(data);
}

bool is_raw_stream(const py::object& output_object) {
    return py::isinstance(output_object, py::module_::import("io").attr("RawIOBase"));
}

namespace {

// The CPUs this process may run on.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

}  // namespace

reading_threads threads_for(unsigned threads) {
    reading_threads chosen{.threads = threads == 0 ? usable_cpus() : threads};
    if (const char* bytes = std::getenv("TABULO_RANGE_BYTES")) {
        chosen.range_bytes = std::strtoull(bytes, nullptr, 10);
    }
    return chosen;
}

unsigned thread_count_argument(const py::object& threads) {
    if (threads.is_none()) {
        return 0;
    }
    // An int, or what stands for one (operator.index): not a float, not a str.
    if (PyBool_Check(threads.ptr()) || PyIndex_Check(threads.ptr()) == 0) {
        throw py::type_error(std::string(module_messages::threads_not_int) +
                             Py_TYPE(threads.ptr())->tp_name);
    }
    const py::int_ whole = py::reinterpret_steal<py::int_>(PyNumber_Index(threads.ptr()));
    if (!whole) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred() != nullptr) {
        throw py::error_already_set();
    }
    if (overflow != 0 || count < 1 || count > 1024) {
        throw py::value_error("threads must be between 1 and 1024, or None");
    }
    return static_cast<unsigned>(count);
}

}  // namespace tabulo
