// The stream over a URL's bytes, for source.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tabulo/io.hpp"

namespace tabulo {

// Whether `text` names an http:// or https:// URL (any case).
bool is_url(std::string_view text);

// The bytes of an http:// or https:// URL as they arrive. Redirects are
// followed, proxies taken from the environment, certificates checked; the
// hook runs while the server is waited for, every 50 ms. Throws io_error
// "Failed to open input file 'URL': HTTP 404 Not Found" and the like.
class url_input_buf : public counted_input_buf {
public:
    url_input_buf(std::string url, interrupt_hook hook);
    ~url_input_buf() override;
    url_input_buf(const url_input_buf&) = delete;
    url_input_buf& operator=(const url_input_buf&) = delete;

    // The server serves parts of the file: the stream seeks, and the source
    // opened again gives the same bytes.
    bool seekable() const noexcept { return ranges_; }

protected:
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    struct transfer;

    // A request for the bytes from `from` on, waited for up to its headers.
    void start(std::uint64_t from);
    // Moves the transfer on, waiting a slice when nothing came.
    void pump();
    static std::uint64_t range_start(const transfer& t);
    void call(io_pause why) const;
    [[noreturn]] void fail_transfer(std::string_view failure) const;
    [[noreturn]] void fail_status(std::string_view failure) const;

    std::string url_;
    interrupt_hook hook_;
    std::unique_ptr<transfer> current_;  // null after a seek: the next read asks anew
    std::string buffer_;                 // the get area
    std::uint64_t position_ = 0;         // of the get area's first byte
    std::int64_t total_ = -1;            // the file's size, where a range told it
    bool ranges_ = false;
};

}  // namespace tabulo
