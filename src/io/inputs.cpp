#include "tabulo/inputs.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "io_messages.hpp"

namespace tabulo {

namespace {

constexpr std::size_t block_size = std::size_t{64} * 1024;
constexpr std::size_t magic_size = 4;

void call(const interrupt_hook& hook) {
    if (hook) {
        hook(io_pause::block);
    }
}

bool is_gzip(std::string_view head) { return head.size() >= 2 && head[0] == '\x1f' && head[1] == '\x8b'; }

// A local file header, or the end record of an archive with no members.
bool is_zip(std::string_view head) {
    return head.size() >= 4 && head.substr(0, 2) == "PK" &&
           ((head[2] == '\x03' && head[3] == '\x04') || (head[2] == '\x05' && head[3] == '\x06'));
}

bool ends_with_px(std::string_view name) {
    if (name.size() < 3) {
        return false;
    }
    const std::string_view tail = name.substr(name.size() - 3);
    return tail[0] == '.' && (tail[1] == 'p' || tail[1] == 'P') && (tail[2] == 'x' || tail[2] == 'X');
}

[[noreturn]] void throw_corrupt(std::string_view what, const std::string& name, std::string_view detail) {
    std::string message(io_messages::read_input_failed);
    message += " '";
    message += name;
    message += "': ";
    message += what;
    if (!detail.empty()) {
        message += " (";
        message += detail;
        message += ')';
    }
    throw content_error(std::move(message), error_kind::archive);
}

// Bytes a source served before it was known what it holds, then the rest of
// the source. Only a source that gave fewer bytes than a signature on its
// first read needs this: a pipe, which cannot seek anyway.
class prefixed_buf : public std::streambuf {
public:
    prefixed_buf(std::string prefix, std::unique_ptr<std::streambuf> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)), buffer_(new char[block_size]) {
        setg(prefix_.data(), prefix_.data(), prefix_.data() + prefix_.size());
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        const std::streamsize got = rest_->sgetn(buffer_.get(), static_cast<std::streamsize>(block_size));
        setg(buffer_.get(), buffer_.get(), buffer_.get() + std::max<std::streamsize>(got, 0));
        return got > 0 ? traits_type::to_int_type(*gptr()) : traits_type::eof();
    }

private:
    std::string prefix_;
    std::unique_ptr<std::streambuf> rest_;
    std::unique_ptr<char[]> buffer_;
};

// gzip inflated block by block; members written one after another read as
// one stream, as gzip itself reads them.
class gzip_buf : public std::streambuf {
public:
    gzip_buf(std::unique_ptr<std::streambuf> compressed, std::string name, interrupt_hook hook)
        : compressed_(std::move(compressed)), name_(std::move(name)), hook_(std::move(hook)),
          in_(new char[block_size]), out_(new char[block_size]) {
        // 15 + 32: the largest window, and the gzip header detected.
        if (inflateInit2(&stream_, 15 + 32) != Z_OK) {
            throw std::bad_alloc();
        }
        setg(out_.get(), out_.get(), out_.get());
    }
    ~gzip_buf() override { inflateEnd(&stream_); }
    gzip_buf(const gzip_buf&) = delete;
    gzip_buf& operator=(const gzip_buf&) = delete;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        for (;;) {
            if (stream_.avail_in == 0 && !refill()) {
                if (!member_ended_) {
                    throw_corrupt("the gzip data ends early", name_, {});
                }
                return traits_type::eof();
            }
            if (member_ended_) {
                inflateReset(&stream_);
                member_ended_ = false;
            }
            call(hook_);
            stream_.next_out = reinterpret_cast<Bytef*>(out_.get());
            stream_.avail_out = static_cast<uInt>(block_size);
            const int status = inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                member_ended_ = true;
            } else if (status != Z_OK && status != Z_BUF_ERROR) {
                throw_corrupt("the gzip data is corrupt", name_,
                              stream_.msg != nullptr ? stream_.msg : "");
            }
            const std::size_t produced = block_size - stream_.avail_out;
            if (produced > 0) {
                setg(out_.get(), out_.get(), out_.get() + produced);
                return traits_type::to_int_type(*gptr());
            }
        }
    }

private:
    bool refill() {
        const std::streamsize got = compressed_->sgetn(in_.get(), static_cast<std::streamsize>(block_size));
        stream_.next_in = reinterpret_cast<Bytef*>(in_.get());
        stream_.avail_in = static_cast<uInt>(std::max<std::streamsize>(got, 0));
        return got > 0;
    }

    std::unique_ptr<std::streambuf> compressed_;
    std::string name_;
    interrupt_hook hook_;
    std::unique_ptr<char[]> in_;
    std::unique_ptr<char[]> out_;
    z_stream stream_{};
    bool member_ended_ = false;
};

// One pass over a zip archive through libarchive, reading the archive's
// bytes from a stream buffer. Exceptions cannot cross libarchive's C frames:
// a callback keeps what it caught and the caller throws it again.
class zip_reader {
public:
    zip_reader(std::streambuf& source, std::streamoff origin, bool seekable, const std::string& name)
        : source_(source), origin_(origin), name_(name), archive_(archive_read_new()),
          buffer_(new char[block_size]) {
        if (archive_ == nullptr) {
            throw std::bad_alloc();
        }
        archive_read_support_format_zip(archive_);
        archive_read_set_callback_data(archive_, this);
        archive_read_set_read_callback(archive_, &zip_reader::read);
        if (seekable) {
            archive_read_set_seek_callback(archive_, &zip_reader::seek);
            archive_read_set_skip_callback(archive_, &zip_reader::skip);
        }
        check(archive_read_open1(archive_));
    }
    ~zip_reader() { archive_read_free(archive_); }
    zip_reader(const zip_reader&) = delete;
    zip_reader& operator=(const zip_reader&) = delete;

    // The next regular member's name; false at the archive's end.
    bool next_member(std::string& member) {
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(archive_, &entry);
            if (status == ARCHIVE_EOF) {
                return false;
            }
            check(status);
            if (archive_entry_filetype(entry) != AE_IFREG) {
                continue;
            }
            const char* utf8 = archive_entry_pathname_utf8(entry);
            const char* plain = utf8 != nullptr ? utf8 : archive_entry_pathname(entry);
            member = plain != nullptr ? plain : "";
            return true;
        }
    }

    // Up to `count` bytes of the current member; 0 at its end.
    std::size_t read_data(char* destination, std::size_t count) {
        const la_ssize_t got = archive_read_data(archive_, destination, count);
        if (got < 0) {
            check(static_cast<int>(got));
        }
        return static_cast<std::size_t>(got);
    }

private:
    void check(int status) {
        if (status >= ARCHIVE_WARN) {
            return;
        }
        if (caught_) {
            std::rethrow_exception(std::exchange(caught_, nullptr));
        }
        const char* detail = archive_error_string(archive_);
        throw_corrupt("the zip archive cannot be read", name_, detail != nullptr ? detail : "");
    }

    static la_ssize_t read(archive*, void* self_pointer, const void** block) {
        auto& self = *static_cast<zip_reader*>(self_pointer);
        try {
            const std::streamsize got =
                self.source_.sgetn(self.buffer_.get(), static_cast<std::streamsize>(block_size));
            *block = self.buffer_.get();
            return std::max<std::streamsize>(got, 0);
        } catch (...) {
            self.caught_ = std::current_exception();
            return ARCHIVE_FATAL;
        }
    }

    static la_int64_t seek(archive*, void* self_pointer, la_int64_t offset, int whence) {
        auto& self = *static_cast<zip_reader*>(self_pointer);
        try {
            const std::ios_base::seekdir direction = whence == SEEK_SET   ? std::ios_base::beg
                                                     : whence == SEEK_CUR ? std::ios_base::cur
                                                                          : std::ios_base::end;
            const std::streamoff base = direction == std::ios_base::beg ? self.origin_ : 0;
            const std::streamoff at =
                self.source_.pubseekoff(base + offset, direction, std::ios_base::in);
            return at < 0 ? ARCHIVE_FATAL : at - self.origin_;
        } catch (...) {
            self.caught_ = std::current_exception();
            return ARCHIVE_FATAL;
        }
    }

    static la_int64_t skip(archive* archive_pointer, void* self_pointer, la_int64_t request) {
        auto& self = *static_cast<zip_reader*>(self_pointer);
        const la_int64_t before = seek(archive_pointer, self_pointer, 0, SEEK_CUR);
        if (before < 0 || seek(archive_pointer, self_pointer, request, SEEK_CUR) < 0) {
            self.caught_ = nullptr;
            return 0;  // libarchive reads over what it cannot skip
        }
        return request;
    }

    std::streambuf& source_;
    std::streamoff origin_;
    const std::string& name_;
    archive* archive_;
    std::unique_ptr<char[]> buffer_;
    std::exception_ptr caught_;
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += '\'';
        text += name;
        text += '\'';
    }
    return text;
}

// What to read of an archive whose members are `all` (regular files) with
// `px` among them: the named member, else the only PX file, else the only
// member.
std::string choose_member(const std::vector<std::string>& all, const std::vector<std::string>& px,
                          const std::string& wanted, const std::string& name) {
    if (!wanted.empty()) {
        if (std::find(all.begin(), all.end(), wanted) == all.end()) {
            std::string detail = "it holds no member '" + wanted + "'";
            if (!px.empty()) {
                detail += "; its PX files: " + joined(px);
            }
            throw_corrupt("no such member in the zip archive", name, detail);
        }
        return wanted;
    }
    if (px.size() == 1) {
        return px.front();
    }
    if (px.empty() && all.size() == 1) {
        return all.front();
    }
    if (px.empty()) {
        throw_corrupt("the zip archive holds no PX file", name, {});
    }
    throw_corrupt("the zip archive holds several PX files; name the member to read", name, joined(px));
}

// A zip member served as a stream. Over a source that can seek, the archive
// is read twice: once to list its members, then again up to the one read.
// Over a pipe it is read once: the named member, or the first PX file, and
// the rest is read at the member's end to make sure no other PX file was
// passed over.
class zip_buf : public std::streambuf {
public:
    zip_buf(std::unique_ptr<std::streambuf> source, std::string name, const std::string& wanted,
            interrupt_hook hook)
        : owned_(std::move(source)), source_(*owned_), name_(std::move(name)), hook_(std::move(hook)),
          out_(new char[block_size]) {
        origin_ = source_.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        seekable_ = origin_ >= 0;
        if (seekable_) {
            std::vector<std::string> all;
            std::vector<std::string> px;
            {
                zip_reader listing(source_, origin_, true, name_);
                for (std::string member; listing.next_member(member);) {
                    all.push_back(member);
                    if (ends_with_px(member)) {
                        px.push_back(member);
                    }
                }
            }
            member_ = choose_member(all, px, wanted, name_);
            if (source_.pubseekpos(origin_, std::ios_base::in) != origin_) {
                throw_corrupt("the zip archive cannot be read again", name_, {});
            }
        }
        reader_ = std::make_unique<zip_reader>(source_, origin_, seekable_, name_);
        for (std::string member;;) {
            if (!reader_->next_member(member)) {
                if (!wanted.empty()) {
                    choose_member({}, {}, wanted, name_);  // throws: no such member
                }
                throw_corrupt("the zip archive holds no PX file", name_, {});
            }
            if (seekable_ ? member == member_ : (wanted.empty() ? ends_with_px(member) : member == wanted)) {
                member_ = member;
                break;
            }
        }
        check_rest_ = !seekable_ && wanted.empty();
        setg(out_.get(), out_.get(), out_.get());
    }

    const std::string& member() const noexcept { return member_; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (ended_) {
            return traits_type::eof();
        }
        call(hook_);
        const std::size_t got = reader_->read_data(out_.get(), block_size);
        if (got == 0) {
            ended_ = true;
            if (check_rest_) {
                for (std::string member; reader_->next_member(member);) {
                    if (ends_with_px(member)) {
                        throw_corrupt("the zip archive holds several PX files; name the member to read",
                                      name_, joined({member_, member}));
                    }
                }
            }
            return traits_type::eof();
        }
        setg(out_.get(), out_.get(), out_.get() + got);
        return traits_type::to_int_type(*gptr());
    }

private:
    std::unique_ptr<std::streambuf> owned_;
    std::streambuf& source_;
    std::string name_;
    interrupt_hook hook_;
    std::unique_ptr<char[]> out_;
    std::streamoff origin_ = -1;
    bool seekable_ = false;
    bool check_rest_ = false;
    bool ended_ = false;
    std::string member_;
    std::unique_ptr<zip_reader> reader_;
};

// Looks at the first bytes of `base` without taking them, where they are in
// its buffer already, as they are for a file or bytes in memory. Otherwise
// (a pipe serving a byte at a time) takes them and layers them back on.
std::string_view sniff(std::unique_ptr<std::streambuf>& base, char (&head)[magic_size]) {
    using traits = std::streambuf::traits_type;
    if (traits::eq_int_type(base->sgetc(), traits::eof())) {
        return {};
    }
    if (base->in_avail() >= static_cast<std::streamsize>(magic_size)) {
        base->sgetn(head, magic_size);
        for (std::size_t i = magic_size; i-- > 0;) {
            base->sputbackc(head[i]);
        }
        return {head, magic_size};
    }
    std::string prefix;
    while (prefix.size() < magic_size) {
        const traits::int_type c = base->sbumpc();
        if (traits::eq_int_type(c, traits::eof())) {
            break;
        }
        prefix.push_back(traits::to_char_type(c));
    }
    std::copy(prefix.begin(), prefix.end(), head);
    const std::size_t size = prefix.size();
    base = std::make_unique<prefixed_buf>(std::move(prefix), std::move(base));
    return {head, size};
}

opened_input layer(std::unique_ptr<std::streambuf> base, const std::string& name,
                   const std::string& member, const interrupt_hook& hook) {
    opened_input opened;
    opened.file = dynamic_cast<const input_file_buf*>(base.get());
    char head[magic_size] = {};
    const std::string_view magic = sniff(base, head);
    if (is_gzip(magic)) {
        opened.stream = std::make_unique<gzip_buf>(std::move(base), name, hook);
        opened.format = input_format::gzip;
    } else if (is_zip(magic)) {
        auto zip = std::make_unique<zip_buf>(std::move(base), name, member, hook);
        opened.member = zip->member();
        opened.stream = std::move(zip);
        opened.format = input_format::zip;
    } else if (!member.empty()) {
        throw_corrupt("a member was named, but the file is no zip archive", name, {});
    } else {
        opened.stream = std::move(base);
    }
    return opened;
}

}  // namespace

opened_input open_input(const std::string& path, const std::string& member, interrupt_hook hook) {
    return layer(std::make_unique<input_file_buf>(path, hook), path, member, hook);
}

opened_input open_input(std::unique_ptr<std::streambuf> base, const std::string& name,
                        const std::string& member, interrupt_hook hook) {
    return layer(std::move(base), name, member, hook);
}

std::vector<std::string> px_members(const std::string& path, interrupt_hook hook) {
    std::unique_ptr<std::streambuf> file = std::make_unique<input_file_buf>(path, hook);
    char head[magic_size] = {};
    if (!is_zip(sniff(file, head))) {
        return {};
    }
    const std::streamoff origin = file->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    zip_reader listing(*file, origin, origin >= 0, path);
    std::vector<std::string> px;
    for (std::string member; listing.next_member(member);) {
        if (ends_with_px(member)) {
            px.push_back(member);
        }
    }
    return px;
}

}  // namespace tabulo
