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

#include <curl/curl.h>

#include "io_messages.hpp"

namespace tabulo {

namespace {

// How often a wait for the server runs the hook.
constexpr int wait_ms = 50;
constexpr long connect_timeout_s = 30;
// A transfer that moves less than a byte a second for this long has stalled.
constexpr long stall_timeout_s = 60;

void global_init() {
    static std::once_flag done;
    std::call_once(done, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::bad_alloc();
        }
    });
}

// What a failed transfer means to the errno-keyed error classes.
int error_number_of(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT: return ECONNREFUSED;
    case CURLE_OPERATION_TIMEDOUT: return ETIMEDOUT;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return EHOSTUNREACH;
    case CURLE_OUT_OF_MEMORY: return ENOMEM;
    default: return EIO;
    }
}

int error_number_of_status(long status) {
    switch (status) {
    case 404:
    case 410: return ENOENT;
    case 401:
    case 403: return EACCES;
    default: return EIO;
    }
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    return text;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    return failed == std::errc() && end == text.data() + text.size();
}

}  // namespace

// One request: the easy handle in its own multi handle, so that waiting for
// it can be cut into slices that run the hook.
struct url_input_buf::transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::string incoming;        // arrived, not yet served
    std::string status_line;     // of the last response, redirects included
    long status = 0;
    std::string content_range;
    bool headers_done = false;   // of the final response
    bool refused = false;        // an error status stopped it
    bool running = true;
    CURLcode result = CURLE_OK;
    char error[CURL_ERROR_SIZE] = {};

    ~transfer() {
        if (multi != nullptr && easy != nullptr) {
            curl_multi_remove_handle(multi, easy);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        curl_slist_free_all(headers);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto& self = *static_cast<transfer*>(self_pointer);
        const std::string_view line(data, size * count);
        if (starts_with_nocase(line, "HTTP/")) {
            self.status_line = std::string(trimmed(line));
            self.content_range.clear();
            // "HTTP/1.1 404 Not Found": the code after the first space.
            const std::size_t space = self.status_line.find(' ');
            std::uint64_t code = 0;
            const std::string_view rest =
                space == std::string::npos ? std::string_view() : std::string_view(self.status_line).substr(space + 1);
            parse_number(rest.substr(0, 3), code);
            self.status = static_cast<long>(code);
        } else if (starts_with_nocase(line, "content-range:")) {
            self.content_range = std::string(trimmed(line.substr(14)));
        } else if (trimmed(line).empty() && !(self.status >= 300 && self.status < 400) && self.status >= 200) {
            self.headers_done = true;
            if (self.status >= 400) {
                // No body wanted: the status is the answer. 416 is no failure
                // at byte 0: the file is empty.
                self.refused = self.status != 416;
                return 0;
            }
        }
        return size * count;
    }

    static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_pointer) {
        auto& self = *static_cast<transfer*>(self_pointer);
        self.incoming.append(data, size * count);
        return size * count;
    }
};

url_input_buf::url_input_buf(std::string url, interrupt_hook hook)
    : url_(std::move(url)), hook_(std::move(hook)) {
    global_init();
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
    auto made = std::make_unique<transfer>();
    transfer& t = *made;
    t.easy = curl_easy_init();
    t.multi = curl_multi_init();
    if (t.easy == nullptr || t.multi == nullptr) {
        throw std::bad_alloc();
    }
    const std::string range = "Range: bytes=" + std::to_string(from) + "-";
    t.headers = curl_slist_append(nullptr, range.c_str());
    curl_easy_setopt(t.easy, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, stall_timeout_s);
    curl_easy_setopt(t.easy, CURLOPT_USERAGENT, "tabulo");
    curl_easy_setopt(t.easy, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(t.easy, CURLOPT_HEADERFUNCTION, &transfer::on_header);
    curl_easy_setopt(t.easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &transfer::on_data);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t);
    if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
        throw std::bad_alloc();
    }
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
        const std::string_view range_text = t.content_range;
        const std::size_t slash = range_text.rfind('/');
        std::uint64_t total = 0;
        if (slash != std::string_view::npos && parse_number(range_text.substr(slash + 1), total)) {
            total_ = static_cast<std::int64_t>(total);
        }
    }
}

std::uint64_t url_input_buf::range_start(const transfer& t) {
    // "bytes START-END/TOTAL"
    std::string_view text = t.content_range;
    if (!starts_with_nocase(text, "bytes ")) {
        return UINT64_MAX;
    }
    text.remove_prefix(6);
    std::uint64_t at = 0;
    return parse_number(text.substr(0, text.find('-')), at) ? at : UINT64_MAX;
}

void url_input_buf::pump() {
    transfer& t = *current_;
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
        throw std::bad_alloc();
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            t.result = message->data.result;
            t.running = false;
        }
    }
    if (!t.running || !t.incoming.empty() || (t.headers_done && t.refused)) {
        return;
    }
    call(io_pause::block);
    curl_multi_poll(t.multi, nullptr, 0, wait_ms, nullptr);
}

void url_input_buf::fail_transfer(std::string_view failure) const {
    const transfer& t = *current_;
    const char* detail = t.error[0] != '\0' ? t.error : curl_easy_strerror(t.result);
    throw io_error::with_reason(failure, url_, error_number_of(t.result), detail);
}

void url_input_buf::fail_status(std::string_view failure) const {
    const transfer& t = *current_;
    // "HTTP/1.1 404 Not Found" reads "HTTP 404 Not Found".
    std::string_view line = t.status_line;
    const std::size_t space = line.find(' ');
    std::string reason = "HTTP ";
    reason += space == std::string_view::npos ? std::to_string(t.status) : std::string(line.substr(space + 1));
    throw io_error::with_reason(failure, url_, error_number_of_status(t.status), reason);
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
