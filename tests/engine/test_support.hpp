// What the C++ test programs share: a failure count, a check that reports
// and goes on, and a stream that serves a few bytes per read, as a pipe
// would, to push tokens across block boundaries without large fixtures.
#pragma once

#include <algorithm>
#include <cstdio>
#include <streambuf>
#include <string>
#include <string_view>

namespace test_support {

inline int failures = 0;

inline void check(bool ok, std::string_view name, const std::string& detail) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAIL %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                     detail.c_str());
    }
}

// Serves at most `chunk` bytes per read, as a pipe would; seeks like a file
// unless told not to, as a pipe cannot.
class trickle_buf : public std::streambuf {
public:
    trickle_buf(std::string bytes, std::size_t chunk, bool seekable = true)
        : bytes_(std::move(bytes)), chunk_(chunk), seekable_(seekable) {}

protected:
    int_type underflow() override {
        if (pos_ >= bytes_.size()) {
            return traits_type::eof();
        }
        char* begin = bytes_.data() + pos_;
        const std::size_t n = std::min(chunk_, bytes_.size() - pos_);
        pos_ += n;
        setg(begin, begin, begin + n);
        return traits_type::to_int_type(*begin);
    }
    std::streamsize xsgetn(char* out, std::streamsize count) override {
        if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) {
            return 0;
        }
        const auto n = std::min(static_cast<std::size_t>(count),
                                static_cast<std::size_t>(egptr() - gptr()));
        std::copy_n(gptr(), n, out);
        gbump(static_cast<int>(n));
        return static_cast<std::streamsize>(n);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode) override {
        if (!seekable_) {
            return pos_type(off_type(-1));
        }
        pos_ = static_cast<std::size_t>(position);
        setg(nullptr, nullptr, nullptr);
        return position;
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override {
        if (!seekable_ || direction != std::ios_base::cur) {
            return pos_type(off_type(-1));
        }
        return seekpos(pos_type(off_type(pos_) - (egptr() - gptr()) + offset), which);
    }

private:
    std::string bytes_;
    std::size_t chunk_;
    bool seekable_;
    std::size_t pos_ = 0;
};

// Output that takes only `limit` bytes, then reports short writes.
class full_buf : public std::streambuf {
public:
    explicit full_buf(std::size_t limit) : limit_(limit) {}

protected:
    std::streamsize xsputn(const char*, std::streamsize count) override {
        const auto n = std::min(static_cast<std::size_t>(count), limit_);
        limit_ -= n;
        return static_cast<std::streamsize>(n);
    }

private:
    std::size_t limit_;
};

// The program's exit status, after a line that says how it went.
inline int finish(const char* program) {
    if (failures != 0) {
        std::fprintf(stderr, "%s: %d failed\n", program, failures);
        return 1;
    }
    std::printf("%s: all passed\n", program);
    return 0;
}

}  // namespace test_support
