#include "http.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <new>

namespace tabulo {

namespace {

constexpr long connect_timeout_s = 30;
// A transfer that moves less than a byte a second for this long has stalled.
constexpr long stall_timeout_s = 60;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto& self = *static_cast<http_transfer*>(self_pointer);
    const std::string_view line(data, size * count);
    if (starts_with_nocase(line, "HTTP/")) {
        self.status_line = std::string(trimmed(line));
        self.response_headers.clear();
        // "HTTP/1.1 404 Not Found": the code after the first space.
        const std::size_t space = self.status_line.find(' ');
        std::uint64_t code = 0;
        const std::string_view rest =
            space == std::string::npos ? std::string_view() : std::string_view(self.status_line).substr(space + 1);
        parse_number(rest.substr(0, 3), code);
        self.status = static_cast<long>(code);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(trimmed(line.substr(0, colon)));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        self.response_headers.emplace_back(std::move(name), std::string(trimmed(line.substr(colon + 1))));
    } else if (trimmed(line).empty() && !(self.status >= 300 && self.status < 400) && self.status >= 200) {
        self.headers_done = true;
        if (self.status >= 400 && !self.body_on_error) {
            // No body wanted: the status is the answer. 416 is no failure
            // at byte 0: the file is empty.
            self.refused = self.status != 416;
            return 0;
        }
    }
    return size * count;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto& self = *static_cast<http_transfer*>(self_pointer);
    self.incoming.append(data, size * count);
    return size * count;
}

}  // namespace

void http_global_init() {
    static std::once_flag done;
    std::call_once(done, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::bad_alloc();
        }
    });
}

http_transfer::http_transfer(const http_request& request, CURLM* shared) : body_on_error(request.body_on_error) {
    http_global_init();
    easy = curl_easy_init();
    owns_multi = shared == nullptr;
    multi = shared != nullptr ? shared : curl_multi_init();
    if (easy == nullptr || multi == nullptr) {
        throw std::bad_alloc();
    }
    for (const std::string& line : request.headers) {
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        headers = grown;
    }
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    if (headers != nullptr) {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    }
    if (request.post) {
        posted = request.body;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, posted.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(posted.size()));
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect_timeout_s);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_timeout_s);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "tabulo");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        throw std::bad_alloc();
    }
}

http_transfer::~http_transfer() {
    if (multi != nullptr && easy != nullptr) {
        curl_multi_remove_handle(multi, easy);
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    if (multi != nullptr && owns_multi) {
        curl_multi_cleanup(multi);
    }
    curl_slist_free_all(headers);
}

std::string_view http_transfer::header(std::string_view name) const {
    for (const auto& [key, value] : response_headers) {
        if (key == name) {
            return value;
        }
    }
    return {};
}

std::string http_transfer::status_text() const {
    // "HTTP/1.1 404 Not Found" reads "HTTP 404 Not Found".
    const std::string_view line = status_line;
    const std::size_t space = line.find(' ');
    return "HTTP " + (space == std::string_view::npos ? std::to_string(status) : std::string(line.substr(space + 1)));
}

std::string http_transfer::failure_text() const {
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(result));
}

void http_transfer::pump(int wait_ms) {
    int running_handles = 0;
    if (curl_multi_perform(multi, &running_handles) != CURLM_OK) {
        throw std::bad_alloc();
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
            running = false;
        }
    }
    if (!running || !incoming.empty() || (headers_done && refused) || wait_ms <= 0) {
        return;
    }
    curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
}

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
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

bool parse_number(std::string_view text, std::uint64_t& value) {
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
    return failed == std::errc() && end == text.data() + text.size();
}

}  // namespace tabulo
