#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <fcntl.h>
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

}  // namespace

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
}

input_file_buf::input_file_buf(int fd, const std::string& name, interrupt_hook hook)
    : path_(name), hook_(std::move(hook)), fd_(fd), owns_fd_(false),
      buffer_(new char[input_buffer_size]) {
    setg(buffer_.get(), buffer_.get(), buffer_.get());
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
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
}

output_file_buf::output_file_buf(int fd, const std::string& name, interrupt_hook hook)
    : path_(name), hook_(std::move(hook)), fd_(fd), owns_fd_(false),
      buffer_(new char[output_buffer_size]) {
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
}

output_file_buf::~output_file_buf() { discard(); }

void output_file_buf::discard() noexcept {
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
    const auto count = static_cast<std::size_t>(pptr() - pbase());
    // Reset first: after a failure the buffered bytes are not offered again.
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
    if (error_number_ != 0) {
        fail(error_number_);
    }
    if (fd_ < 0) {
        fail(EBADF);
    }
    if (count > 0) {
        write_all(buffer_.get(), count);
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
    const auto size = static_cast<std::size_t>(count);
    if (size <= static_cast<std::size_t>(epptr() - pptr())) {
        std::memcpy(pptr(), source, size);
        pbump(static_cast<int>(size));
        return count;
    }
    flush_buffer();
    if (size >= output_buffer_size) {
        write_all(source, size);
    } else {
        std::memcpy(pptr(), source, size);
        pbump(static_cast<int>(size));
    }
    return count;
}

int output_file_buf::sync() {
    flush_buffer();
    return 0;
}

void output_file_buf::commit() {
    flush_buffer();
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
