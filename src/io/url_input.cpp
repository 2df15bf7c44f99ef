// A source named by an http:// or https:// URL, read through libcurl as it
// arrives. The first request asks for the bytes from 0 on as a range: a
// server that answers 206 can serve any offset, so the stream seeks (a new
// request from there) and the source can be opened again; a plain 200 is a
// stream read once, as a pipe is.
#include "url_input.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string_view>

#include "http.hpp"
#include "io_messages.hpp"

namespace tabulo {

namespace {

// How often a wait for the server runs the hook.
constexpr int wait_ms = 50;

}  // namespace

struct url_input_buf::transfer : http_transfer {
    using http_transfer::http_transfer;
};

url_input_buf::url_input_buf(std::string url, interrupt_hook hook)
    : url_(std::move(url)), hook_(std::move(hook)) {
    start(0);
    if (current_->status == 206 && range_start(*current_) == 0 && total_ >= 0) {
        ranges_ = true;
    } else if (current_->status == 416) {
        // Nothing from byte 0 on: an empty file.
        current_.reset();
        ranges_ = true;
        total_ = 0;
    } else if (current_->status != 200 && current_->status != 206) {
        fail_status(io_messages::open_input_failed);
    }
}

url_input_buf::~url_input_buf() = default;

void url_input_buf::call(io_pause why) const {
    if (hook_) {
        hook_(why);
    }
}

void url_input_buf::start(std::uint64_t from) {
    current_.reset();
    http_request request;
    request.url = url_;
    request.headers.push_back("Range: bytes=" + std::to_string(from) + "-");
    auto made = std::make_unique<transfer>(request);
    transfer& t = *made;
    current_ = std::move(made);
    position_ = from;
    buffer_.clear();
    setg(nullptr, nullptr, nullptr);
    while (!t.headers_done && t.running) {
        pump();
    }
    if (!t.headers_done) {
        fail_transfer(io_messages::open_input_failed);
    }
    if (t.refused) {
        fail_status(from == 0 ? io_messages::open_input_failed : io_messages::read_input_failed);
    }
    if (t.status == 206) {
        // "bytes 0-99/1234": the start, and the whole size.
        const std::string_view range_text = t.header("content-range");
        const std::size_t slash = range_text.rfind('/');
        std::uint64_t total = 0;
        if (slash != std::string_view::npos && parse_number(range_text.substr(slash + 1), total)) {
            total_ = static_cast<std::int64_t>(total);
        }
    }
}

std::uint64_t url_input_buf::range_start(const transfer& t) {
    // "bytes START-END/TOTAL"
    std::string_view text = t.header("content-range");
    if (!starts_with_nocase(text, "bytes ")) {
        return UINT64_MAX;
    }
    text.remove_prefix(6);
    std::uint64_t at = 0;
    return parse_number(text.substr(0, text.find('-')), at) ? at : UINT64_MAX;
}

void url_input_buf::pump() {
    transfer& t = *current_;
    t.pump(0);
    if (!t.running || !t.incoming.empty() || (t.headers_done && t.refused)) {
        return;
    }
    call(io_pause::block);
    t.pump(wait_ms);
}

void url_input_buf::fail_transfer(std::string_view failure) const {
    const transfer& t = *current_;
    throw io_error::with_reason(failure, url_, error_number_of(t.result), t.failure_text());
}

void url_input_buf::fail_status(std::string_view failure) const {
    const transfer& t = *current_;
    throw io_error::with_reason(failure, url_, error_number_of_status(t.status), t.status_text());
}

url_input_buf::int_type url_input_buf::underflow() {
    if (gptr() < egptr()) {
        return traits_type::to_int_type(*gptr());
    }
    position_ += static_cast<std::uint64_t>(egptr() - eback());
    buffer_.clear();
    setg(nullptr, nullptr, nullptr);
    if (total_ >= 0 && position_ >= static_cast<std::uint64_t>(total_)) {
        return traits_type::eof();
    }
    if (!current_) {
        start(position_);
        if (current_->status != 206 || range_start(*current_) != position_) {
            throw io_error::with_reason(io_messages::read_input_failed, url_, EIO,
                                        "the server no longer serves parts of the file");
        }
    }
    call(io_pause::block);
    transfer& t = *current_;
    while (t.incoming.empty() && t.running) {
        pump();
    }
    if (t.incoming.empty()) {
        if (t.result != CURLE_OK) {
            fail_transfer(io_messages::read_input_failed);
        }
        return traits_type::eof();
    }
    buffer_.swap(t.incoming);
    t.incoming.clear();
    bytes_read_ += buffer_.size();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(*gptr());
}

url_input_buf::pos_type url_input_buf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                               std::ios_base::openmode which) {
    // Without ranges it answers as a pipe does, which cannot seek.
    if ((which & std::ios_base::in) == 0 || !ranges_) {
        return pos_type(off_type(-1));
    }
    const auto here = static_cast<off_type>(position_) + (gptr() - eback());
    off_type target = offset;
    if (direction == std::ios_base::cur) {
        target += here;
    } else if (direction == std::ios_base::end) {
        target += static_cast<off_type>(total_);
    }
    if (target < 0 || target > static_cast<off_type>(total_)) {
        return pos_type(off_type(-1));
    }
    const auto window = static_cast<off_type>(position_);
    if (target >= window && target <= window + (egptr() - eback())) {
        // Within what has arrived: no new request.
        setg(eback(), eback() + (target - window), egptr());
        return pos_type(target);
    }
    // The next read asks for the bytes from there.
    current_.reset();
    buffer_.clear();
    setg(nullptr, nullptr, nullptr);
    position_ = static_cast<std::uint64_t>(target);
    return pos_type(target);
}

url_input_buf::pos_type url_input_buf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

bool is_url(std::string_view text) { return starts_with_nocase(text, "http://") || starts_with_nocase(text, "https://"); }

}  // namespace tabulo
