// Statements given beside a table, for the PX file written from it: PX
// syntax as a file's header writes it, or a JSON list.
#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "messages.hpp"
#include "statement_reader.hpp"
#include "tabulo/table_px.hpp"
#include "transcoding.hpp"

namespace tabulo {

namespace {

// A text read in place.
class text_buffer : public std::streambuf {
public:
    explicit text_buffer(std::string_view text) {
        char* begin = const_cast<char*>(text.data());  // only read
        setg(begin, begin, begin + text.size());
    }
};

// Just the JSON this list needs: arrays, objects, strings, null; numbers
// and booleans are read as their text.
class json_reader {
public:
    explicit json_reader(std::string_view text) : text_(text) {}

    std::vector<statement> statements() {
        std::vector<statement> out;
        expect('[');
        if (!take(']')) {
            do {
                out.push_back(one_statement());
            } while (take(','));
            expect(']');
        }
        space();
        if (at_ != text_.size()) {
            fail();
        }
        return out;
    }

private:
    statement one_statement() {
        statement s;
        s.line = line_;
        expect('{');
        bool has_value = false;
        if (!take('}')) {
            do {
                const std::string key = string();
                expect(':');
                if (key == "keyword") {
                    s.keyword = string();
                } else if (key == "language") {
                    s.language = null_or_string();
                } else if (key == "subkeys") {
                    for (const std::string& subkey : texts()) {
                        s.subkeys.push_back(subkey);
                    }
                } else if (key == "value" || key == "values") {
                    for (const std::string& value : texts()) {
                        s.values.push_back(value);
                    }
                    has_value = true;
                } else {
                    fail();
                }
            } while (take(','));
            expect('}');
        }
        if (s.keyword.empty() || !has_value) {
            fail();
        }
        return s;
    }

    // One text, or a list of them.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        if (!take('[')) {
            out.push_back(scalar());
            return out;
        }
        if (!take(']')) {
            do {
                out.push_back(scalar());
            } while (take(','));
            expect(']');
        }
        return out;
    }

    std::string null_or_string() {
        space();
        if (text_.substr(at_).starts_with("null")) {
            at_ += 4;
            return {};
        }
        return string();
    }

    // A string, or a number written as it stands.
    std::string scalar() {
        space();
        if (at_ < text_.size() && text_[at_] != '"') {
            const std::size_t begin = at_;
            while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 ||
                                          text_[at_] == '-' || text_[at_] == '+' || text_[at_] == '.')) {
                ++at_;
            }
            if (at_ == begin) {
                fail();
            }
            return std::string(text_.substr(begin, at_ - begin));
        }
        return string();
    }

    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (at_ >= text_.size()) {
                fail();
            }
            const char c = text_[at_++];
            if (c == '"') {
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                fail();
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= text_.size()) {
                fail();
            }
            const char e = text_[at_++];
            switch (e) {
                case '"': case '\\': case '/': out.push_back(e); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t code = hex4();
                    if (code >= 0xD800 && code < 0xDC00) {  // a surrogate pair
                        if (!text_.substr(at_).starts_with("\\u")) {
                            fail();
                        }
                        at_ += 2;
                        const char32_t low = hex4();
                        if (low < 0xDC00 || low >= 0xE000) {
                            fail();
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        fail();
                    }
                    append_utf8(out, code);
                    break;
                }
                default: fail();
            }
        }
    }

    char32_t hex4() {
        if (at_ + 4 > text_.size()) {
            fail();
        }
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            code <<= 4;
            if (c >= '0' && c <= '9') code |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') code |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') code |= static_cast<char32_t>(c - 'A' + 10);
            else fail();
        }
        return code;
    }

    void space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r')) {
            line_ += text_[at_] == '\n' ? 1 : 0;
            ++at_;
        }
    }

    bool take(char c) {
        space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char c) {
        if (!take(c)) {
            fail();
        }
    }

    [[noreturn]] void fail() const {
        error_place place;
        place.line = line_;
        throw_placed(error_kind::syntax, place, std::string(messages::statements_bad_json));
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::uint64_t line_ = 1;
};

}  // namespace

std::vector<statement> read_statement_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    bool has_multibyte = false;
    if (const std::size_t bad = first_invalid_utf8(text, has_multibyte); bad != std::string_view::npos) {
        std::string message(messages::invalid_bytes_head);
        message += "utf-8";
        message += messages::invalid_bytes_offset;
        message += std::to_string(bad);
        throw content_error(std::move(message), error_kind::encoding);
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '[') {
        return json_reader(text).statements();
    }
    // As a file's header, up to the data line that ends it.
    std::string header(text);
    header += "\nDATA=\n";
    text_buffer input(header);
    counting_reader reader(input);
    const metadata_bounds bounds;
    const std::function<void()> no_poll;
    poller progress(no_poll);
    std::uint64_t line = 1;
    std::vector<statement> out;
    for (const statement_text& item : read_statement_texts(reader, bounds, progress, reporter(), line)) {
        statement s = parse_statement(item.bytes, item.line);
        if (s.keyword.empty()) {
            error_place place;
            place.line = item.line;
            throw_placed(error_kind::syntax, place, std::string(messages::statements_no_keyword));
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tabulo
