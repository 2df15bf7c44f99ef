// A stream buffer over a Python object's write() for the object case, made
// and destroyed with the interpreter lock held and used without it.
#pragma once

#include <pybind11/pybind11.h>

#include <streambuf>
#include <string>

#include "tabulo/io.hpp"

namespace tabulo {

// Collects the engine's output and hands it to a Python write() callable in
// pieces of at least 65,536 bytes, each ending where an engine write ended.
// The lock is taken only to call write() and to make the piece's object.
// A count below the piece's size returned by write() means the rest is
// offered again, as io.BufferedWriter does. For a raw stream (`raw`: an
// io.RawIOBase) None means it would block, which fails with BlockingIOError,
// and a count out of range fails with OSError; other objects may return
// anything else for "all taken".
//
// A write() that raises an Exception is remembered, not thrown into the
// engine: the conversion runs on, later output is dropped and write() is not
// called again. flush_pending() makes the last call and take_failure()
// reports the first failure. A signal that Python reports before a piece is
// handed over (KeyboardInterrupt), or a write() that raises anything that is
// not an Exception, is thrown into the engine at once as
// pybind11::error_already_set.
class pyostreambuf : public std::streambuf {
public:
    static constexpr std::size_t flush_threshold = 65536;

    pyostreambuf(pybind11::object write, bool raw);
    ~pyostreambuf() override;
    pyostreambuf(const pyostreambuf&) = delete;
    pyostreambuf& operator=(const pyostreambuf&) = delete;

    // Passes what is pending to write(). Never throws.
    void flush_pending() noexcept;
    // The exception write() raised, or a null object. Clears it.
    pybind11::object take_failure() noexcept;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* source, std::streamsize count) override;
    int sync() override;

private:
    // Checks for signals, flushes, and throws what must stop the engine.
    void hand_over();
    // Appends to the pending piece; throws pybind11::error_already_set when
    // Python has no memory for it.
    void append(const char* source, std::size_t count);
    // Makes the piece's object hold at least `needed` bytes; the lock is held.
    void grow(std::size_t needed);
    void drop_pending() noexcept;

    pybind11::object write_;
    bool raw_;
    // The piece is composed in the bytes object that write() receives, so
    // that the bytes are copied once on their way from the engine.
    PyObject* pending_ = nullptr;
    std::size_t pending_size_ = 0;
    std::size_t pending_capacity_ = 0;
    pybind11::object failure_;
};

}  // namespace tabulo
