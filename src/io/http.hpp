// One HTTP request through libcurl, waited for in slices: the layer beneath
// the URL source and the PxWeb client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace tabulo {

struct http_request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    bool post = false;
    std::string body;                  // posted when `post`
    // An error status stops the transfer at its headers (the status is the
    // answer), else its body is read too (the server's message).
    bool body_on_error = false;
};

// The easy handle, in its own multi handle or in one shared with others.
struct http_transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool owns_multi = true;
    curl_slist* headers = nullptr;
    std::string posted;          // curl reads the body from here
    std::string incoming;        // arrived, not yet served
    std::string status_line;     // of the last response, redirects included
    long status = 0;
    // Of the final response: names in lower case, values trimmed.
    std::vector<std::pair<std::string, std::string>> response_headers;
    bool headers_done = false;   // of the final response
    bool refused = false;        // an error status stopped it
    bool body_on_error = false;
    bool running = true;
    CURLcode result = CURLE_OK;
    char error[CURL_ERROR_SIZE] = {};

    // Starts `request`, in `shared` when given, else in a multi handle of its own.
    explicit http_transfer(const http_request& request, CURLM* shared = nullptr);
    ~http_transfer();
    http_transfer(const http_transfer&) = delete;
    http_transfer& operator=(const http_transfer&) = delete;

    // A response header's value, "" when absent; `name` in lower case.
    std::string_view header(std::string_view name) const;
    // "HTTP 404 Not Found".
    std::string status_text() const;
    // What failed in the transfer, libcurl's words.
    std::string failure_text() const;
    // Moves a transfer in its own multi handle on, waiting up to `wait_ms`
    // when nothing came.
    void pump(int wait_ms);
};

// libcurl set up once per process.
void http_global_init();

// What a failed transfer or an error status means to the errno-keyed error classes.
int error_number_of(CURLcode code);
int error_number_of_status(long status);

bool starts_with_nocase(std::string_view text, std::string_view prefix);
std::string_view trimmed(std::string_view text);
bool parse_number(std::string_view text, std::uint64_t& value);

}  // namespace tabulo
