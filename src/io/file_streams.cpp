#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
// The longest a write to a pipe, socket or terminal waits before the hook
// runs: a signal that came just before the wait is seen this late at most.
constexpr int output_wait_ms = 50;
// Bounds the chain of symbolic links followed, as the kernel does.
constexpr int max_link_hops = 40;
// The name of a temporary must fit in a directory entry: long names are cut.
constexpr std::size_t max_temporary_stem = 200;

void call(const interrupt_hook& hook, io_pause why) {
    if (hook) {
        hook(why);
    }
}

// Where a chain of symbolic links ends: a path, or an entry of a /proc/PID/fd
// directory, which names an open descriptor rather than a file.
struct link_end {
    std::string path;
    int descriptor = -1;       // >= 0: a descriptor of this process
    bool foreign = false;      // a descriptor of another process, opened by its path
};

// "/proc/PID/fd" or "/proc/PID/task/TID/fd" (as realpath gives them, so
// /dev/fd and /proc/self/fd too): the PID, or empty for any other directory.
std::string descriptor_directory_owner(const std::string& directory) {
    char* canonical = ::realpath(directory.c_str(), nullptr);
    if (canonical == nullptr) {
        return {};
    }
    const std::string resolved = canonical;
    std::free(canonical);
    const auto digits_end = [&](std::size_t at) {
        const std::size_t end = resolved.find_first_not_of("0123456789", at);
        return end == at ? std::string::npos : end;
    };
    if (resolved.compare(0, 6, "/proc/") != 0) {
        return {};
    }
    const std::size_t pid_end = digits_end(6);
    if (pid_end == std::string::npos) {
        return {};
    }
    std::string_view rest = std::string_view(resolved).substr(pid_end);
    if (rest.substr(0, 6) == "/task/") {
        const std::size_t tid_end = digits_end(pid_end + 6);
        if (tid_end == std::string::npos) {
            return {};
        }
        rest = std::string_view(resolved).substr(tid_end);
    }
    return rest == "/fd" ? resolved.substr(6, pid_end - 6) : std::string();
}

// Classifies one path: an entry N of a descriptor directory is descriptor N.
bool names_descriptor(const std::string& path, link_end& end) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::string directory =
        slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string owner = descriptor_directory_owner(directory);
    if (owner.empty()) {
        return false;
    }
    char self[32] = {};
    const ssize_t size = ::readlink("/proc/self", self, sizeof self - 1);
    const std::string own = size > 0 ? std::string(self, static_cast<std::size_t>(size))
                                     : std::to_string(::getpid());
    end.path = path;
    if (owner == own) {
        end.descriptor = std::stoi(name);
    } else {
        end.foreign = true;
    }
    return true;
}

// The path with every symbolic link at its end replaced by what it names,
// which need not exist yet. A link that cannot be read ends the chain, and so
// does an entry of a /proc/PID/fd directory (/dev/stdout, /dev/fd/N): what it
// names is an open file, not a path to replace.
link_end follow_links(std::string path) {
    link_end end;
    for (int hop = 0; hop < max_link_hops; ++hop) {
        if (names_descriptor(path, end)) {
            return end;
        }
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
    end.path = std::move(path);
    return end;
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

io_error::io_error(std::string_view failure, const std::string& path, int error_number,
                   std::string_view why)
    : conversion_error(std::string(failure) + " '" + path + "': " + std::string(why) + " (" +
                       std::generic_category().message(error_number) + ")"),
      error_number_(error_number),
      path_(std::make_shared<const std::string>(path)) {}

io_error::io_error(std::string message, const std::string& path, int error_number)
    : conversion_error(std::move(message)), error_number_(error_number),
      path_(std::make_shared<const std::string>(path)) {}

io_error io_error::with_reason(std::string_view failure, const std::string& path, int error_number,
                               std::string_view reason) {
    return io_error(std::string(failure) + " '" + path + "': " + std::string(reason), path, error_number);
}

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
    seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
}

input_file_buf::input_file_buf(int fd, const std::string& name, interrupt_hook hook)
    : path_(name), hook_(std::move(hook)), fd_(fd), owns_fd_(false),
      buffer_(new char[input_buffer_size]) {
    // Where the caller left it: a shell may have read a line before.
    start_ = std::max<std::int64_t>(::lseek(fd_, 0, SEEK_CUR), 0);
    setg(buffer_.get(), buffer_.get(), buffer_.get());
    waits_ = hook_ && !is_regular(fd_);
    seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0;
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
    if (direction == std::ios_base::beg) {
        if (offset < 0) {
            return pos_type(off_type(-1));
        }
        offset += start_;
    } else if (direction == std::ios_base::cur) {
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
    if (at < start_) {
        return pos_type(off_type(-1));  // before where reading started
    }
    return pos_type(static_cast<off_type>(at - start_));
}

input_file_buf::pos_type input_file_buf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

output_file_buf::output_file_buf(const std::string& path, interrupt_hook hook)
    : path_(path), hook_(std::move(hook)), buffer_(new char[output_buffer_size]) {
    link_end end = follow_links(path);
    if (end.descriptor >= 0) {
        // Written through the descriptor itself: at its position, appending if
        // it appends, and never replaced (the shell made it; others share it).
        const int flags = ::fcntl(end.descriptor, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            throw io_error(io_messages::open_output_failed, path_, flags < 0 ? errno : EBADF);
        }
        fd_ = ::fcntl(end.descriptor, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            throw io_error(io_messages::open_output_failed, path_, errno);
        }
    } else if (end.foreign) {
        // Another process's descriptor. A regular file behind it is named by
        // its path and replaced like any other: written in place from its
        // start, a longer old content would keep its tail. A pipe or socket
        // is written directly.
        std::string behind(PATH_MAX, '\0');
        const ssize_t size = ::readlink(end.path.c_str(), behind.data(), behind.size());
        behind.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        struct stat file_stat {};
        struct stat named_stat {};
        const bool regular = ::stat(end.path.c_str(), &file_stat) == 0 && S_ISREG(file_stat.st_mode);
        if (regular && !behind.empty() && behind.front() == '/' &&
            ::stat(behind.c_str(), &named_stat) == 0 && named_stat.st_dev == file_stat.st_dev &&
            named_stat.st_ino == file_stat.st_ino) {
            open_path(std::move(behind));
        } else {
            // A deleted file has no name to replace it by: it is rewritten whole.
            fd_ = open_for_writing(end.path, regular ? O_TRUNC : 0, hook_);
            if (fd_ < 0) {
                throw io_error(io_messages::open_output_failed, path_, errno);
            }
        }
    } else {
        open_path(end.path);
    }
    struct stat opened {};
    if (::fstat(fd_, &opened) == 0) {
        may_thread_ = S_ISREG(opened.st_mode);
        may_block_ = !S_ISREG(opened.st_mode) && !S_ISBLK(opened.st_mode);
    }
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
}

void output_file_buf::open_path(std::string target) {
    struct stat target_stat {};
    const bool exists = ::stat(target.c_str(), &target_stat) == 0;
    if (exists && !S_ISREG(target_stat.st_mode)) {
        // A device or FIFO: nothing to replace, nothing to truncate.
        fd_ = open_for_writing(path_, 0, hook_);
        if (fd_ < 0) {
            throw io_error(io_messages::open_output_failed, path_, errno);
        }
        return;
    }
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
    if (fd_ < 0) {
        const int error = errno;
        temporary_.clear();
        // Written in place, the file would be lost to any failure before the
        // end: it is refused, untouched.
        if (exists && (error == EACCES || error == EPERM)) {
            throw io_error(io_messages::open_output_failed, path_, error, io_messages::no_temporary);
        }
        throw io_error(io_messages::open_output_failed, path_, error);
    }
    target_ = std::move(target);
    if (exists) {
        // The replacement keeps the permissions of the file it replaces.
        (void)::fchmod(fd_, target_stat.st_mode & 0777);
    }
}

output_file_buf::output_file_buf(int fd, const std::string& name, interrupt_hook hook)
    : path_(name), hook_(std::move(hook)), fd_(fd), owns_fd_(false),
      buffer_(new char[output_buffer_size]) {
    struct stat opened {};
    may_block_ = ::fstat(fd_, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISBLK(opened.st_mode);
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
        const std::size_t put = write_some(source, count);
        source += put;
        count -= put;
    }
}

std::size_t output_file_buf::write_some(const char* source, std::size_t count) {
    for (;;) {
        if (may_block_) {
            // Waits in slices: a reader that stopped reading holds the write
            // back, and a signal must still be seen.
            pollfd ready{fd_, POLLOUT, 0};
            const int got = ::poll(&ready, 1, output_wait_ms);
            if (got == 0 || (got < 0 && errno == EINTR)) {
                call(hook_, got == 0 ? io_pause::block : io_pause::signal);
                continue;
            }
        }
        ssize_t put = 0;
        if (may_block_ && no_wait_) {
            // Moves what fits now: a blocking write that a signal reaches
            // before it starts would wait for the reader for good.
            iovec piece{const_cast<char*>(source), count};
            put = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
            if (put < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
                no_wait_ = false;  // a terminal, or an older system
                continue;
            }
        } else {
            put = ::write(fd_, source, count);
        }
        if (put < 0 && errno == EINTR) {
            call(hook_, io_pause::signal);
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && may_block_) {
            continue;  // full again, or a descriptor set non-blocking: wait
        }
        if (put < 0) {
            fail(errno);
        }
        if (put == 0) {
            fail(EIO);
        }
        if (static_cast<std::size_t>(put) < count && !(may_block_ && no_wait_)) {
            // A blocking write that a signal cut short returns its count, not EINTR.
            call(hook_, io_pause::signal);
        }
        return static_cast<std::size_t>(put);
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
        throw conversion_error(std::string(io_messages::same_file), error_kind::usage);
    }
}

}  // namespace tabulo
