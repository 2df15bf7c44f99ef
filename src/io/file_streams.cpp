#include "file_streams.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "module_messages.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

namespace {

constexpr std::size_t input_buffer_size = std::size_t{64} * 1024;
// Large enough that a write system call moves a good share of a row block.
constexpr std::size_t output_buffer_size = std::size_t{256} * 1024;

}  // namespace

input_file_buf::input_file_buf(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        throw conversion_error(std::string(module_messages::open_input_failed));
    }
    buffer_.reset(new char[input_buffer_size]);
    setg(buffer_.get(), buffer_.get(), buffer_.get());
}

input_file_buf::~input_file_buf() { close(); }

void input_file_buf::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t input_file_buf::read_some(char* destination, std::size_t count) {
    for (;;) {
        const ssize_t got = ::read(fd_, destination, count);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw conversion_error(std::string(module_messages::read_input_failed));
        }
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

output_file_buf::output_file_buf(const std::string& path) {
    do {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
        throw conversion_error(std::string(module_messages::open_output_failed));
    }
    buffer_.reset(new char[output_buffer_size]);
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
}

output_file_buf::~output_file_buf() { close(); }

void output_file_buf::write_all(const char* source, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd_, source, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            failed_ = true;
            throw conversion_error(std::string(module_messages::write_output_failed));
        }
        source += put;
        count -= static_cast<std::size_t>(put);
    }
}

void output_file_buf::flush_buffer() {
    const auto count = static_cast<std::size_t>(pptr() - pbase());
    // Reset first: after a failure the buffered bytes are not offered again.
    setp(buffer_.get(), buffer_.get() + output_buffer_size);
    if (failed_) {
        throw conversion_error(std::string(module_messages::write_output_failed));
    }
    write_all(buffer_.get(), count);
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

bool output_file_buf::close() noexcept {
    if (fd_ < 0) {
        return !failed_;
    }
    try {
        flush_buffer();
    } catch (const conversion_error&) {
        // failed_ is set
    }
    if (::close(fd_) != 0 && errno != EINTR) {
        failed_ = true;
    }
    fd_ = -1;
    return !failed_;
}

void refuse_same_file(const std::string& input_path, const std::string& output_path) {
    struct stat input_stat {};
    struct stat output_stat {};
    if (::stat(input_path.c_str(), &input_stat) == 0 &&
        ::stat(output_path.c_str(), &output_stat) == 0 && input_stat.st_dev == output_stat.st_dev &&
        input_stat.st_ino == output_stat.st_ino) {
        throw conversion_error(std::string(module_messages::same_file));
    }
}

}  // namespace tabulo
