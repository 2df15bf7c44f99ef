#include "tabulo/source.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include <unistd.h>

#include "io_messages.hpp"
#include "url_input.hpp"

namespace tabulo {

// The one door to a source's fields for this file's functions.
struct source_access {
    // The source's own bytes, and whether opening it again gives them again.
    static std::unique_ptr<counted_input_buf> open(const source& from, const interrupt_hook& hook, bool& again);
    static opened_input layered(const source& from, std::unique_ptr<counted_input_buf> base,
                                const interrupt_hook& hook, bool again);
    static source& held(source& from, std::shared_ptr<const std::string> bytes);
};

namespace {

constexpr std::size_t block_size = std::size_t{64} * 1024;

// Bytes in memory, kept alive by their owner while a stream serves them.
class held_bytes_buf : public memory_input_buf {
public:
    held_bytes_buf(std::string_view bytes, std::shared_ptr<const void> owner, interrupt_hook hook)
        : owner_(std::move(owner)) {
        set_bytes(bytes.data(), bytes.size());
        set_hook(std::move(hook));
    }

private:
    std::shared_ptr<const void> owner_;
};

}  // namespace

std::unique_ptr<counted_input_buf> source_access::open(const source& from, const interrupt_hook& hook,
                                                       bool& again) {
    switch (from.kind_) {
    case source::kind::path: {
        auto file = std::make_unique<input_file_buf>(from.text_, hook);
        again = file->seekable();
        return file;
    }
    case source::kind::descriptor:
        again = false;
        return std::make_unique<input_file_buf>(from.fd_, from.name_, hook);
    case source::kind::url: {
        auto remote = std::make_unique<url_input_buf>(from.text_, hook);
        again = remote->seekable();
        return remote;
    }
    case source::kind::bytes:
        again = true;
        return std::make_unique<held_bytes_buf>(from.bytes_, from.owner_, hook);
    }
    return nullptr;
}

opened_input source_access::layered(const source& from, std::unique_ptr<counted_input_buf> base,
                                    const interrupt_hook& hook, bool again) {
    const bool counted = from.kind_ != source::kind::bytes;
    opened_input opened = from.located_ ? open_input(std::move(base), from.name_, *from.located_, hook)
                                        : open_input(std::move(base), from.name_, from.member_, hook);
    if (!counted) {
        opened.file = nullptr;
    }
    opened.again = again;
    return opened;
}

source& source_access::held(source& from, std::shared_ptr<const std::string> bytes) {
    from.kind_ = source::kind::bytes;
    from.bytes_ = *bytes;
    from.owner_ = std::move(bytes);
    from.text_.clear();
    from.fd_ = -1;
    return from;
}

source source::path(std::string path) {
    source made;
    made.kind_ = kind::path;
    made.name_ = path;
    made.text_ = std::move(path);
    return made;
}

source source::named(std::string text) {
    if (is_url(text)) {
        source made = path(std::move(text));
        made.kind_ = kind::url;
        return made;
    }
    // "scheme://": a URL of a kind not read, not a relative path.
    const std::size_t colon = text.find("://");
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0])) &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == colon) {
        throw conversion_error("'" + text + "': unsupported URL scheme '" + text.substr(0, colon) +
                                   "'; only http:// and https:// are read",
                               error_kind::usage);
    }
    return path(std::move(text));
}

source source::descriptor(int fd, std::string name) {
    source made;
    made.kind_ = kind::descriptor;
    made.fd_ = fd;
    made.name_ = std::move(name);
    return made;
}

source source::standard_input() { return descriptor(STDIN_FILENO, "standard input"); }

source source::bytes(std::string_view bytes, std::shared_ptr<const void> owner, std::string name) {
    source made;
    made.kind_ = kind::bytes;
    made.bytes_ = bytes;
    made.owner_ = std::move(owner);
    made.name_ = std::move(name);
    return made;
}

source source::bytes(std::shared_ptr<const std::string> bytes, std::string name) {
    const std::string_view view = *bytes;
    return source::bytes(view, std::move(bytes), std::move(name));
}

source& source::member(std::string name) {
    member_ = std::move(name);
    return *this;
}

source& source::located(archive_member member) {
    member_ = member.name;
    located_ = std::move(member);
    return *this;
}

opened_input open_source(const source& from, const interrupt_hook& hook, std::uint64_t at) {
    bool again = false;
    std::unique_ptr<counted_input_buf> base = source_access::open(from, hook, again);
    opened_input opened = source_access::layered(from, std::move(base), hook, again);
    if (at == 0) {
        return opened;
    }
    std::streambuf& input = *opened.stream;
    const auto offset = static_cast<std::streamoff>(at);
    if (input.pubseekpos(offset, std::ios_base::in) == std::streampos(offset)) {
        return opened;
    }
    // Compressed, or a pipe: read up to the offset.
    char skipped[4096];
    for (std::uint64_t left = at; left > 0;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof skipped));
        const std::streamsize got = input.sgetn(skipped, want);
        if (got <= 0) {
            throw io_error(io_messages::read_input_failed, from.name(), EIO);
        }
        left -= static_cast<std::uint64_t>(got);
    }
    return opened;
}

opened_input open_to_keep(source& from, const interrupt_hook& hook) {
    bool again = false;
    std::unique_ptr<counted_input_buf> base = source_access::open(from, hook, again);
    if (!again) {
        // Opened again it would give other bytes, or none: read once, kept.
        auto bytes = std::make_shared<std::string>();
        std::string block(block_size, '\0');
        for (;;) {
            const std::streamsize got = base->sgetn(block.data(), static_cast<std::streamsize>(block.size()));
            if (got <= 0) {
                break;
            }
            bytes->append(block.data(), static_cast<std::size_t>(got));
        }
        base.reset();
        source_access::held(from, std::move(bytes));
        base = source_access::open(from, hook, again);
    }
    opened_input opened = source_access::layered(from, std::move(base), hook, again);
    from.member(opened.member);
    return opened;
}

std::unique_ptr<counted_input_buf> open_source_bytes(const source& from, const interrupt_hook& hook) {
    bool again = false;
    return source_access::open(from, hook, again);
}

std::vector<archive_member> px_members(const source& from, const interrupt_hook& hook) {
    bool again = false;
    const std::unique_ptr<counted_input_buf> base = source_access::open(from, hook, again);
    return again ? px_members(*base, from.name()) : std::vector<archive_member>{};
}

}  // namespace tabulo
