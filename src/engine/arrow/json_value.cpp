#include "arrow/json_value.hpp"

#include <cstdint>

#include "tabulo/engine.hpp"

namespace tabulo {

namespace {

class json_parser {
public:
    explicit json_parser(std::string_view text) : text_(text) {}

    json_value document() {
        json_value value = parse(0);
        skip_space();
        if (at_ != text_.size()) {
            fail();
        }
        return value;
    }

private:
    [[noreturn]] void fail() const {
        throw content_error("invalid JSON at byte " + std::to_string(at_), error_kind::syntax);
    }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' ||
                                      text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool take(char c) {
        skip_space();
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

    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) == w) {
            at_ += w.size();
            return true;
        }
        return false;
    }

    json_value parse(int depth) {
        if (depth > 64) {
            fail();
        }
        skip_space();
        if (at_ >= text_.size()) {
            fail();
        }
        json_value value;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = json_value::type::object;
            if (take('}')) {
                return value;
            }
            do {
                skip_space();
                std::string key = string();
                expect(':');
                value.members.emplace_back(std::move(key), parse(depth + 1));
            } while (take(','));
            expect('}');
        } else if (c == '[') {
            ++at_;
            value.kind = json_value::type::array;
            if (take(']')) {
                return value;
            }
            do {
                value.items.push_back(parse(depth + 1));
            } while (take(','));
            expect(']');
        } else if (c == '"') {
            value.kind = json_value::type::string;
            value.text = string();
        } else if (word("true") || word("false")) {
            value.kind = json_value::type::boolean;
            value.boolean = text_[at_ - 1] == 'e' && text_[at_ - 2] == 'u';
        } else if (word("null")) {
        } else {
            const std::size_t start = at_;
            while (at_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[at_]) != std::string_view::npos) {
                ++at_;
            }
            if (at_ == start) {
                fail();
            }
            value.kind = json_value::type::number;
            value.text = std::string(text_.substr(start, at_ - start));
        }
        return value;
    }

    unsigned hex4() {
        if (at_ + 4 > text_.size()) {
            fail();
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            code <<= 4;
            if (h >= '0' && h <= '9') {
                code |= static_cast<unsigned>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                code |= static_cast<unsigned>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                code |= static_cast<unsigned>(h - 'A' + 10);
            } else {
                fail();
            }
        }
        return code;
    }

    static void put_utf8(std::string& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    std::string string() {
        if (at_ >= text_.size() || text_[at_] != '"') {
            fail();
        }
        ++at_;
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
                    std::uint32_t code = hex4();
                    if (code >= 0xD800 && code < 0xDC00 && word("\\u")) {
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) {
                            fail();
                        }
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    put_utf8(out, code);
                    break;
                }
                default: fail();
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

const json_value* json_value::get(std::string_view name) const {
    for (const auto& [key, value] : members) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

json_value parse_json(std::string_view text) { return json_parser(text).document(); }

}  // namespace tabulo
