// The PxWeb client. The server caps the cells of one call and the calls in a
// time window; a table larger than one call is asked in pieces, each a run
// of the cube's rows in cube order (the outer dimensions of the layout fixed,
// one dimension cut into ranges), fetched a few at a time as PX files and
// joined into one: the first piece's statements with the cut dimensions'
// value lists made whole, then every piece's data.
#include "tabulo/pxweb.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "io_messages.hpp"
#include "tabulo/source.hpp"
#include "url_input.hpp"

namespace tabulo {

namespace {

using clock_type = std::chrono::steady_clock;
using json = nlohmann::json;

// The headline of every error raised while talking to the server; the reason passed with it
// carries the detail.
constexpr std::string_view fetch_failed = "Failed to fetch table";
// The loop's tick: the longest wait on the multi handle for socket activity, and the sleep while
// queued calls wait for the pace to allow them.
constexpr int wait_ms = 50;
// The fourth such failure of one call throws, so a call gets three retries, with waits of 0.5 s, 1
// s and 2 s.
constexpr int transient_attempts = 4;   // a 5xx or a dropped connection
// Without a wait named by the server, the retries wait 1, 2, 4, 8, 16 and then 32 s each time,
// because the shift is capped at 5.
constexpr int throttled_attempts = 12;  // 429 answers to one call
// The defaults below are used when the server publishes no configuration, or its configuration
// lacks the key.
constexpr std::uint64_t default_cells = 100000;
constexpr unsigned default_calls = 10;
constexpr double default_window_s = 10;

// ASCII lowercase; each char goes through unsigned char, because std::tolower is undefined for
// negative values.
std::string lower(std::string_view text) {
    std::string made(text);
    std::transform(made.begin(), made.end(), made.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return made;
}

// Where the table's calls go, from its URL.
struct endpoints {
    // Picks both the metadata parser and the shape of the POST body: 2 for /api/v2/tables/ID URLs,
    // 1 for /api/v1/LANG/.../TABLE.px URLs.
    int version = 2;
    std::string language;
    std::string config;
    std::string metadata;
    // In version 1 this is the same URL as metadata: GET returns the metadata, and POST with a
    // query returns the data.
    std::string data;
};

// Returns the value of the first name=value pair after '?', with no percent decoding, or empty
// when the URL has no query or lacks the name. A pair that is just the name without '=' is
// skipped. Example: "h/x?a=1&lang=sv" with name "lang" gives "sv".
std::string query_parameter(std::string_view url, std::string_view name) {
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) {
        return {};
    }
    std::string_view rest = url.substr(question + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
            return std::string(pair.substr(name.size() + 1));
        }
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return {};
}

std::optional<endpoints> endpoints_of(std::string_view url, const std::string& language) {
    // Query and fragment are cut before any search, so a marker that appears only in the query
    // does not count.
    const std::string_view path = url.substr(0, url.find_first_of("?#"));
    endpoints made;
    if (const std::size_t at = path.find("/api/v2/tables/"); at != std::string_view::npos) {
        const std::string base(path.substr(0, at));
        // 15 is the length of "/api/v2/tables/"; the id ends at the next '/', so a trailing
        // "/data" or "/metadata" is ignored.
        std::string_view id = path.substr(at + 15);
        id = id.substr(0, id.find('/'));
        if (id.empty()) {
            return std::nullopt;
        }
        made.version = 2;
        made.language = language.empty() ? query_parameter(url, "lang") : language;
        const std::string lang = made.language.empty() ? "" : "lang=" + made.language;
        made.config = base + "/api/v2/config";
        const std::string table = base + "/api/v2/tables/" + std::string(id);
        made.metadata = table + "/metadata" + (lang.empty() ? "" : "?" + lang);
        made.data = table + "/data?outputFormat=px" + (lang.empty() ? "" : "&" + lang);
        return made;
    }
    if (const std::size_t at = path.find("/api/v1/"); at != std::string_view::npos) {
        const std::string base(path.substr(0, at + 8));
        const std::string_view rest = path.substr(at + 8);
        const std::size_t slash = rest.find('/');
        // Rejects a rest with no second segment, an empty language segment (slash at 0), or a name
        // that does not end in ".px" in any case.
        if (slash == std::string_view::npos || slash == 0 || !starts_with_nocase(lower(rest.substr(rest.size() - std::min<std::size_t>(3, rest.size()))), ".px")) {
            return std::nullopt;
        }
        made.version = 1;
        made.language = language.empty() ? std::string(rest.substr(0, slash)) : language;
        made.config = base + made.language + "/?config";
        made.metadata = base + made.language + std::string(rest.substr(slash));
        made.data = made.metadata;
        return made;
    }
    return std::nullopt;
}

// One dimension as the API's metadata lists it.
struct dimension_info {
    std::string code;
    std::string label;
    std::vector<std::string> codes;  // all, in the table's order
    std::vector<std::size_t> kept;   // positions selected, in order
};

// A piece: per dimension a range of positions in `kept`.
struct piece {
    // Positions index the dimension's `kept` list, not its `codes`; a piece with no ranges counts
    // as one cell.
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end)
    std::uint64_t cells() const {
        std::uint64_t product = 1;
        for (const auto& [begin, end] : ranges) {
            product *= end - begin;
        }
        return product;
    }
};

// Only '*' is special and every other char must match exactly. When a mismatch follows a star, the
// star absorbs one more char of the text and matching resumes. Example: "20*1" against "2021"
// first tries the star as empty, fails at '2' against '1', then lets it take "2" and matches. An
// empty pattern matches only empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
    // '*' any run; backtracking over the last star is enough.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "2021*" matches "2021".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// What a server says in an error answer: the fields a problem document
// names, else its text.
std::string server_message(const std::string& body) {
    // Only string values are taken; the keys are joined with ": " in the order listed, so
    // {"title":"Bad","detail":"x"} gives "Bad: x". An "errors" array adds nothing.
    try {
        const json parsed = json::parse(body);
        std::string said;
        const auto add = [&said](const json& value) {
            if (value.is_string() && !value.get<std::string>().empty()) {
                said += (said.empty() ? "" : ": ") + value.get<std::string>();
            }
        };
        if (parsed.is_object()) {
            for (const char* key : {"title", "detail", "message", "error", "errors"}) {
                if (parsed.contains(key)) {
                    add(parsed[key]);
                }
            }
        } else if (parsed.is_string()) {
            add(parsed);
        }
        if (!said.empty()) {
            return said;
        }
    } catch (const json::exception&) {
    }
    // For non-JSON bodies, or JSON with no usable string, the trimmed text is used on one line and
    // cut to 300 chars plus "...".
    std::string text(trimmed(body));
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    if (text.size() > 300) {
        text.resize(300);
        text += "...";
    }
    return text;
}

// 64-bit FNV-1a with its standard offset basis and prime; used only to name kept piece files, so
// the value must stay stable across runs.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// --- PX text of the pieces -------------------------------------------------

// One statement as written: its key parsed, its value left as bytes.
struct raw_statement {
    // Lowercased, so "VALUES" and "values" compare equal; language and subkeys keep their case.
    std::string keyword;
    std::string language;
    std::vector<std::string> subkeys;
    // The views point into the fetched piece's bytes and stay valid only while piece_text::bytes
    // holds them.
    std::string_view key_text;
    std::string_view value;
    std::string_view text;  // the whole statement, without ';'
};

// Separators inside double quotes or parentheses do not split. Example: `"a","b,c"` split at ','
// gives `"a"` and `"b,c"`, and `TLIST(A1),"2020"` gives `TLIST(A1)` and `"2020"`. The result
// always holds at least one part: empty text gives one empty part, and a trailing separator gives
// an empty last part.
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    bool quoted = false;
    int depth = 0;
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            ++depth;
        } else if (!quoted && c == ')') {
            --depth;
        } else if (!quoted && depth <= 0 && c == separator) {
            parts.push_back(text.substr(from, i - from));
            from = i + 1;
        }
    }
    parts.push_back(text.substr(from));
    return parts;
}

std::string_view blank_trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// A list item's text: its quoted parts joined.
std::string unquoted(std::string_view item) {
    std::string made;
    bool quoted = false;
    bool any_quote = false;
    for (const char c : item) {
        if (c == '"') {
            quoted = !quoted;
            any_quote = true;
        } else if (quoted) {
            made += c;
        }
    }
    return any_quote ? made : std::string(blank_trimmed(item));
}

// The statements before DATA=, in order; `header` ends where the data begins.
std::vector<raw_statement> header_statements(std::string_view header) {
    std::vector<raw_statement> found;
    // The header is cut at ';' outside quotes, so a quoted ';' inside a value does not end a
    // statement.
    std::vector<std::string_view> parts = split_outside_quotes(header, ';');
    for (std::string_view part : parts) {
        part = blank_trimmed(part);
        // A UTF-8 byte order mark before a statement is dropped, so the first keyword still reads
        // cleanly; assemble writes the mark back.
        if (part.size() >= 3 && static_cast<unsigned char>(part[0]) == 0xEF &&
            static_cast<unsigned char>(part[1]) == 0xBB && static_cast<unsigned char>(part[2]) == 0xBF) {
            part = blank_trimmed(part.substr(3));
        }
        if (part.empty()) {
            continue;
        }
        raw_statement s;
        s.text = part;
        const std::vector<std::string_view> sides = split_outside_quotes(part, '=');
        s.key_text = blank_trimmed(sides[0]);
        // The value runs from the first '=' outside quotes to the end of the statement, so a later
        // '=' stays part of the value. Example: `VALUES[sv]("region")="a","b"` gives keyword
        // "values", language "sv", subkeys {"region"} and value `"a","b"`.
        s.value = sides.size() > 1 ? part.substr(static_cast<std::size_t>(sides[1].data() - part.data())) : std::string_view();
        const std::string_view key = s.key_text;
        const std::size_t open = key.find_first_of("[(");
        s.keyword = lower(blank_trimmed(key.substr(0, open)));
        // A language is read only when '[' comes before any '(', as in KEY[lang](...).
        if (open != std::string_view::npos && key[open] == '[') {
            const std::size_t close = key.find(']', open);
            s.language = std::string(key.substr(open + 1, close - open - 1));
        }
        if (const std::size_t paren = key.find('('); paren != std::string_view::npos) {
            // Subkeys run to the last ')', and each one is unquoted, so `("a","b")` gives
            // {"a","b"}.
            for (const std::string_view sub : split_outside_quotes(key.substr(paren + 1, key.rfind(')') - paren - 1), ',')) {
                s.subkeys.push_back(unquoted(sub));
            }
        }
        found.push_back(s);
    }
    // The last part is "DATA=" itself.
    if (!found.empty() && found.back().keyword == "data") {
        found.pop_back();
    }
    return found;
}

// An identity for deduplication across pieces: keyword, language and subkeys, joined with the unit
// separator 0x1F. Example: VALUES("region") gives "values[]" followed by 0x1F and "region".
std::string statement_key(const raw_statement& s) {
    std::string key = s.keyword + "[" + s.language + "]";
    for (const std::string& sub : s.subkeys) {
        key += "\x1f" + sub;
    }
    return key;
}

// A fetched piece: its text split at DATA=.
struct piece_text {
    // Shared ownership keeps the bytes alive for the header, data and statement views, including
    // after the piece_text is moved.
    std::shared_ptr<const std::string> bytes;
    std::string_view header;
    std::string_view data;
    std::vector<raw_statement> statements;
    std::vector<std::string> names;  // the dimensions in cube order, decoded
    // The number of values per dimension as the piece itself declares them, parallel to names.
    std::vector<std::size_t> sizes;
};

// The dimension names of `language`'s STUB and HEADING, else the unsuffixed ones.
std::vector<std::string> layout_names(const std::vector<raw_statement>& statements, const std::string& language) {
    // Stub names come first, then heading names, which is cube order. A statement in the wanted
    // language replaces an earlier choice. An unsuffixed statement is taken only while nothing has
    // been chosen, so it serves as the fallback whatever its position. Statements with subkeys are
    // ignored.
    std::vector<std::string> names;
    for (const char* keyword : {"stub", "heading"}) {
        const raw_statement* chosen = nullptr;
        for (const raw_statement& s : statements) {
            if (s.keyword == keyword && s.subkeys.empty() && (s.language == language || (s.language.empty() && chosen == nullptr))) {
                chosen = &s;
            }
        }
        if (chosen != nullptr) {
            for (const std::string_view item : split_outside_quotes(chosen->value, ',')) {
                names.push_back(unquoted(item));
            }
        }
    }
    return names;
}

// --- Calls within the server's pace -----------------------------------------

struct limits {
    // Cells allowed in one call, calls allowed per window, and the window length in seconds.
    std::uint64_t cells = default_cells;
    unsigned calls = default_calls;
    double window_s = default_window_s;
};

// Runs HTTP calls on one curl multi handle. It keeps at most `parallel` in flight and at most
// pace.calls within any window, and it retries dropped connections, 5xx answers and 429 answers
// with growing waits. The caller owns the multi handle and cannot be copied.
class caller {
public:
    // parallel is at least 1. A failed curl_multi_init is reported as bad_alloc.
    caller(const interrupt_hook& hook, unsigned parallel) : hook_(hook), parallel_(std::max(1u, parallel)) {
        http_global_init();
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~caller() {
        // Transfers are released before the multi handle they were added to is cleaned up.
        active_.clear();
        curl_multi_cleanup(multi_);
    }
    caller(const caller&) = delete;
    caller& operator=(const caller&) = delete;

    // Set by limits_of after construction and lowered by the too_big handler during a run;
    // may_start reads it before every start.
    limits pace;

    // What became of one call.
    enum class outcome { answered, too_big };

    // Runs the calls `requests[i]` for i in `queue`, at most `parallel`
    // at once. `answered(i, body)` takes each success; `too_big(i)` a
    // refusal for too many cells, and answers whether the call was replaced
    // (its pieces pushed on `queue`).
    template <typename Answered, typename TooBig>
    void run(std::deque<std::size_t>& queue, const std::function<http_request(std::size_t)>& request_of,
             Answered answered, TooBig too_big) {
        // Retry counts per job, local to one run, so a job retried within this run keeps its
        // count.
        std::map<std::size_t, int> transient;
        std::map<std::size_t, int> throttled;
        while (!queue.empty() || !active_.empty()) {
            // The hook may block here, for instance to pause, before any new call starts.
            poll();
            // A job starts only when a slot is free and the window and any server-named wait allow
            // it; the rest wait in the queue.
            while (!queue.empty() && active_.size() < parallel_ && may_start()) {
                const std::size_t job = queue.front();
                queue.pop_front();
                active_.push_back({job, std::make_unique<http_transfer>(request_of(job), multi_)});
            }
            int running = 0;
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                throw std::bad_alloc();
            }
            int left = 0;
            // Finished transfers are found through the pointer stored as CURLINFO_PRIVATE and
            // marked not running with their curl result; the sweep below handles them.
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                void* owner = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
                static_cast<http_transfer*>(owner)->result = message->data.result;
                static_cast<http_transfer*>(owner)->running = false;
            }
            // `a` advances only past running transfers, because erasing shifts the next one into
            // slot a.
            for (std::size_t a = 0; a < active_.size();) {
                http_transfer& t = *active_[a].transfer;
                if (t.running) {
                    ++a;
                    continue;
                }
                const std::size_t job = active_[a].job;
                std::unique_ptr<http_transfer> done = std::move(active_[a].transfer);
                active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(a));
                // The answer time makes the call count in the window for one more window length.
                finished_.push_back(clock_type::now());
                note_rate_headers(*done);
                const std::string& url = request_of(job).url;
                // The delay and push_front make the failed job the next to start once the wait is
                // over.
                if (done->result != CURLE_OK || done->status >= 500) {
                    if (++transient[job] >= transient_attempts) {
                        if (done->result != CURLE_OK) {
                            throw io_error::with_reason(fetch_failed, url, error_number_of(done->result),
                                                        done->failure_text());
                        }
                        fail_status(*done, url);
                    }
                    // 0.5 s, 1 s, 2 s...
                    delay(std::chrono::milliseconds(500 << (transient[job] - 1)));
                    queue.push_front(job);
                } else if (done->status == 429) {
                    if (++throttled[job] >= throttled_attempts) {
                        fail_status(*done, url);
                    }
                    if (!note_retry_after(*done)) {
                        delay(std::chrono::milliseconds(1000 << std::min(throttled[job] - 1, 5)));
                    }
                    queue.push_front(job);
                } else if (done->status >= 400) {
                    const std::string said = lower(done->incoming);
                    const bool cells = said.find("too many") != std::string::npos ||
                                       said.find("cells") != std::string::npos;
                    if (!(cells && (done->status == 400 || done->status == 403 || done->status == 413) && too_big(job))) {
                        fail_status(*done, url);
                    }
                } else {
                    // Any status below 400 with no curl error counts as an answer.
                    answered(job, std::move(done->incoming));
                }
            }
            // With calls in flight, it waits up to wait_ms for socket activity; with only queued
            // jobs blocked by pace, it sleeps instead of spinning.
            if (!active_.empty()) {
                curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
            } else if (!queue.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            }
        }
    }

    // One GET, within the pace: the answer's body.
    std::string get(const std::string& url) {
        std::deque<std::size_t> queue{0};
        std::string body;
        http_request request;
        request.url = url;
        request.body_on_error = true;
        run(queue, [&request](std::size_t) { return request; },
            [&body](std::size_t, std::string answer) { body = std::move(answer); },
            [](std::size_t) { return false; });
        return body;
    }

    void poll() const {
        if (hook_) {
            hook_(io_pause::block);
        }
    }

private:
    struct running_call {
        std::size_t job;
        std::unique_ptr<http_transfer> transfer;
    };

    // A call counts in the window from its start until a window after its
    // answer: the server saw it somewhere in between.
    bool may_start() {
        const auto now = clock_type::now();
        if (now < not_before_) {
            return false;
        }
        const auto window = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(pace.window_s));
        while (!finished_.empty() && finished_.front() + window <= now) {
            finished_.pop_front();
        }
        return finished_.size() + active_.size() < pace.calls;
    }

    // Waits only extend the earliest start, never shorten it, so a longer wait named earlier still
    // holds.
    void delay(clock_type::duration wait) { not_before_ = std::max(not_before_, clock_type::now() + wait); }

    // A time the server names: seconds from now, seconds since the epoch, or an HTTP date.
    static std::optional<clock_type::duration> wait_of(std::string_view text) {
        text = trimmed(text);
        if (text.empty()) {
            return std::nullopt;
        }
        std::uint64_t seconds = 0;
        const auto system_now = std::chrono::system_clock::now();
        // A plain number of seconds: "120" waits 120 s.
        if (parse_number(text, seconds)) {
            // Past a billion it is a moment, not a delay.
            if (seconds > 1000000000ULL) {
                const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
                return std::chrono::duration_cast<clock_type::duration>(std::max(at - system_now, system_now - system_now));
            }
            return std::chrono::seconds(seconds);
        }
        const std::string date(text);
        // Otherwise the text is parsed as an HTTP date by curl_getdate; a negative result means it
        // could not be parsed.
        const time_t at = curl_getdate(date.c_str(), nullptr);
        if (at < 0) {
            return std::nullopt;
        }
        const auto moment = std::chrono::system_clock::from_time_t(at);
        return std::chrono::duration_cast<clock_type::duration>(std::max(moment - system_now, system_now - system_now));
    }

    bool note_retry_after(const http_transfer& t) {
        // Retry-After is tried first and used as given; the two reset headers get 250 ms added.
        // The first header that parses sets the wait; returns false when none does.
        for (const char* name : {"retry-after", "x-ratelimit-reset", "ratelimit-reset"}) {
            if (const auto wait = wait_of(t.header(name))) {
                // A second's slack for clocks that round down.
                delay(*wait + std::chrono::milliseconds(std::string_view(name) == "retry-after" ? 0 : 250));
                return true;
            }
        }
        return false;
    }

    // A server that says no calls are left waits for its reset.
    void note_rate_headers(const http_transfer& t) {
        // Checked after every finished call, successes included, so a server that reports zero
        // calls left is waited out before the limit is hit.
        for (const auto& [remaining, reset] : {std::pair{"x-ratelimit-remaining", "x-ratelimit-reset"},
                                               std::pair{"ratelimit-remaining", "ratelimit-reset"}}) {
            std::uint64_t left = 0;
            if (parse_number(trimmed(t.header(remaining)), left) && left == 0) {
                if (const auto wait = wait_of(t.header(reset))) {
                    delay(*wait + std::chrono::milliseconds(250));
                }
            }
        }
    }

    // The reason is the status text followed by the server's own words, if any; the error number
    // is derived from the status.
    [[noreturn]] static void fail_status(const http_transfer& t, const std::string& url) {
        std::string reason = t.status_text();
        const std::string said = server_message(t.incoming);
        if (!said.empty()) {
            reason += ": " + said;
        }
        throw io_error::with_reason(fetch_failed, url, error_number_of_status(t.status), reason);
    }

    // A reference: the hook must outlive the caller.
    const interrupt_hook& hook_;
    unsigned parallel_;
    CURLM* multi_ = nullptr;
    // Calls in flight with their job numbers; counted together with finished_ against pace.calls.
    std::vector<running_call> active_;
    std::deque<clock_type::time_point> finished_;
    // The earliest moment a new call may start; the default, the clock's epoch, means no wait.
    clock_type::time_point not_before_{};
};

json parse_json(const std::string& body, const std::string& url) {
    try {
        return json::parse(body);
    } catch (const json::exception& failure) {
        // A non-JSON answer becomes an io_error naming the URL, so callers handle one kind of
        // failure.
        throw io_error::with_reason(fetch_failed, url, EIO, std::string("the answer is no JSON: ") + failure.what());
    }
}

limits limits_of(caller& calls, const endpoints& at) {
    limits found;
    json config;
    try {
        // Fetched with the default pace. Any io_error here, from HTTP or from non-JSON, falls back
        // to the defaults instead of failing the fetch.
        config = parse_json(calls.get(at.config), at.config);
    } catch (const io_error&) {
        // A server without its configuration published: the defaults.
        return found;
    }
    // A key that is missing or not a number falls back to its default.
    const auto number = [&config](const char* key, double fallback) {
        return config.contains(key) && config[key].is_number() ? config[key].get<double>() : fallback;
    };
    if (at.version == 2) {
        found.cells = static_cast<std::uint64_t>(number("maxDataCells", default_cells));
        found.calls = static_cast<unsigned>(number("maxCallsPerTimeWindow", default_calls));
    } else {
        found.cells = static_cast<std::uint64_t>(number("maxValues", default_cells));
        found.calls = static_cast<unsigned>(number("maxCalls", default_calls));
    }
    found.window_s = number("timeWindow", default_window_s);
    // A zero from the server is raised to 1, since plan divides by the cell cap and may_start
    // compares against the call count.
    found.cells = std::max<std::uint64_t>(found.cells, 1);
    found.calls = std::max(found.calls, 1u);
    return found;
}

std::vector<dimension_info> dimensions_of(const json& metadata, const endpoints& at) {
    std::vector<dimension_info> found;
    const auto text = [](const json& object, const char* key) {
        return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                                      : std::string();
    };
    // Version 2 metadata has JSON-stat 2 shape: "id" lists the dimension codes in order, and each
    // category has an "index" that is either an array or an object mapping code to position.
    if (at.version == 2) {
        if (!metadata.contains("id") || !metadata.contains("dimension")) {
            throw io_error::with_reason(fetch_failed, at.metadata, EIO, "the metadata names no dimensions");
        }
        for (const json& id : metadata["id"]) {
            dimension_info d;
            d.code = id.get<std::string>();
            const json& about = metadata["dimension"][d.code];
            d.label = text(about, "label");
            const json& category = about["category"];
            // A category of one value may name it by its label alone.
            const json& index = category.contains("index") ? category["index"] : category["label"];
            if (index.is_array()) {
                for (const json& code : index) {
                    d.codes.push_back(code.get<std::string>());
                }
            } else if (category.contains("index")) {
                // Each code is put at its stated position, so the order follows "index", not the
                // order of the keys.
                d.codes.resize(index.size());
                for (const auto& [code, position] : index.items()) {
                    d.codes.at(position.get<std::size_t>()) = code;
                }
            } else {
                // nlohmann::json iterates object keys in sorted order, so codes taken from "label"
                // come out sorted.
                for (const auto& [code, label] : index.items()) {
                    d.codes.push_back(code);
                }
            }
            found.push_back(std::move(d));
        }
    } else {
        if (!metadata.contains("variables")) {
            throw io_error::with_reason(fetch_failed, at.metadata, EIO, "the metadata names no variables");
        }
        for (const json& variable : metadata["variables"]) {
            dimension_info d;
            d.code = text(variable, "code");
            d.label = text(variable, "text");
            for (const json& code : variable["values"]) {
                d.codes.push_back(code.get<std::string>());
            }
            found.push_back(std::move(d));
        }
    }
    return found;
}

void apply_selection(std::vector<dimension_info>& dimensions, const pxweb_query& query) {
    // Every dimension keeps all its positions unless the query selects in it.
    for (dimension_info& d : dimensions) {
        d.kept.resize(d.codes.size());
        for (std::size_t i = 0; i < d.codes.size(); ++i) {
            d.kept[i] = i;
        }
    }
    for (const auto& chosen : query.select) {
        const std::string& name = chosen.first;
        const auto& patterns = chosen.second;
        // A selection names a dimension by code first, then by label.
        auto named = std::find_if(dimensions.begin(), dimensions.end(),
                                  [&name](const dimension_info& d) { return d.code == name; });
        if (named == dimensions.end()) {
            named = std::find_if(dimensions.begin(), dimensions.end(),
                                 [&name](const dimension_info& d) { return d.label == name; });
        }
        if (named == dimensions.end()) {
            throw conversion_error("the table has no dimension '" + name + "'", error_kind::usage);
        }
        named->kept.clear();
        // Kept positions are in table order, whatever the order of the patterns, and a code
        // matched by several patterns is kept once. Example: codes [2019, 2020, 2021M01] with
        // patterns {"2021*", "2020"} keep {1, 2}. An empty pattern list keeps nothing.
        for (std::size_t i = 0; i < named->codes.size(); ++i) {
            if (std::any_of(patterns.begin(), patterns.end(),
                            [&](const std::string& pattern) { return glob_match(pattern, named->codes[i]); })) {
                named->kept.push_back(i);
            }
        }
        // Every pattern must match at least one code, so a misspelt value is a usage error, not a
        // silent gap.
        for (const std::string& pattern : patterns) {
            if (std::none_of(named->codes.begin(), named->codes.end(),
                             [&pattern](const std::string& code) { return glob_match(pattern, code); })) {
                throw conversion_error("dimension '" + name + "' has no value '" + pattern + "'", error_kind::usage);
            }
        }
    }
}

// Pieces of at most `cells` cells covering the selection in cube order:
// the outer dimensions one value each, the first dimension whose inner
// block fits cut into even ranges.
std::vector<piece> plan(const std::vector<dimension_info>& dimensions, std::uint64_t cells) {
    // Example: kept sizes [5, 40, 1000] with 10000 cells make 200000 cells in all. Dividing from
    // the outside gives 40000, still over the cap, then 1000, which fits, so cut = 1. Then per =
    // 10 values of dimension 1 per piece and ranges = 4, and with 5 outer values that makes 20
    // pieces of 10000 cells each.
    const std::size_t count = dimensions.size();
    piece whole;
    for (const dimension_info& d : dimensions) {
        whole.ranges.emplace_back(0, d.kept.size());
    }
    // A selection that is empty in some dimension has zero cells and is returned as one piece.
    if (whole.cells() <= cells || count == 0) {
        return {whole};
    }
    std::size_t cut = 0;
    std::uint64_t inner = whole.cells();
    // The loop always stops at some cut below count: after dividing by every size, inner is 1, and
    // the cap is at least 1.
    for (cut = 0; cut < count; ++cut) {
        inner /= std::max<std::uint64_t>(dimensions[cut].kept.size(), 1);
        if (inner <= cells) {
            break;
        }
    }
    const std::uint64_t size = dimensions[cut].kept.size();
    // How many values of the cut dimension fit beside the inner block, at least 1; ranges is size
    // divided by per, rounded up.
    const std::uint64_t per = std::max<std::uint64_t>(cells / std::max<std::uint64_t>(inner, 1), 1);
    const std::uint64_t ranges = (size + per - 1) / per;
    std::vector<piece> pieces;
    std::vector<std::size_t> outer(cut, 0);
    for (;;) {
        for (std::uint64_t r = 0; r < ranges; ++r) {
            piece p = whole;
            for (std::size_t d = 0; d < cut; ++d) {
                p.ranges[d] = {outer[d], outer[d] + 1};
            }
            // Even ranges: the remainder spread over the first ones.
            const std::uint64_t begin = size * r / ranges;
            const std::uint64_t end = size * (r + 1) / ranges;
            p.ranges[cut] = {begin, end};
            pieces.push_back(std::move(p));
        }
        // The outer positions advance like an odometer, the last outer dimension fastest. The plan
        // is done when the outermost one wraps, or at once when nothing is outside the cut.
        std::size_t d = cut;
        while (d > 0) {
            --d;
            if (++outer[d] < dimensions[d].kept.size()) {
                break;
            }
            outer[d] = 0;
            if (d == 0) {
                return pieces;
            }
        }
        if (cut == 0) {
            return pieces;
        }
    }
}

// A piece cut in two along its outermost range of more than one value.
std::optional<std::pair<piece, piece>> halves(const piece& whole) {
    // Splits at the middle of the outermost range wider than one value; an odd width gives the
    // extra value to the second half, so [0,5) becomes [0,2) and [2,5). A single cell cannot be
    // split and gives nullopt.
    for (std::size_t d = 0; d < whole.ranges.size(); ++d) {
        const auto [begin, end] = whole.ranges[d];
        if (end - begin > 1) {
            piece first = whole;
            piece second = whole;
            const std::size_t middle = begin + (end - begin) / 2;
            first.ranges[d].second = middle;
            second.ranges[d].first = middle;
            return std::pair{first, second};
        }
    }
    return std::nullopt;
}

std::string request_body(const std::vector<dimension_info>& dimensions, const piece& p, int version) {
    json selection = json::array();
    // Every dimension is listed, the uncut ones too, with the codes of the kept positions in the
    // piece's range, in kept order.
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        json codes = json::array();
        for (std::size_t i = p.ranges[d].first; i < p.ranges[d].second; ++i) {
            codes.push_back(dimensions[d].codes[dimensions[d].kept[i]]);
        }
        if (version == 2) {
            selection.push_back({{"variableCode", dimensions[d].code}, {"valueCodes", codes}});
        } else {
            selection.push_back({{"code", dimensions[d].code}, {"selection", {{"filter", "item"}, {"values", codes}}}});
        }
    }
    // Version 2: {"selection":[{"variableCode","valueCodes"}...]}. Version 1:
    // {"query":[{"code","selection":{"filter":"item","values"}}...],"response":{"format":"px"}}.
    const json body = version == 2 ? json{{"selection", selection}}
                                   : json{{"query", selection}, {"response", {{"format", "px"}}}};
    return body.dump();
}

// The piece read as the reader reads it: its layout, and every cell counted.
piece_text read_piece(std::shared_ptr<const std::string> bytes, const std::string& url, const interrupt_hook& hook) {
    piece_text made;
    made.bytes = bytes;
    const std::string_view view = *bytes;
    try {
        // Read with the same reader as any PX input. Every cell is read into a sink that discards
        // it, so a truncated or malformed piece fails here, before it is saved or joined.
        const opened_input input = open_source(source::bytes(view, bytes, url), hook);
        const cube_metadata metadata = read_metadata(*input.stream, read_choices{.reading = reading::decoded, .encoding = {}, .language = {}});
        for (const dimension& d : metadata.dimensions) {
            made.names.push_back(d.name);
            made.sizes.push_back(d.size());
        }
        struct counter : cell_sink {
            void on_cell(const std::uint64_t*, std::string_view, value_kind) override {}
        } sink;
        cell_reader cells(metadata, *input.stream, export_choices{});
        // Cells are read in steps of 2^20, with the hook called between steps.
        while (cells.next(sink, std::uint64_t{1} << 20)) {
            if (hook) {
                hook(io_pause::block);
            }
        }
        made.header = view.substr(0, metadata.data_offset);
        made.data = view.substr(metadata.data_offset);
    } catch (const io_error&) {
        throw;
    } catch (const conversion_error& failure) {
        throw io_error::with_reason(fetch_failed, url, EIO, std::string("the answer is no table: ") + failure.what());
    }
    made.statements = header_statements(made.header);
    // The data is trimmed and its closing ';' removed, so assemble can join pieces and write a
    // single ';' at the end.
    made.data = blank_trimmed(made.data);
    if (!made.data.empty() && made.data.back() == ';') {
        made.data.remove_suffix(1);
    }
    return made;
}

// The pieces joined: the first one's statements, the cut dimensions' lists
// whole in every language, the statements about values the first one lacks,
// and every piece's data.
std::string assemble(const std::vector<piece>& pieces, const std::vector<piece_text>& texts,
                     const std::vector<dimension_info>& dimensions) {
    const piece_text& first = texts.front();
    // The output uses the first piece's line ending.
    const std::string line_end = first.header.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::vector<bool> cut(dimensions.size(), false);
    for (const piece& p : pieces) {
        for (std::size_t d = 0; d < dimensions.size(); ++d) {
            // A dimension counts as cut when any piece covers fewer than all its kept values; only
            // such dimensions need their value lists rebuilt.
            cut[d] = cut[d] || p.ranges[d].second - p.ranges[d].first != dimensions[d].kept.size();
        }
    }
    // The items of a list statement about dimension d, made whole.
    const auto merged_items = [&](const raw_statement& s, std::size_t d) -> std::optional<std::string> {
        // Items are placed by each piece's range. Example: pieces covering [0,2) and [2,4) of
        // "region" with VALUES "a","b" and "c","d" give "a","b","c","d", each later item after a
        // line break.
        std::vector<std::string> items(dimensions[d].kept.size());
        std::string scale;
        bool list_form = true;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            // The dimension is found by position d in each piece's own layout in the statement's
            // language, because names may differ between languages.
            const std::vector<std::string> names = layout_names(texts[k].statements, s.language);
            const std::string& name = names.size() > d ? names[d] : std::string();
            const raw_statement* same = nullptr;
            for (const raw_statement& other : texts[k].statements) {
                if (other.keyword == s.keyword && other.language == s.language && other.subkeys.size() == 1 &&
                    other.subkeys[0] == name) {
                    same = &other;
                    break;
                }
            }
            // Any piece that lacks the statement, or lists a different number of items than its
            // range, makes the lists unmergeable.
            if (same == nullptr) {
                return std::nullopt;
            }
            std::vector<std::string_view> parts = split_outside_quotes(same->value, ',');
            // TIMEVAL's first part is the scale, such as TLIST(A1). A scale with a comma inside
            // its parentheses is the range form, which cannot be merged item by item. The scale
            // written out is the last piece's.
            if (s.keyword == "timeval") {
                scale = std::string(blank_trimmed(parts.front()));
                parts.erase(parts.begin());
                if (scale.find(',') != std::string::npos) {
                    list_form = false;
                }
            }
            const auto [begin, end] = pieces[k].ranges[d];
            if (list_form && parts.size() != end - begin) {
                return std::nullopt;
            }
            for (std::size_t i = 0; list_form && i < parts.size(); ++i) {
                items[begin + i] = std::string(blank_trimmed(parts[i]));
            }
        }
        if (!list_form) {
            return std::nullopt;
        }
        std::string joined = scale.empty() ? "" : scale + ",";
        for (std::size_t i = 0; i < items.size(); ++i) {
            joined += (i == 0 ? "" : "," + line_end) + items[i];
        }
        return joined;
    };
    std::vector<std::pair<std::string, std::string>> out;  // keyword, statement text
    std::set<std::string> seen;
    for (const raw_statement& s : first.statements) {
        seen.insert(statement_key(s));
        // Only single-subkey VALUES, CODES and TIMEVAL statements about a cut dimension are
        // rebuilt; every other statement of the first piece is copied as written.
        if ((s.keyword == "values" || s.keyword == "codes" || s.keyword == "timeval") && s.subkeys.size() == 1) {
            const std::vector<std::string> names = layout_names(first.statements, s.language);
            const auto at = std::find(names.begin(), names.end(), s.subkeys[0]);
            const std::size_t d = static_cast<std::size_t>(at - names.begin());
            if (at != names.end() && d < cut.size() && cut[d]) {
                const std::optional<std::string> items = merged_items(s, d);
                // The pieces disagree about the cut dimension's values, and that is reported as a
                // data error, not a fetch error.
                if (!items) {
                    throw content_error("the pieces of the table list the values of '" + s.subkeys[0] + "' unlike each other",
                                        error_kind::data);
                }
                out.emplace_back(s.keyword, std::string(s.key_text) + "=" + *items);
                continue;
            }
        }
        out.emplace_back(s.keyword, std::string(s.text));
    }
    // Statements only later pieces have, such as notes about values missing from the first piece,
    // are added once each, going by statement_key.
    for (std::size_t k = 1; k < texts.size(); ++k) {
        for (const raw_statement& s : texts[k].statements) {
            if (!seen.insert(statement_key(s)).second) {
                continue;
            }
            // Beside the statements of its keyword, else last.
            auto after = out.end();
            for (auto it = out.begin(); it != out.end(); ++it) {
                if (it->first == s.keyword) {
                    after = it + 1;
                }
            }
            out.emplace(after, s.keyword, std::string(s.text));
        }
    }
    std::size_t size = 0;
    for (const piece_text& t : texts) {
        // The 2 covers each piece's line ending.
        size += t.data.size() + 2;
    }
    std::string made;
    made.reserve(first.header.size() + size + 64);
    // header_statements stripped the byte order mark from the first statement, so it is written
    // back here.
    if (first.header.size() >= 3 && first.header.substr(0, 3) == "\xEF\xBB\xBF") {
        made += "\xEF\xBB\xBF";
    }
    for (const auto& [keyword, text] : out) {
        made += text;
        made += ";" + line_end;
    }
    made += "DATA=" + line_end;
    // Data is appended in the order given, so callers must pass the pieces in cube order for the
    // cells to line up with the header.
    for (const piece_text& t : texts) {
        made += t.data;
        made += line_end;
    }
    made += ";" + line_end;
    return made;
}

void save_piece(const std::filesystem::path& file, const std::string& bytes) {
    // The bytes go to a .part file that is then renamed, so the final name only ever holds a
    // complete piece. A failed write removes the .part file.
    const std::filesystem::path partial = file.string() + ".part";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            throw io_error(io_messages::write_output_failed, partial.string(), EIO);
        }
    }
    std::error_code failed;
    std::filesystem::rename(partial, file, failed);
    if (failed) {
        throw io_error(io_messages::write_output_failed, file.string(), failed.value());
    }
}

// nullopt only when the file cannot be opened, for instance because it is not there yet.
std::optional<std::string> load_piece(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes;
}

}  // namespace

// Checks only the URL's form; nothing is fetched.
bool is_pxweb_url(std::string_view url) { return is_url(url) && endpoints_of(url, "").has_value(); }

pxweb_table fetch_pxweb(const std::string& url, const pxweb_query& query, const interrupt_hook& hook) {
    const std::optional<endpoints> found = endpoints_of(url, query.language);
    if (!is_url(url) || !found) {
        throw conversion_error("'" + url +
                                   "' is no PxWeb table URL (.../api/v2/tables/ID or .../api/v1/LANG/DB/.../TABLE.px)",
                               error_kind::usage);
    }
    const endpoints& at = *found;
    caller calls(hook, query.parallel);
    // Set before the metadata call, so that call already keeps the server's pace.
    calls.pace = limits_of(calls, at);
    std::vector<dimension_info> dimensions = dimensions_of(parse_json(calls.get(at.metadata), at.metadata), at);
    apply_selection(dimensions, query);

    // An empty folder means nothing is saved or loaded.
    std::filesystem::path folder;
    if (!query.resume_dir.empty()) {
        folder = query.resume_dir;
        std::error_code failed;
        std::filesystem::create_directories(folder, failed);
        if (failed) {
            throw io_error(io_messages::open_output_failed, query.resume_dir, failed.value());
        }
    }

    std::vector<piece> pieces;
    std::vector<std::optional<piece_text>> texts;
    // The request is rebuilt from pieces[job] each time it is asked for, so a job narrowed by
    // too_big is asked with its new range. pieces is indexed on every call because push_back may
    // move it.
    const auto request_of = [&](std::size_t job) {
        http_request request;
        request.url = at.data;
        request.post = true;
        request.body = request_body(dimensions, pieces[job], at.version);
        request.headers.push_back("Content-Type: application/json");
        request.body_on_error = true;
        return request;
    };
    // Example name: "piece-" followed by 16 hex digits and ".px". The body lists every code asked,
    // so another selection or split of the table gets another name.
    const auto kept_file = [&](std::size_t job) {
        // Named by the question it answers, the server's address aside: the
        // same table asked again through another name or port finds it.
        const http_request request = request_of(job);
        // Both URL forms contain "/api/", as endpoints_of requires.
        const std::string_view asked = std::string_view(request.url).substr(request.url.find("/api/"));
        char name[40];
        std::snprintf(name, sizeof name, "piece-%016llx.px",
                      static_cast<unsigned long long>(fnv1a(std::string(asked) + "\n" + request.body)));
        return folder / name;
    };
    std::vector<std::string> layout;  // the first piece's dimension names
    std::vector<std::size_t> order;   // the metadata's dimensions in that layout, when it differs
    const auto answered = [&](std::size_t job, std::string body) {
        auto bytes = std::make_shared<const std::string>(std::move(body));
        piece_text text = read_piece(bytes, at.data, hook);
        const piece& p = pieces[job];
        // The first answer to arrive fixes the layout that every later piece must match.
        if (layout.empty()) {
            layout = text.names;
            // The server's layout may order the dimensions otherwise than its
            // metadata: planned again in that order.
            std::vector<std::size_t> positions;
            for (const std::string& name : layout) {
                const auto named = std::find_if(dimensions.begin(), dimensions.end(), [&name](const dimension_info& d) {
                    return d.label == name || d.code == name;
                });
                // A name matching no dimension gives the position dimensions.size(), which spoils
                // the permutation test below and leaves the metadata order in place.
                positions.push_back(static_cast<std::size_t>(named - dimensions.begin()));
            }
            std::vector<std::size_t> sorted = positions;
            std::sort(sorted.begin(), sorted.end());
            bool identity = true;
            for (std::size_t d = 0; d < sorted.size(); ++d) {
                identity = identity && sorted[d] == d;
            }
            // Example: the server answers with [time, region] while the metadata lists [region,
            // time]. positions is then [1, 0], a permutation that is not sorted, so order is
            // recorded and this answer is discarded for a new plan.
            if (identity && sorted.size() == dimensions.size() && !std::is_sorted(positions.begin(), positions.end())) {
                order = positions;
                return;
            }
        }
        // Each piece must show the first piece's dimension names, with sizes equal to the range
        // lengths it was asked for.
        bool same = text.names == layout && text.sizes.size() == p.ranges.size();
        for (std::size_t d = 0; same && d < p.ranges.size(); ++d) {
            same = text.sizes[d] == p.ranges[d].second - p.ranges[d].first;
        }
        if (!same) {
            throw io_error::with_reason(fetch_failed, at.data, EIO,
                                        "a piece of the table came back in another layout or size than asked");
        }
        // Saved only after the checks above, so a kept file always holds a piece that was read
        // whole.
        if (!folder.empty()) {
            save_piece(kept_file(job), *bytes);
        }
        texts[job] = std::move(text);
    };
    std::deque<std::size_t> queue;
    const auto too_big = [&](std::size_t job) {
        // A piece that is already a single cell cannot be split; run then fails with the server's
        // answer.
        const std::optional<std::pair<piece, piece>> two = halves(pieces[job]);
        if (!two) {
            return false;
        }
        // The server's real limit is lower than it said: cut what waits too.
        calls.pace.cells = std::max<std::uint64_t>(pieces[job].cells() / 2, 1);
        pieces[job] = two->first;
        pieces.push_back(two->second);
        texts.emplace_back();
        queue.push_front(pieces.size() - 1);
        queue.push_front(job);
        // Every waiting piece over the new cap is halved in place, and the second half is queued
        // right after it. --q revisits the same slot until that piece fits or is a single cell.
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const std::size_t waiting = queue[q];
            if (pieces[waiting].cells() > calls.pace.cells) {
                if (const auto split = halves(pieces[waiting])) {
                    pieces[waiting] = split->first;
                    pieces.push_back(split->second);
                    texts.emplace_back();
                    queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(q) + 1, pieces.size() - 1);
                    --q;
                }
            }
        }
        return true;
    };

    // At most two plans: one in the metadata order, and one more if the server's layout orders the
    // dimensions otherwise.
    for (int attempt = 0; attempt < 2; ++attempt) {
        pieces = plan(dimensions, calls.pace.cells);
        texts.assign(pieces.size(), std::nullopt);
        layout.clear();
        order.clear();
        queue.clear();
        for (std::size_t job = 0; job < pieces.size(); ++job) {
            if (!folder.empty()) {
                // A kept piece goes through answered like a fresh one, so it can fix the layout
                // and is checked against it; when accepted, it is not asked again.
                if (std::optional<std::string> kept = load_piece(kept_file(job))) {
                    try {
                        answered(job, std::move(*kept));
                        if (texts[job]) {
                            continue;
                        }
                    } catch (const conversion_error&) {
                        // A piece kept from another run: asked again.
                    }
                }
            }
            queue.push_back(job);
        }
        // The first piece alone tells the layout before the others are asked.
        while (layout.empty() && !queue.empty()) {
            std::deque<std::size_t> lead{queue.front()};
            queue.pop_front();
            calls.run(lead, request_of, answered, too_big);
        }
        // A second plan that still meets another order leaves order set and fails below.
        if (order.empty() || attempt == 1) {
            break;
        }
        // Dimensions are put in the server's order so that plan, request bodies and size checks
        // all follow its layout.
        std::vector<dimension_info> reordered;
        for (const std::size_t d : order) {
            reordered.push_back(dimensions[d]);
        }
        dimensions = std::move(reordered);
    }
    if (!order.empty()) {
        throw io_error::with_reason(fetch_failed, at.data, EIO, "the server's layout keeps changing");
    }
    // The rest run in parallel, within the pace.
    calls.run(queue, request_of, answered, too_big);

    // Cube order: by each piece's first position, outer dimensions first.
    std::vector<std::size_t> cube_order(pieces.size());
    for (std::size_t i = 0; i < cube_order.size(); ++i) {
        cube_order[i] = i;
    }
    // Ranges compare begin first, outer dimensions first. So pieces [0,1)[0,20), [0,1)[20,40) and
    // [1,2)[0,20) sort in that order, including pieces created by halving out of plan order.
    std::sort(cube_order.begin(), cube_order.end(), [&pieces](std::size_t a, std::size_t b) {
        return pieces[a].ranges < pieces[b].ranges;
    });
    std::vector<piece> ordered_pieces;
    std::vector<piece_text> ordered_texts;
    for (const std::size_t i : cube_order) {
        ordered_pieces.push_back(pieces[i]);
        ordered_texts.push_back(std::move(*texts[i]));
    }
    pxweb_table made;
    // Counts the pieces after any halving, not the planned number.
    made.pieces = pieces.size();
    made.px = std::make_shared<const std::string>(assemble(ordered_pieces, ordered_texts, dimensions));
    return made;
}

// Errors are ignored. Only piece files and their .part files are removed, then the folder itself,
// which stays if anything else is left in it.
void remove_pxweb_pieces(const std::string& dir) noexcept {
    std::error_code failed;
    for (const auto& entry : std::filesystem::directory_iterator(dir, failed)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("piece-") && (name.ends_with(".px") || name.ends_with(".px.part"))) {
            std::filesystem::remove(entry.path(), failed);
        }
    }
    std::filesystem::remove(dir, failed);
}

}  // namespace tabulo
