#include "python_streams.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace py = pybind11;

namespace tabulo {

namespace {

// Sets BlockingIOError as io.BufferedWriter raises it for a raw stream that
// would block, with the bytes taken so far.
void set_blocking_error(std::size_t written) {
    PyObject* error = PyObject_CallFunction(PyExc_BlockingIOError, "isn", EAGAIN,
                                            "write could not complete without blocking",
                                            static_cast<Py_ssize_t>(written));
    if (error != nullptr) {
        PyErr_SetRaisedException(error);
    }
}

}  // namespace

pyostreambuf::pyostreambuf(py::object write, bool raw) : write_(std::move(write)), raw_(raw) {}

pyostreambuf::~pyostreambuf() { drop_pending(); }

void pyostreambuf::drop_pending() noexcept {
    Py_CLEAR(pending_);
    pending_size_ = 0;
    pending_capacity_ = 0;
}

void pyostreambuf::grow(std::size_t needed) {
    // A piece ends just past the threshold: one allocation in the common case.
    const std::size_t capacity = std::max(needed, flush_threshold + flush_threshold / 4);
    if (pending_ == nullptr) {
        pending_ = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    } else if (_PyBytes_Resize(&pending_, static_cast<Py_ssize_t>(capacity)) != 0) {
        pending_ = nullptr;  // freed by the failed resize
    }
    if (pending_ == nullptr) {
        pending_size_ = 0;
        pending_capacity_ = 0;
        throw py::error_already_set();
    }
    pending_capacity_ = capacity;
}

void pyostreambuf::append(const char* source, std::size_t count) {
    const std::size_t needed = pending_size_ + count;
    if (needed > pending_capacity_) {
        const py::gil_scoped_acquire locked;
        grow(needed);
    }
    std::memcpy(PyBytes_AS_STRING(pending_) + pending_size_, source, count);
    pending_size_ = needed;
}

void pyostreambuf::flush_pending() noexcept {
    const py::gil_scoped_acquire locked;
    if (pending_size_ == 0 || failure_) {
        drop_pending();
        return;
    }
    const std::size_t size = pending_size_;
    // Cut to the bytes composed: write() sees exactly the piece.
    if (size != pending_capacity_ && _PyBytes_Resize(&pending_, static_cast<Py_ssize_t>(size)) != 0) {
        pending_ = nullptr;
    }
    pending_capacity_ = size;
    std::size_t offset = 0;
    while (pending_ != nullptr && offset < size) {
        const std::size_t rest = size - offset;
        // The whole piece is passed as it is; what a short write left over
        // is copied into a new object, as the first may be kept by write().
        PyObject* chunk = offset == 0 ? Py_NewRef(pending_)
                                      : PyBytes_FromStringAndSize(PyBytes_AS_STRING(pending_) + offset,
                                                                  static_cast<Py_ssize_t>(rest));
        PyObject* result = chunk == nullptr ? nullptr : PyObject_CallOneArg(write_.ptr(), chunk);
        Py_XDECREF(chunk);
        if (result == nullptr) {
            break;
        }
        std::size_t taken = rest;
        if (result == Py_None && raw_) {
            set_blocking_error(offset);
        } else if (PyLong_Check(result) && !PyBool_Check(result)) {
            const Py_ssize_t count = PyLong_AsSsize_t(result);
            if (count == -1 && PyErr_Occurred() != nullptr) {
                // Too large for any piece: taken as all of it, or out of range.
                PyErr_Clear();
                if (raw_) {
                    PyErr_Format(PyExc_OSError, "raw write() returned invalid length");
                }
            } else if (raw_ && (count < 0 || static_cast<std::size_t>(count) > rest)) {
                PyErr_Format(PyExc_OSError,
                             "raw write() returned invalid length %zd "
                             "(should have been between 0 and %zd)",
                             count, static_cast<Py_ssize_t>(rest));
            } else if (raw_ || (count > 0 && static_cast<std::size_t>(count) < rest)) {
                taken = static_cast<std::size_t>(count);
            }
        }
        Py_DECREF(result);
        if (PyErr_Occurred() != nullptr) {
            break;
        }
        offset += taken;
        // A short write may stand for a signal: its handler runs before the
        // next call, which could block.
        if (offset < size && PyErr_CheckSignals() != 0) {
            break;
        }
    }
    if (PyErr_Occurred() != nullptr) {
        failure_ = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    }
    drop_pending();
}

py::object pyostreambuf::take_failure() noexcept { return std::move(failure_); }

void pyostreambuf::hand_over() {
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) {
        drop_pending();
        throw py::error_already_set();
    }
    flush_pending();
    // KeyboardInterrupt or SystemExit from write() stops the conversion now.
    if (failure_ && !PyObject_IsInstance(failure_.ptr(), PyExc_Exception)) {
        PyErr_SetRaisedException(failure_.release().ptr());
        throw py::error_already_set();
    }
    if (!failure_) {
        grow(0);  // the next piece's object, while the lock is held
    }
}

pyostreambuf::int_type pyostreambuf::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char byte = traits_type::to_char_type(c);
        append(&byte, 1);
        if (pending_size_ >= flush_threshold) {
            hand_over();
        }
    }
    return traits_type::not_eof(c);
}

std::streamsize pyostreambuf::xsputn(const char* source, std::streamsize count) {
    if (failure_) {
        return count;  // write() failed before: the output is lost anyway
    }
    append(source, static_cast<std::size_t>(count));
    if (pending_size_ >= flush_threshold) {
        hand_over();
    }
    return count;
}

int pyostreambuf::sync() {
    flush_pending();
    return failure_ ? -1 : 0;
}

}  // namespace tabulo
