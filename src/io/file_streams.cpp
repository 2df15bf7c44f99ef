#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_messages.hpp"
#include "tabulo/io.hpp"

namespace tabulo {

namespace {

constexpr std::size_t input_buffer_size = std::size_t{64} * 1024;
// Large enough that a write system call moves a good share of a row block.
constexpr std::size_t output_buffer_size = std::size_t{256} * 1024;
// Blocks in all once a writer thread runs: one being filled, the rest queued
// or being written. Enough to ride out the thread's jitter, little memory.
constexpr std::size_t writer_blocks = 4;
// Output up to this size is written on the caller's thread: a small file
// does not pay for starting a thread.
constexpr std::uint64_t thread_after_bytes = 2 * output_buffer_size;
// How often a caller waiting for the writer thread runs the hook.
constexpr auto hook_interval = std::chrono::milliseconds(50);
// Bounds the chain of symbolic links followed, as the kernel does.
constexpr int max_link_hops = 40;
// The name of a temporary must fit in a directory entry: long names are cut.
constexpr std::size_t max_temporary_stem = 200;

void call(const interrupt_hook& hook, io_pause why) {
    if (hook) {
        hook(why);
    }
}

// The path with every symbolic link at its end replaced by what it names,
// which need not exist yet. A link that cannot be read ends the chain.
std::string follow_links(std::string path) {
    for (int hop = 0; hop < max_link_hops; ++hop) {
        struct stat link_stat {};
        if (::lstat(path.c_str(), &link_stat) != 0 || !S_ISLNK(link_stat.st_mode)) {
            break;
        }
        std::string target(PATH_MAX, '\0');
        const ssize_t size = ::readlink(path.c_str(), target.data(), target.size());
        if (size <= 0 || static_cast<std::size_t>(size) >= target.size()) {
            break;
        }
        target.resize(static_cast<std::size_t>(size));
        // A relative link is relative to the directory that holds it.
        if (target.front() != '/') {
            const std::size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
                target.insert(0, path, 0, slash + 1);
            }
        }
        path = std::move(target);
    }
    return path;
}

// Six characters for a temporary's name; O_EXCL makes any clash harmless.
std::string random_suffix() {
    static constexpr std::string_view alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[6] = {};
    if (::getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise)) {
        static std::atomic<unsigned> counter{0};
        const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761U + ++counter;
        for (std::size_t i = 0; i < sizeof noise; ++i) {
            noise[i] = static_cast<unsigned char>(seed >> (i * 5));
        }
    }
    std::string suffix;
    for (const unsigned char c : noise) {
        suffix.push_back(alphabet[c % alphabet.size()]);
    }
    return suffix;
}

bool is_regular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// Opens `path` for writing, running the hook whenever a signal interrupts the
// call. Returns the descriptor, or -1 with errno set.
int open_for_writing(const std::string& path, int flags, const interrupt_hook& hook) {
    for (;;) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
        call(hook, io_pause::signal);
    }
}

// Writes all of a block, retrying interrupted calls. Returns 0 or an errno.
int write_fully(int fd, const char* source, std::size_t count) noexcept {
    while (count > 0) {
        const ssize_t put = ::write(fd, source, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return errno;
        }
        if (put == 0) {
            return EIO;
        }
        source += put;
        count -= static_cast<std::size_t>(put);
    }
    return 0;
}

}  // namespace

// Writes queued blocks in order on a thread of its own. The first failure is
// kept and every later block is dropped; the caller sees the failure when it
// next hands a block over, or at the end.
class output_file_buf::writer_thread {
public:
    explicit writer_thread(int fd) : fd_(fd) {
        for (std::size_t i = 1; i < writer_blocks; ++i) {
            storage_.emplace_back(new char[output_buffer_size]);
            free_.push_back(storage_.back().get());
        }
        // Signals go to the caller's thread, whose hook handles them.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    ~writer_thread() { stop(); }
    writer_thread(const writer_thread&) = delete;
    writer_thread& operator=(const writer_thread&) = delete;

    // Queues `count` bytes at `block` and returns a free buffer to fill
    // next, waiting while all are in use; 0 and the block is taken. On a
    // failure of the thread, returns its errno and nothing is queued.
    int hand_over(char* block, std::size_t count, const interrupt_hook& hook, char*& next) {
        std::unique_lock lock(mutex_);
        while (free_.empty() && error_ == 0) {
            if (!caller_wake_.wait_for(lock, hook_interval,
                                       [this] { return !free_.empty() || error_ != 0; })) {
                lock.unlock();
                call(hook, io_pause::block);
                lock.lock();
            }
        }
        if (error_ != 0) {
            return error_;
        }
        next = free_.back();
        free_.pop_back();
        queue_.push_back({block, count});
        writer_wake_.notify_one();
        return 0;
    }

    // Waits until every queued block is written or dropped; the thread's
    // errno or 0.
    int drain(const interrupt_hook& hook) {
        std::unique_lock lock(mutex_);
        while (!queue_.empty()) {
            if (!caller_wake_.wait_for(lock, hook_interval, [this] { return queue_.empty(); })) {
                lock.unlock();
                call(hook, io_pause::block);
                lock.lock();
            }
        }
        return error_;
    }

    // Drops what is queued, lets the block being written finish, and joins.
    void stop() noexcept {
        {
            const std::lock_guard lock(mutex_);
            if (queue_.size() > 1) {
                queue_.erase(queue_.begin() + 1, queue_.end());
            }
            stopping_ = true;
        }
        writer_wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    struct queued_block {
        char* data;
        std::size_t size;
    };

    void run() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            writer_wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            // The front stays queued while it is written: drain() waits for it.
            const queued_block block = queue_.front();
            const bool failed = error_ != 0 || stopping_;
            lock.unlock();
            const int error = failed ? 0 : write_fully(fd_, block.data, block.size);
            lock.lock();
            if (error != 0) {
                error_ = error;
            }
            queue_.pop_front();
            free_.push_back(block.data);
            caller_wake_.notify_one();
        }
    }

    const int fd_;
    std::vector<std::unique_ptr<char[]>> storage_;
    std::mutex mutex_;
    std::condition_variable writer_wake_;
    std::condition_variable caller_wake_;
    std::deque<queued_block> queue_;
    std::vector<char*> free_;
    int error_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

io_error::io_error(std::string_view failure, const std::string& path, int error_number)
    : conversion_error(std::string(failure) + " '" + path +
                       "': " + std::generic_category().message(error_number)),
      error_number_(error_number),
      path_(std::make_shared<const std::string>(path)) {}

input_file_buf::input_file_buf(const std::string& path, interrupt_hook hook)
    : path_(path), hook_(std::move(hook)) {
    for (;;) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) {
            break;
        }
        if (errno != EINTR) {
            throw io_error(io_messages::open_input_failed, path_, errno);
        }
        call(hook_, io_pause::signal);
    }
    buffer_.reset(new char[input_buffer_size]);
    setg(buffer_.get(), buffer_.get(), buffer_.get());
    waits_ = hook_ && !is_regular(fd_);
}

input_file_buf::input_file_buf(int fd, const std::string& name, interrupt_hook hook)
    : path_(name), hook_(std::move(hook)), fd_(fd), owns_fd_(false),
      buffer_(new char[input_buffer_size]) {
    setg(buffer_.get(), buffer_.get(), buffer_.get());
    waits_ = hook_ && !is_regular(fd_);
}

input_file_buf::~input_file_buf() { close(); }

void input_file_buf::close() noexcept {
    if (fd_ >= 0) {
        if (owns_fd_) {
            ::close(fd_);
        }
        fd_ = -1;
    }
}

std::size_t input_file_buf::read_some(char* destination, std::size_t count) {
    call(hook_, io_pause::block);
    // A handler installed with SA_RESTART (signal.siginterrupt(n, False), some
    // libraries' own) makes a blocked read() wait on through signals.
    while (waits_) {
        pollfd wanted{fd_, POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(hook_interval.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) {
            break;  // readable, at its end, or failed: read() tells which
        }
        call(hook_, ready == 0 ? io_pause::block : io_pause::signal);
    }
    for (;;) {
        const ssize_t got = ::read(fd_, destination, count);
        if (got >= 0) {
            bytes_read_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw io_error(io_messages::read_input_failed, path_, errno);
        }
        call(hook_, io_pause::signal);
    }
}

input_file_buf::int_type input_file_buf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    if (fd_ < 0) {
        return traits_type::eof();
    }
    const std::size_t got = read_some(buffer_.get(), input_buffer_size);
    setg(buffer_.get(), buffer_.get(), buffer_.get() + got);
    return got == 0 ? traits_type::eof() : traits_type::to_int_type(*gptr());
}

std::streamsize input_file_buf::xsgetn(char* destination, std::streamsize count) {
    std::streamsize copied = 0;
    // What the byte-wise reads left buffered comes first.
    if (const std::streamsize buffered = egptr() - gptr(); buffered > 0) {
        copied = std::min(buffered, count);
        std::memcpy(destination, gptr(), static_cast<std::size_t>(copied));
        gbump(static_cast<int>(copied));
    }
    // Then straight into the caller's block, without a second copy.
    while (copied < count && fd_ >= 0) {
        const std::size_t got = read_some(destination + copied, static_cast<std::size_t>(count - copied));
        if (got == 0) {
            break;
        }
        copied += static_cast<std::streamsize>(got);
    }
    return copied;
}

void memory_input_buf::set_bytes(const char* data, std::size_t size) {
    // The get area never changes the bytes; the cast only satisfies setg.
    begin_ = const_cast<char*>(data);
    end_ = begin_ + size;
    serve_from(begin_);
}

void memory_input_buf::set_hook(interrupt_hook hook) {
    hook_ = std::move(hook);
    serve_from(gptr());
}

void memory_input_buf::serve_from(char* at) {
    const auto rest = static_cast<std::size_t>(end_ - at);
    setg(begin_, at, hook_ ? at + std::min(rest, input_buffer_size) : end_);
}

memory_input_buf::int_type memory_input_buf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    if (egptr() == end_) {
        return traits_type::eof();
    }
    call(hook_, io_pause::block);
    serve_from(egptr());
    return traits_type::to_int_type(*gptr());
}

memory_input_buf::pos_type memory_input_buf::seekpos(pos_type position,
                                                     std::ios_base::openmode which) {
    const off_type target = position;
    if ((which & std::ios_base::in) == 0 || target < 0 || target > end_ - begin_) {
        return pos_type(off_type(-1));
    }
    serve_from(begin_ + target);
    return position;
}

memory_input_buf::pos_type memory_input_buf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                     std::ios_base::openmode which) {
    const off_type base = direction == std::ios_base::beg   ? 0
                          : direction == std::ios_base::cur ? gptr() - begin_
                                                            : end_ - begin_;
    return seekpos(pos_type(base + offset), which);
}

input_file_buf::pos_type input_file_buf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                 std::ios_base::openmode which) {
    if ((which & std::ios_base::in) == 0 || fd_ < 0) {
        return pos_type(off_type(-1));
    }
    if (direction == std::ios_base::cur) {
        offset -= egptr() - gptr();  // the file stands past what is buffered
    }
    const int whence = direction == std::ios_base::beg   ? SEEK_SET
                       : direction == std::ios_base::cur ? SEEK_CUR
                                                         : SEEK_END;
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (at < 0) {
        return pos_type(off_type(-1));
    }
    setg(buffer_.get(), buffer_.get(), buffer_.get());
    return pos_type(static_cast<off_type>(at));
}

input_file_buf::pos_type input_file_buf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

output_file_buf::output_file_buf(const std::string& path, interrupt_hook hook)
    : path_(path), hook_(std::move(hook)), buffer_(new char[output_buffer_size]) {
    std::string target = follow_links(path);
    struct stat target_stat {};
    const bool exists = ::stat(target.c_str(), &target_stat) == 0;
    if (!exists || S_ISREG(target_stat.st_mode)) {
        const std::size_t slash = target.rfind('/');
        const std::size_t stem_start = slash == std::string::npos ? 0 : slash + 1;
        const std::string stem =
            target.substr(0, stem_start) + "." +
            target.substr(stem_start, std::min(target.size() - stem_start, max_temporary_stem)) + ".";
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            temporary_ = stem + random_suffix();
            fd_ = open_for_writing(temporary_, O_CREAT | O_EXCL, hook_);
            if (fd_ < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd_ >= 0) {
            target_ = std::move(target);
            if (exists) {
                // The replacement keeps the permissions of the file it replaces.
                (void)::fchmod(fd_, target_stat.st_mode & 0777);
            }
        } else {
            const int error = errno;
            temporary_.clear();
            // A file in a directory that takes no new entries is still writable in place.
            if (!exists || (error != EACCES && error != EPERM)) {
                throw io_error(io_messages::open_output_failed, path_, error);
            }
        }
    }
    if (fd_ < 0) {
        fd_ = open_for_writing(path_, O_CREAT | O_TRUNC, hook_);
        if (fd_ < 0) {
            throw io_error(io_messages::open_output_failed, path_, errno);
        }
    }
    struct stat opened {};
    may_thread_ = ::fstat(fd_, &opened) == 0 && S_ISREG(opened.st_mode);
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
}

output_file_buf::output_file_buf(int fd, const std::string& name, interrupt_hook hook)
    : path_(name), hook_(std::move(hook)), fd_(fd), owns_fd_(false),
      buffer_(new char[output_buffer_size]) {
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
}

output_file_buf::~output_file_buf() { discard(); }

void output_file_buf::discard() noexcept {
    writer_.reset();  // joins before the descriptor closes
    if (fd_ >= 0) {
        if (owns_fd_) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

void output_file_buf::fail(int error_number) {
    if (error_number_ == 0) {
        error_number_ = error_number;
    }
    throw io_error(io_messages::write_output_failed, path_, error_number_);
}

void output_file_buf::write_all(const char* source, std::size_t count) {
    call(hook_, io_pause::block);
    while (count > 0) {
        const ssize_t put = ::write(fd_, source, count);
        if (put < 0 && errno == EINTR) {
            call(hook_, io_pause::signal);
            continue;
        }
        if (put < 0) {
            fail(errno);
        }
        if (put == 0) {
            fail(EIO);
        }
        source += put;
        count -= static_cast<std::size_t>(put);
    }
}

void output_file_buf::flush_buffer() {
    char* const block = pbase();
    const auto count = static_cast<std::size_t>(pptr() - pbase());
    // Reset first: after a failure the buffered bytes are not offered again.
    setp(block, block + output_buffer_size);
    if (error_number_ != 0) {
        fail(error_number_);
    }
    if (fd_ < 0) {
        fail(EBADF);
    }
    if (count == 0) {
        return;
    }
    if (writer_) {
        call(hook_, io_pause::block);
        char* next = nullptr;
        if (const int error = writer_->hand_over(block, count, hook_, next); error != 0) {
            fail(error);
        }
        setp(next, next + output_buffer_size);
        return;
    }
    write_all(block, count);
    written_directly_ += count;
    if (may_thread_ && written_directly_ >= thread_after_bytes) {
        try {
            writer_ = std::make_unique<writer_thread>(fd_);
        } catch (const std::exception&) {
            may_thread_ = false;  // no thread to be had: go on writing here
        }
    }
}

void output_file_buf::drain_writer() {
    if (writer_) {
        if (const int error = writer_->drain(hook_); error != 0) {
            fail(error);
        }
    }
}

output_file_buf::int_type output_file_buf::overflow(int_type c) {
    flush_buffer();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize output_file_buf::xsputn(const char* source, std::streamsize count) {
    auto size = static_cast<std::size_t>(count);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), source, size);
        pbump(static_cast<int>(size));
        return count;
    }
    if (size >= output_buffer_size && !writer_) {
        flush_buffer();
        if (!writer_) {
            write_all(source, size);
            written_directly_ += size;
            return count;
        }
    }
    // Through the blocks, so that the writer thread keeps the bytes in order.
    while (size > 0) {
        if (pptr() == epptr()) {
            flush_buffer();
        }
        const std::size_t part = std::min(size, static_cast<std::size_t>(epptr() - pptr()));
        std::memcpy(pptr(), source, part);
        pbump(static_cast<int>(part));
        source += part;
        size -= part;
    }
    return count;
}

bool output_file_buf::make_room(std::size_t count) {
    if (count > output_buffer_size) {
        return false;
    }
    flush_buffer();
    return true;
}

int output_file_buf::sync() {
    flush_buffer();
    drain_writer();
    return 0;
}

void output_file_buf::commit() {
    flush_buffer();
    drain_writer();
    writer_.reset();
    // The thread's blocks are gone: a later write finds the own buffer and fails.
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
    const int fd = fd_;
    fd_ = -1;
    // Linux closes the descriptor even when close() reports EINTR.
    if (owns_fd_ && ::close(fd) != 0 && errno != EINTR) {
        fail(errno);
    }
    if (!temporary_.empty()) {
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            fail(errno);
        }
        temporary_.clear();
    }
}

void refuse_same_file(const std::string& input_path, const std::string& output_path) {
    struct stat input_stat {};
    struct stat output_stat {};
    if (::stat(input_path.c_str(), &input_stat) == 0 &&
        ::stat(output_path.c_str(), &output_stat) == 0 && input_stat.st_dev == output_stat.st_dev &&
        input_stat.st_ino == output_stat.st_ino) {
        throw conversion_error(std::string(io_messages::same_file));
    }
}

}  // namespace tabulo
