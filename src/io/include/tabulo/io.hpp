// Public interface of the file-stream library: stream buffers over POSIX file
// descriptors for converting between files named by paths. Unlike
// std::filebuf they report read and write errors instead of taking them for
// an end of file, they let large block reads and writes bypass the buffer,
// and they can be interrupted. No Python here: a command-line program uses
// them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "tabulo/engine.hpp"

namespace tabulo {

// A failed system call on a named file. The message is the failure, the
// path and the system's reason: "Failed to open input file 'a.px': No such
// file or directory".
class io_error : public conversion_error {
public:
    io_error(std::string_view failure, const std::string& path, int error_number);
    // "Failed to open output file 'a.csv': why (Permission denied)".
    io_error(std::string_view failure, const std::string& path, int error_number, std::string_view why);
    // "Failed to open input file 'URL': HTTP 404 Not Found": the reason
    // alone, where the system's text for the number would mislead.
    static io_error with_reason(std::string_view failure, const std::string& path, int error_number,
                                std::string_view reason);
    int error_number() const noexcept { return error_number_; }
    const std::string& path() const noexcept { return *path_; }

private:
    io_error(std::string message, const std::string& path, int error_number);

    int error_number_;
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const std::string> path_;
};

// Why an interrupt hook is called.
enum class io_pause {
    signal,  // a signal interrupted a system call, which is made again after the hook
    block,   // a block is about to be read or written
};

// Called at each io_pause. It may throw to abort; the exception passes
// through the buffers unchanged. An empty hook means a plain retry.
using interrupt_hook = std::function<void(io_pause)>;

// A stream over a source's own bytes that counts them, for progress reports.
class counted_input_buf : public std::streambuf {
public:
    // Bytes read from the source so far.
    std::uint64_t bytes_read() const noexcept { return bytes_read_; }

protected:
    std::uint64_t bytes_read_ = 0;
};

// Bytes held in memory by the derived class, served read-only without a
// copy; bytes_read() stays 0: nothing is read from outside. Positions count from the first byte: KEYS rows are read again by
// offset. With a hook, the bytes are served in 64 KiB blocks and the hook
// runs (io_pause::block) before each block after the first: reading held
// bytes is long work that never blocks, and a selective export may read for
// seconds without writing anything.
class memory_input_buf : public counted_input_buf {
public:
    void set_hook(interrupt_hook hook);

protected:
    void set_bytes(const char* data, std::size_t size);
    int_type underflow() override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;

private:
    // The get area, from `at`: the whole rest without a hook, else a block.
    void serve_from(char* at);

    char* begin_ = nullptr;
    char* end_ = nullptr;
    interrupt_hook hook_;
};

class input_file_buf : public counted_input_buf {
public:
    // Throws io_error "Failed to open input file".
    explicit input_file_buf(const std::string& path, interrupt_hook hook = {});
    // Reads a descriptor that is already open (standard input), named `name`
    // in messages, from its current offset; it is left open.
    input_file_buf(int fd, const std::string& name, interrupt_hook hook);
    ~input_file_buf() override;
    input_file_buf(const input_file_buf&) = delete;
    input_file_buf& operator=(const input_file_buf&) = delete;

    void close() noexcept;
    // Whether the file can seek: opened again, it gives the same bytes.
    // False for a pipe, a FIFO or a terminal.
    bool seekable() const noexcept { return seekable_; }

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* destination, std::streamsize count) override;
    // Positions count from where reading started (a descriptor handed over
    // may stand past its file's start), for reading KEYS rows again; -1
    // where the file cannot seek (a pipe).
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;

private:
    // Throws io_error "Failed to read input file".
    std::size_t read_some(char* destination, std::size_t count);

    std::string path_;
    interrupt_hook hook_;
    int fd_ = -1;
    bool owns_fd_ = true;
    std::int64_t start_ = 0;  // the descriptor's offset when reading started
    // A pipe, socket or device with a hook: its reads are waited for in
    // slices, so the hook runs even where a signal handler restarts read().
    bool waits_ = false;
    bool seekable_ = false;
    std::unique_ptr<char[]> buffer_;
};

// Output to a path. A regular file, or a path where nothing exists yet, is
// written to a new file beside it that replaces it only on commit(): until
// then, and forever after a failure, the target keeps what it held. A
// symbolic link is followed and the file it names is replaced. When the
// directory takes no new file, an existing file is refused rather than
// written in place. A path that names an open descriptor (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N, or a link to one) is written through that
// descriptor, at its position; anything else (a device, a FIFO) is opened
// and written directly, without truncating.
//
// Once a regular file has taken a few blocks, full blocks go to a writer
// thread of the buffer's own, so that composing the output and copying it
// into the file overlap; the caller waits only when the thread is several
// blocks behind, running the hook meanwhile. A device, FIFO, socket or
// terminal is always written on the caller's thread, waiting for room in
// slices of 50 ms with the hook run between them, so that a reader that
// stopped cannot hold a signal back. Failures of the thread reach the caller
// as its own would.
class output_file_buf : public composing_buf {
public:
    // Throws io_error "Failed to open output file".
    explicit output_file_buf(const std::string& path, interrupt_hook hook = {});
    // Writes directly to a descriptor that is already open (standard output),
    // named `name` in messages; commit() flushes and leaves it open.
    output_file_buf(int fd, const std::string& name, interrupt_hook hook);
    // Without commit(), discards what was written. Never throws.
    ~output_file_buf() override;
    output_file_buf(const output_file_buf&) = delete;
    output_file_buf& operator=(const output_file_buf&) = delete;

    // Writes out what is buffered, closes the file and puts it in place.
    // Throws io_error "Failed to write output file" when anything failed to
    // reach it, now or earlier; the new file is discarded then.
    void commit();

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* source, std::streamsize count) override;
    int sync() override;
    bool make_room(std::size_t count) override;

private:
    class writer_thread;

    // Creates the temporary beside `target`, or opens a device or FIFO.
    void open_path(std::string target);
    // Throw io_error "Failed to write output file". write_some moves part
    // of the bytes, at least one.
    void write_all(const char* source, std::size_t count);
    std::size_t write_some(const char* source, std::size_t count);
    void flush_buffer();
    // Waits until the writer thread has written every block handed to it.
    void drain_writer();
    [[noreturn]] void fail(int error_number);
    void discard() noexcept;

    std::string path_;          // as given, for messages
    std::string target_;        // the file a temporary replaces; empty when direct
    std::string temporary_;     // empty when written directly
    interrupt_hook hook_;
    int fd_ = -1;
    bool owns_fd_ = true;
    int error_number_ = 0;      // the first write failure
    bool may_thread_ = false;   // a regular file
    bool may_block_ = false;    // a pipe, socket, terminal or other device: waited on in slices
    bool no_wait_ = true;       // writes that never block are to be had
    std::uint64_t written_directly_ = 0;
    std::unique_ptr<char[]> buffer_;
    std::unique_ptr<writer_thread> writer_;  // null until started
};

// Throws conversion_error when both paths name the same existing file, which
// writing the output would destroy before the input is read.
void refuse_same_file(const std::string& input_path, const std::string& output_path);

}  // namespace tabulo
