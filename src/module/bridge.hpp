// What the module's entry points share: path arguments, Ctrl-C during work
// without the lock, reading a file object, and turning engine failures into
// Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>

#include "tabulo/engine.hpp"
#include "tabulo/io.hpp"

namespace tabulo {

// os.fsencode(value) for a str, bytes or os.PathLike; nothing for any other
// object. Throws ValueError for a NUL byte, which no system call could take.
std::optional<std::string> path_argument(const pybind11::handle& value);

// Lets Python run its signal handlers while a file blocks or long work runs
// without the lock; KeyboardInterrupt aborts the work. Empty off the main
// thread, which runs no handlers. For work that runs on the calling thread.
interrupt_hook signal_check();

// The hook of an Arrow stream's input, which runs wherever the consumer pulls
// the stream: on any thread, with or without the lock. Only the main thread
// runs signal handlers, so elsewhere it does nothing; there it takes the lock
// to run them. When one raises (KeyboardInterrupt), the hook throws
// `interrupted` and leaves that exception pending: the main thread raises it
// as soon as it runs Python again, once the consumer's call has returned, or
// at once through raise_pending_interrupt(). Nothing is done once the
// interpreter is finalizing.
interrupt_hook stream_signal_check();

// A `threads=` argument: None is 0 (the default), else 1 to 1024.
unsigned thread_count_argument(const pybind11::object& threads);
// The reading's threads for a count from thread_count_argument(): 0 is the
// CPUs this process may use. TABULO_RANGE_BYTES sets the length of a range
// (tests cut small inputs with it).
reading_threads threads_for(unsigned threads);

// After `interrupted` from stream_signal_check() on the main thread, on a
// call from Python: raises the exception left pending, as
// pybind11::error_already_set.
[[noreturn]] void raise_pending_interrupt();

// read() of a file object; its bytes, kept by reference. TypeError for
// anything but bytes; `text_hint` adds, for a str, that the file is to be
// opened in binary mode.
pybind11::bytes read_input(const pybind11::object& input_object, bool text_hint = false);

// Makes the table of file error classes; called once at import.
void init_file_errors();

// Sets the Python error for `failure`: an io_error becomes an instance of
// both the OSError subclass Python picks for its errno and RuntimeError,
// with errno, strerror and filename set; any other conversion_error becomes
// `content_class` with the whole message, decoded as UTF-8 with each invalid
// byte shown as \xNN.
void set_conversion_error(const conversion_error& failure, PyObject* content_class);

// Runs `work`; a content problem leaves as `content_class`, a file problem as
// the OSError subclass for its errno. Called with the lock held.
template <class Work>
auto guarded(PyObject* content_class, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const conversion_error& failure) {
        set_conversion_error(failure, content_class);
        throw pybind11::error_already_set();
    }
}

// Sets the Python error that `failure` stands for, as it would leave an
// entry point, so that another exception can be chained to it.
void set_python_error(const std::exception_ptr& failure, PyObject* content_class);

bool is_python_error(const std::exception_ptr& failure);

bool is_raw_stream(const pybind11::object& output_object);

}  // namespace tabulo
