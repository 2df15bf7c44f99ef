// What the libFuzzer targets share: aborting on a broken invariant, a source
// that trickles, and the cells of a data section gathered for comparison.
#pragma once

#include <algorithm>
#include <cctype>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/engine.hpp"

namespace fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz: invariant broken: %s %.*s\n", what,
                 static_cast<int>(std::min<std::size_t>(detail.size(), 400)), detail.data());
    std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) {
        fail(what, detail);
    }
}

// Read sizes a flag's three bits pick from.
constexpr std::array<std::size_t, 8> chunk_sizes = {1, 2, 3, 7, 64, 509, 4096, 65536};

// Serves at most `chunk` bytes per read, as a pipe would. The engine reads
// metadata through the get area and data through sgetn, so both are bounded.
// It tells no position, so KEYS rows are kept as a pipe's are; with
// `seekable` it seeks like a file.
class trickle_buf : public std::streambuf {
public:
    trickle_buf(std::string_view bytes, std::size_t chunk, bool seekable = false)
        : bytes_(bytes), chunk_(chunk), seekable_(seekable) {}

protected:
    int_type underflow() override {
        if (pos_ == bytes_.size()) {
            return traits_type::eof();
        }
        // The engine only reads; const_cast is what setg's signature costs.
        char* begin = const_cast<char*>(bytes_.data()) + pos_;
        const std::size_t n = std::min(chunk_, bytes_.size() - pos_);
        pos_ += n;
        setg(begin, begin, begin + n);
        return traits_type::to_int_type(*begin);
    }

    std::streamsize xsgetn(char* out, std::streamsize count) override {
        if (count <= 0) {
            return 0;
        }
        if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) {
            return 0;
        }
        const auto n = std::min(static_cast<std::size_t>(count), static_cast<std::size_t>(egptr() - gptr()));
        std::copy_n(gptr(), n, out);
        gbump(static_cast<int>(n));
        return static_cast<std::streamsize>(n);
    }

    // KEYS rows are read again by offset.
    pos_type seekpos(pos_type position, std::ios_base::openmode) override {
        const auto target = static_cast<std::size_t>(off_type(position));
        if (target > bytes_.size()) {
            return pos_type(off_type(-1));
        }
        pos_ = target;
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
    std::string_view bytes_;
    std::size_t chunk_;
    bool seekable_;
    std::size_t pos_ = 0;
};

// One cell as a reader hands it over: its position, text and kind.
struct cell {
    std::vector<std::uint64_t> position;
    std::string text;
    tabulo::value_kind kind = tabulo::value_kind::number;

    bool operator==(const cell&) const = default;
};

// The cells of a data section, or the error that ended it.
struct cells {
    std::vector<cell> list;
    bool threw = false;
    tabulo::error_kind kind = tabulo::error_kind::file;
    std::string message;
};

class collecting_sink : public tabulo::cell_sink {
public:
    collecting_sink(std::vector<cell>& out, std::size_t dimensions) : out_(out), dimensions_(dimensions) {}
    void on_cell(const std::uint64_t* position, std::string_view text, tabulo::value_kind kind) override {
        out_.push_back({std::vector<std::uint64_t>(position, position + dimensions_), std::string(text), kind});
    }

private:
    std::vector<cell>& out_;
    std::size_t dimensions_;
};

// Reads the data section `input` stands on, cell by cell.
inline cells collect(const tabulo::cube_metadata& metadata, std::streambuf& input,
                     const tabulo::export_choices& choices) {
    cells result;
    try {
        tabulo::cell_reader reader(metadata, input, choices);
        collecting_sink sink(result.list, metadata.dimensions.size());
        while (reader.next(sink, 64)) {
        }
    } catch (const tabulo::conversion_error& e) {
        result.threw = true;
        result.kind = e.kind();
        result.message = e.message();
    } catch (const std::exception& e) {
        fail("unexpected exception", e.what());
    }
    return result;
}

inline bool same(const cells& a, const cells& b) {
    return a.threw == b.threw && a.message == b.message && a.list == b.list;
}

// The records of a CSV text, fields unquoted. False when it is no CSV as
// write_csv writes it: every record ends in '\n'.
inline bool parse_csv(std::string_view text, std::vector<std::vector<std::string>>& records) {
    std::vector<std::string> record;
    std::string field;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '"') {
            ++at;
            for (;;) {
                if (at >= text.size()) {
                    return false;
                }
                if (text[at] == '"') {
                    if (at + 1 < text.size() && text[at + 1] == '"') {
                        field.push_back('"');
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field.push_back(text[at++]);
            }
        } else {
            while (at < text.size() && text[at] != ',' && text[at] != '\n') {
                if (text[at] == '"' || text[at] == '\r') {
                    return false;
                }
                field.push_back(text[at++]);
            }
        }
        if (at >= text.size()) {
            return false;
        }
        record.push_back(std::move(field));
        field.clear();
        if (text[at++] == '\n') {
            records.push_back(std::move(record));
            record.clear();
        }
    }
    return true;
}

// A strict JSON reader: the items of the top-level "value" array of a JSON
// text as written (and a line end), or false when the text is no JSON value,
// or, where `need_value`, no object with that array.
class json_values {
public:
    explicit json_values(std::string_view text) : text_(text) {}

    bool read(std::vector<std::string>& values, bool need_value = true) {
        if (!value(0) || at_ + 1 != text_.size() || text_[at_] != '\n' || (need_value && !found_)) {
            return false;
        }
        values = std::move(values_);
        return true;
    }

private:
    bool value(int depth) {
        if (at_ >= text_.size() || depth > 8) {
            return false;
        }
        const char c = text_[at_];
        if (c == '{') {
            return object(depth);
        }
        if (c == '[') {
            return array(depth, false);
        }
        if (c == '"') {
            return string(nullptr);
        }
        for (const std::string_view word : {"null", "true", "false"}) {
            if (text_.substr(at_).starts_with(word)) {
                at_ += word.size();
                return true;
            }
        }
        return number();
    }
    bool object(int depth) {
        ++at_;
        if (peek('}')) {
            return true;
        }
        for (;;) {
            std::string key;
            if (!string(&key) || !peek(':')) {
                return false;
            }
            if (depth == 0 && key == "value") {
                if (at_ >= text_.size() || text_[at_] != '[' || !array(depth + 1, true)) {
                    return false;
                }
                found_ = true;
            } else if (!value(depth + 1)) {
                return false;
            }
            if (peek('}')) {
                return true;
            }
            if (!peek(',')) {
                return false;
            }
        }
    }
    bool array(int depth, bool keep) {
        ++at_;
        if (peek(']')) {
            return true;
        }
        for (;;) {
            const std::size_t from = at_;
            if (!value(depth + 1)) {
                return false;
            }
            if (keep) {
                values_.emplace_back(text_.substr(from, at_ - from));
            }
            if (peek(']')) {
                return true;
            }
            if (!peek(',')) {
                return false;
            }
        }
    }
    bool string(std::string* out) {
        if (!peek('"')) {
            return false;
        }
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (at_ >= text_.size()) {
                    return false;
                }
                const char e = text_[at_++];
                if (e == 'u') {
                    for (int i = 0; i < 4; ++i, ++at_) {
                        if (at_ >= text_.size() || std::isxdigit(static_cast<unsigned char>(text_[at_])) == 0) {
                            return false;
                        }
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
            } else if (out != nullptr) {
                out->push_back(c);
            }
        }
        return false;
    }
    bool number() {
        const auto digits = [this] {
            const std::size_t from = at_;
            while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
                ++at_;
            }
            return at_ - from;
        };
        peek('-');
        const std::size_t lead = at_;
        const std::size_t count = digits();
        if (count == 0 || (count > 1 && text_[lead] == '0')) {
            return false;
        }
        if (peek('.') && digits() == 0) {
            return false;
        }
        if (peek('e') || peek('E')) {
            if (!peek('+')) {
                peek('-');
            }
            if (digits() == 0) {
                return false;
            }
        }
        return true;
    }
    bool peek(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    bool found_ = false;
    std::vector<std::string> values_;
};

}  // namespace fuzz
