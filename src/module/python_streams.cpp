#include "python_streams.hpp"

namespace py = pybind11;

namespace tabulo {

bytes_input_buf::bytes_input_buf(py::bytes data) : data_(std::move(data)) {
    // The get area never changes the bytes; the cast only satisfies setg.
    char* begin = PyBytes_AS_STRING(data_.ptr());
    setg(begin, begin, begin + PyBytes_GET_SIZE(data_.ptr()));
}

bytes_input_buf::pos_type bytes_input_buf::seekpos(pos_type position, std::ios_base::openmode which) {
    const off_type target = position;
    if ((which & std::ios_base::in) == 0 || target < 0 || target > egptr() - eback()) {
        return pos_type(off_type(-1));
    }
    setg(eback(), eback() + target, egptr());
    return position;
}

bytes_input_buf::pos_type bytes_input_buf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                   std::ios_base::openmode which) {
    const off_type base = direction == std::ios_base::beg   ? 0
                          : direction == std::ios_base::cur ? gptr() - eback()
                                                            : egptr() - eback();
    return seekpos(pos_type(base + offset), which);
}

pyostreambuf::pyostreambuf(py::object write) : write_(std::move(write)) {
    pending_.reserve(flush_threshold * 2);
}

void pyostreambuf::flush_pending() noexcept {
    if (pending_.empty() || failure_) {
        pending_.clear();
        return;
    }
    PyObject* chunk =
        PyBytes_FromStringAndSize(pending_.data(), static_cast<Py_ssize_t>(pending_.size()));
    PyObject* result = chunk == nullptr ? nullptr : PyObject_CallOneArg(write_.ptr(), chunk);
    Py_XDECREF(chunk);
    if (result == nullptr) {
        failure_ = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    }
    Py_XDECREF(result);
    pending_.clear();
}

py::object pyostreambuf::take_failure() noexcept { return std::move(failure_); }

pyostreambuf::int_type pyostreambuf::overflow(int_type c) {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        pending_.push_back(traits_type::to_char_type(c));
        if (pending_.size() >= flush_threshold) {
            flush_pending();
        }
    }
    return traits_type::not_eof(c);
}

std::streamsize pyostreambuf::xsputn(const char* source, std::streamsize count) {
    if (failure_) {
        return count;  // write() failed before: the output is lost anyway
    }
    pending_.append(source, static_cast<std::size_t>(count));
    if (pending_.size() >= flush_threshold) {
        flush_pending();
    }
    return count;
}

int pyostreambuf::sync() {
    flush_pending();
    return failure_ ? -1 : 0;
}

}  // namespace tabulo
