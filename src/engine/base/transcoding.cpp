#include "base/transcoding.hpp"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/messages.hpp"
#include "base/errors.hpp"
#include "tabulo/engine.hpp"
#include "tabulo/text.hpp"

namespace tabulo {

std::size_t first_invalid_utf8(std::string_view text, bool& has_multibyte) noexcept {
    has_multibyte = false;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence(text, i);
        if (length == 0) {
            return i;
        }
        has_multibyte = true;
        i += length;
    }
    return std::string_view::npos;
}

std::string canonical_encoding(std::string_view name) {
    std::string lower;
    for (const char c : name) {
        if (c != ' ') {
            lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
    }
    if (lower == "utf8") {
        return "utf-8";
    }
    if (lower == "latin1" || lower == "latin-1" || lower == "iso8859-1" || lower == "iso88591") {
        return "iso-8859-1";
    }
    if (lower == "latin9" || lower == "latin-9" || lower == "iso8859-15" || lower == "iso885915") {
        return "iso-8859-15";
    }
    if (lower.starts_with("cp125") && lower.size() == 6) {
        return "windows-" + lower.substr(2);
    }
    return lower;
}

namespace {

// An iconv conversion between UTF-8 and `canonical` (`given` as the caller
// wrote it, for the message); null for UTF-8 itself.
void* open_conversion(const std::string& canonical, std::string_view given, bool to_utf8) {
    const auto refuse = [&given] {
        std::string message(messages::unknown_encoding);
        message += given;
        message += '\'';
        throw content_error(std::move(message), error_kind::encoding);
    };
    // iconv reads "" as the locale's set, a '/' as the start of options such
    // as //TRANSLIT, and stops at a NUL: none of them names a character set.
    if (canonical.empty() || canonical.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        refuse();
    }
    if (canonical == "utf-8") {
        return nullptr;
    }
    const iconv_t handle = to_utf8 ? ::iconv_open("UTF-8", canonical.c_str())
                                   : ::iconv_open(canonical.c_str(), "UTF-8");
    if (handle == reinterpret_cast<iconv_t>(-1)) {
        refuse();
    }
    return handle;
}

}  // namespace

decoder::decoder(std::string encoding)
    : encoding_(canonical_encoding(encoding)), handle_(open_conversion(encoding_, encoding, true)) {}

decoder::~decoder() {
    if (handle_ != nullptr) {
        ::iconv_close(static_cast<iconv_t>(handle_));
    }
}

namespace {

[[noreturn]] void throw_invalid(const std::string& encoding, std::uint64_t offset,
                                std::size_t at,
                                const std::function<error_place(std::size_t)>& where) {
    std::string message = messages::invalid_bytes_at(encoding, offset);
    if (!where) {
        throw content_error(std::move(message), error_kind::encoding);
    }
    message += messages::invalid_bytes_hint;
    throw_placed(error_kind::encoding, where(at), message);
}

}  // namespace

std::string decoder::decode(std::string_view bytes, std::uint64_t offset,
                            const std::function<error_place(std::size_t)>& where) const {
    if (handle_ == nullptr) {
        bool multibyte = false;
        if (const std::size_t bad = first_invalid_utf8(bytes, multibyte);
            bad != std::string_view::npos) {
            throw_invalid(encoding_, offset + bad, bad, where);
        }
        return std::string(bytes);
    }
    // Single-byte sets grow at most fourfold in UTF-8.
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in_ptr = const_cast<char*>(bytes.data());  // iconv's signature; it only reads
    std::size_t in_left = bytes.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    // iconv keeps shift state in its handle.
    const std::lock_guard guard(lock_);
    const auto handle = static_cast<iconv_t>(handle_);
    ::iconv(handle, nullptr, nullptr, nullptr, nullptr);
    while (in_left > 0) {
        if (::iconv(handle, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                const std::size_t used = static_cast<std::size_t>(out_ptr - out.data());
                out.resize(out.size() * 2);
                out_ptr = out.data() + used;
                out_left = out.size() - used;
                continue;
            }
            throw_invalid(encoding_, offset + (bytes.size() - in_left), bytes.size() - in_left, where);
        }
    }
    out.resize(static_cast<std::size_t>(out_ptr - out.data()));
    return out;
}

encoder::encoder(std::string encoding)
    : encoding_(canonical_encoding(encoding)), handle_(open_conversion(encoding_, encoding, false)) {}

encoder::~encoder() {
    if (handle_ != nullptr) {
        ::iconv_close(static_cast<iconv_t>(handle_));
    }
}

void encoder::encode(std::string_view text, std::string& out) const {
    if (try_encode(text, out) != std::string_view::npos) {
        std::string message(messages::unencodable_head);
        message += text;
        message += messages::unencodable_tail;
        message += encoding_;
        throw content_error(std::move(message), error_kind::encoding);
    }
}

std::size_t encoder::try_encode(std::string_view text, std::string& out) const {
    if (handle_ == nullptr) {
        out.append(text);
        return std::string_view::npos;
    }
    const std::size_t start = out.size();
    out.resize(start + text.size() * 4 + 16);
    char* in_ptr = const_cast<char*>(text.data());  // iconv's signature; it only reads
    std::size_t in_left = text.size();
    char* out_ptr = out.data() + start;
    std::size_t out_left = out.size() - start;
    const std::lock_guard guard(lock_);
    const auto handle = static_cast<iconv_t>(handle_);
    ::iconv(handle, nullptr, nullptr, nullptr, nullptr);
    for (;;) {
        // The last call, with no input, writes what a stateful set needs to end.
        const bool done = in_left == 0;
        const std::size_t result = done ? ::iconv(handle, nullptr, nullptr, &out_ptr, &out_left)
                                        : ::iconv(handle, &in_ptr, &in_left, &out_ptr, &out_left);
        if (result != static_cast<std::size_t>(-1)) {
            if (done) {
                break;
            }
            continue;
        }
        if (errno == E2BIG) {
            const std::size_t used = static_cast<std::size_t>(out_ptr - out.data());
            out.resize(out.size() * 2 + 16);
            out_ptr = out.data() + used;
            out_left = out.size() - used;
            continue;
        }
        out.resize(start);
        return text.size() - in_left;
    }
    out.resize(static_cast<std::size_t>(out_ptr - out.data()));
    return std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

namespace {

// Whether `text` in the set is `expected` (when given), or else holds no
// double quote and no control byte. A text the set cannot hold passes.
bool encodes_plainly(iconv_t handle, std::string_view text, const std::string* expected) {
    char buffer[1024];  // room for ASCII whole, with any mark or escape
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    ::iconv(handle, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(handle, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) ||
        ::iconv(handle, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
        return expected == nullptr;  // not in the set (or an expansion past reason)
    }
    const std::string_view bytes(buffer, static_cast<std::size_t>(out_ptr - buffer));
    if (expected != nullptr) {
        return bytes == *expected;
    }
    for (const char b : bytes) {
        const auto byte = static_cast<unsigned char>(b);
        if (byte < 0x20 || byte == 0x7F || byte == '"') {
            return false;
        }
    }
    return true;
}

bool probe_ascii_syntax(iconv_t handle) {
    // ASCII as a whole: a set that starts with a mark or shifts shows it.
    std::string ascii;
    for (char32_t c = 1; c < 0x80; ++c) {
        append_utf8(ascii, c);
    }
    if (!encodes_plainly(handle, ascii, &ascii)) {
        return false;
    }
    // Every other character of the Basic Multilingual Plane, the planes
    // above sampled, one at a time: the set's escapes show in each.
    std::string one;
    for (char32_t c = 0x80; c < 0x110000; c += c < 0x10000 ? 1 : 61) {
        if (c >= 0xD800 && c <= 0xDFFF) {
            continue;
        }
        one.clear();
        append_utf8(one, c);
        if (!encodes_plainly(handle, one, nullptr)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool encoder::keeps_ascii_syntax() const {
    if (handle_ == nullptr) {
        return true;
    }
    static std::mutex known_lock;
    static std::map<std::string, bool> known;
    {
        const std::lock_guard guard(known_lock);
        if (const auto found = known.find(encoding_); found != known.end()) {
            return found->second;
        }
    }
    bool keeps = false;
    {
        const std::lock_guard guard(lock_);
        keeps = probe_ascii_syntax(static_cast<iconv_t>(handle_));
    }
    const std::lock_guard guard(known_lock);
    known.emplace(encoding_, keeps);
    return keeps;
}

}  // namespace tabulo
