#include "tabulo/inputs.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <string_view>
#include <utility>

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <sys/stat.h>
#include <zlib.h>

#include "io_messages.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

namespace {

constexpr std::size_t block_size = std::size_t{64} * 1024;
// Enough for tar's magic, which stands at offset 257.
constexpr std::size_t sniff_size = 264;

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

struct foreign_format {
    std::size_t offset;
    std::string_view magic;
    const char* name;
    bool archive;  // else a compression
};

using namespace std::string_view_literals;

// Formats that are neither plain text, gzip nor zip, by their signature.
constexpr foreign_format foreign_formats[] = {
    {257, "ustar"sv, "tar", true},
    {0, "\xfd" "7zXZ\0"sv, "xz", false},
    {0, "\x28\xb5\x2f\xfd"sv, "zstd", false},
    {0, "LZIP"sv, "lzip", false},
    {0, "\x04\x22\x4d\x18"sv, "lz4", false},
    {0, "\x1f\x9d"sv, "compress (.Z)", false},
    {0, "\x5d\x00\x00"sv, "lzma", false},
    {0, "7z\xbc\xaf\x27\x1c"sv, "7z", true},
    {0, "Rar!\x1a\x07"sv, "rar", true},
    {0, "!<arch>\n"sv, "ar", true},
    {0, "070701"sv, "cpio", true},
    {0, "070702"sv, "cpio", true},
    {0, "070707"sv, "cpio", true},
    {0, "MSCF"sv, "cab", true},
    {0, "xar!"sv, "xar", true},
    {0, "PK\x07\x08"sv, "split zip", true},
    {0, "PK\x30\x30"sv, "split zip", true},
};

const foreign_format* foreign(std::string_view head) {
    // bzip2: "BZh" and the block size, a digit.
    static constexpr foreign_format bzip2{0, "BZh"sv, "bzip2", false};
    if (head.size() >= 4 && head.starts_with("BZh") && head[3] >= '1' && head[3] <= '9') {
        return &bzip2;
    }
    for (const foreign_format& format : foreign_formats) {
        if (head.size() >= format.offset + format.magic.size() &&
            head.substr(format.offset, format.magic.size()) == format.magic) {
            return &format;
        }
    }
    return nullptr;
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

[[noreturn]] void refuse(const foreign_format& format, std::string_view inside, const std::string& name) {
    std::string what = format.archive ? "unsupported archive: " : "unsupported compression: ";
    what += format.name;
    what += inside;
    throw_corrupt(what, name, format.archive ? "only zip archives are read" : "only gzip and zip are read");
}

std::string quoted(const std::string& member) { return '\'' + member + '\''; }

// ---------------------------------------------------------------------------
// Member names.

constexpr std::u16string_view cp437_high =
    u"ÇüéâäàåçêëèïîìÄÅ"
    u"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    u"áíóúñÑªº¿⌐¬½¼¡«»"
    u"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    u"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    u"αßΓπΣσµτΦΘΩδ∞φε∩"
    u"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";
static_assert(cp437_high.size() == 128);

// What zip tools read a name without the UTF-8 flag as.
std::string from_cp437(std::string_view raw) {
    std::string text;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        append_utf8(text, byte < 0x80 ? char32_t{byte} : char32_t{cp437_high[byte - 0x80]});
    }
    return text;
}

// libarchive turns member names into the charset of the calling thread's
// locale: UTF-8 while one of these lives, whatever the process's locale, so
// that the command and the module read the same names.
class utf8_names {
public:
    utf8_names() : previous_(locale() != locale_t{} ? ::uselocale(locale()) : locale_t{}) {}
    ~utf8_names() {
        if (previous_ != locale_t{}) {
            ::uselocale(previous_);
        }
    }
    utf8_names(const utf8_names&) = delete;
    utf8_names& operator=(const utf8_names&) = delete;

private:
    static locale_t locale() {
        static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
        return utf8;
    }
    locale_t previous_;
};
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

std::uint32_t u16(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8;
}

std::uint32_t u32(const char* p) { return u16(p) | u16(p + 2) << 16; }

std::uint64_t u64(const char* p) { return std::uint64_t{u32(p)} | std::uint64_t{u32(p + 4)} << 32; }

bool signature(const char* p, char third, char fourth) {
    return p[0] == 'P' && p[1] == 'K' && p[2] == third && p[3] == fourth;
}

// One pass over a zip archive's local headers through libarchive, from
// where `source` stands. Exceptions
// cannot cross libarchive's C frames: a callback keeps what it caught and
// the caller throws it again.
class zip_reader {
public:
    // `keep_tail`: the archive is read to its end (a pipe), and what follows
    // its last member is checked by check_end().
    zip_reader(std::streambuf& source, const std::string& name, bool keep_tail)
        : source_(source), name_(name), keep_tail_(keep_tail), owned_(archive_read_new()), archive_(owned_.get()) {
        if (archive_ == nullptr) {
            throw std::bad_alloc();
        }
        const utf8_names names;
        archive_read_support_format_zip(archive_);
        // Names without the UTF-8 flag are CP437, as zip tools read them.
        // Where iconv has no CP437 they stay bytes: next_member() refuses
        // those that are no UTF-8.
        archive_read_set_format_option(archive_, "zip", "hdrcharset", "CP437");
        archive_read_set_callback_data(archive_, this);
        archive_read_set_read_callback(archive_, &zip_reader::read);
        if (archive_read_open1(archive_) != ARCHIVE_OK) {
            fail("the zip archive cannot be read");
        }
    }
    zip_reader(const zip_reader&) = delete;
    zip_reader& operator=(const zip_reader&) = delete;

    // The next regular member's name; false at the last local header.
    bool next_member(std::string& member) {
        const utf8_names names;
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(archive_, &entry);
            if (status == ARCHIVE_EOF) {
                return false;
            }
            const char* path = entry != nullptr ? archive_entry_pathname(entry) : nullptr;
            if (status == ARCHIVE_WARN && path == nullptr) {
                fail("a member's name in the zip archive cannot be decoded");
            }
            // A warning still gives a header, but a damaged one (its sizes
            // disagree, say): nothing read after it could be trusted.
            if (status != ARCHIVE_OK) {
                fail(path != nullptr ? "the zip archive's member " + quoted(path) + " is damaged"
                                     : std::string("the zip archive cannot be read"));
            }
            if (archive_entry_filetype(entry) != AE_IFREG) {
                continue;
            }
            member = path != nullptr ? path : "";
            if (path == nullptr || !is_utf8(member)) {
                throw_corrupt("a member's name in the zip archive cannot be decoded", name_,
                              "neither UTF-8 nor CP437");
            }
            return true;
        }
    }

    // Up to `count` bytes of the current member, `member`; 0 at its end.
    std::size_t read_data(char* destination, std::size_t count, const std::string& member) {
        const la_ssize_t got = archive_read_data(archive_, destination, count);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        // A warning is a wrong CRC or size: the bytes are not those stored.
        fail(got == ARCHIVE_WARN ? "the zip archive's member " + quoted(member) + " is damaged"
                                 : "the zip archive's member " + quoted(member) + " cannot be read");
    }

    // After next_member() found no more: the central directory and the end
    // records follow the last member, then nothing. Only with keep_tail.
    void check_end() {
        const la_int64_t consumed = archive_filter_bytes(archive_, 0);
        if (consumed < 0) {
            fail("the zip archive cannot be read");
        }
        tail_at_ = static_cast<std::uint64_t>(consumed);
        char head[46];
        for (;;) {
            if (take(head, 4) != 4) {
                throw_corrupt("the zip archive ends early", name_, "in its central directory");
            }
            if (signature(head, '\x01', '\x02')) {
                need(head + 4, 42);
                skip(std::uint64_t{u16(head + 28)} + u16(head + 30) + u16(head + 32));
            } else if (signature(head, '\x06', '\x06')) {
                need(head + 4, 8);
                skip(u64(head + 4));
            } else if (signature(head, '\x06', '\x07')) {
                skip(16);
            } else if (signature(head, '\x05', '\x06')) {
                need(head + 4, 18);
                skip(u16(head + 20));
                if (take(head, 1) != 0) {
                    throw_corrupt("other data follows the end of the zip archive", name_, {});
                }
                return;
            } else {
                throw_corrupt("the zip archive's central directory is damaged", name_, {});
            }
        }
    }

private:
    [[noreturn]] void fail(const std::string& what) {
        if (caught_) {
            std::rethrow_exception(std::exchange(caught_, nullptr));
        }
        const char* detail = archive_error_string(archive_);
        throw_corrupt(what, name_, detail != nullptr ? detail : "");
    }

    struct block {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
        std::uint64_t start;  // from where reading began
    };

    static la_ssize_t read(archive*, void* self_pointer, const void** out) {
        auto& self = *static_cast<zip_reader*>(self_pointer);
        try {
            const auto want = static_cast<std::streamsize>(block_size);
            char* into = self.buffer_.get();
            if (self.keep_tail_) {
                // What libarchive has not consumed yet is kept for check_end().
                const la_int64_t consumed = archive_filter_bytes(self.archive_, 0);
                while (!self.kept_.empty() && consumed >= 0 &&
                       self.kept_.front().start + self.kept_.front().size <= static_cast<std::uint64_t>(consumed)) {
                    self.kept_.pop_front();
                }
                self.kept_.push_back({std::make_unique<char[]>(block_size), 0, self.fed_});
                into = self.kept_.back().bytes.get();
            }
            const std::streamsize got = self.source_.sgetn(into, want);
            const auto size = static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
            if (self.keep_tail_) {
                self.kept_.back().size = size;
            }
            self.fed_ += size;
            *out = into;
            return static_cast<la_ssize_t>(size);
        } catch (...) {
            self.caught_ = std::current_exception();
            return ARCHIVE_FATAL;
        }
    }

    // Bytes from tail_at_ on: those libarchive holds, then the source's.
    std::size_t take(char* out, std::size_t count) {
        std::size_t done = 0;
        for (const block& b : kept_) {
            if (done == count) {
                break;
            }
            if (tail_at_ >= b.start && tail_at_ < b.start + b.size) {
                const std::size_t from = static_cast<std::size_t>(tail_at_ - b.start);
                const std::size_t n = std::min(count - done, b.size - from);
                std::memcpy(out + done, b.bytes.get() + from, n);
                done += n;
                tail_at_ += n;
            }
        }
        if (done < count && tail_at_ >= fed_) {
            const std::streamsize got = source_.sgetn(out + done, static_cast<std::streamsize>(count - done));
            const auto size = static_cast<std::size_t>(std::max<std::streamsize>(got, 0));
            done += size;
            tail_at_ += size;
            fed_ += size;
        }
        return done;
    }

    void need(char* out, std::size_t count) {
        if (take(out, count) != count) {
            throw_corrupt("the zip archive ends early", name_, "in its central directory");
        }
    }

    void skip(std::uint64_t count) {
        char scratch[4096];
        while (count > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof scratch));
            need(scratch, n);
            count -= n;
        }
    }

    std::streambuf& source_;
    const std::string& name_;
    bool keep_tail_;
    // Freed also when the constructor throws.
    struct archive_free {
        void operator()(archive* a) const noexcept { archive_read_free(a); }
    };
    std::unique_ptr<archive, archive_free> owned_;
    archive* archive_;
    std::unique_ptr<char[]> buffer_{new char[block_size]};
    std::deque<block> kept_;
    std::uint64_t fed_ = 0;
    std::uint64_t tail_at_ = 0;
    std::exception_ptr caught_;
};

// Reads `count` bytes at `offset` from the archive's first byte.
void read_at(std::streambuf& source, std::streamoff origin, std::uint64_t offset, char* out,
             std::size_t count, const std::string& name) {
    const auto at = origin + static_cast<std::streamoff>(offset);
    if (source.pubseekpos(at, std::ios_base::in) != std::streampos(at) ||
        source.sgetn(out, static_cast<std::streamsize>(count)) != static_cast<std::streamsize>(count)) {
        throw_corrupt("the zip archive cannot be read", name, "it ends early");
    }
}

// The regular members of a zip archive that can seek, from its central
// directory: listed once, each then read by seeking to its local header.
// The archive must fill the source from its first byte to its last.
std::vector<archive_member> read_directory(std::streambuf& source, std::streamoff origin,
                                           const std::string& name) {
    const std::streamoff end = source.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end < origin) {
        throw_corrupt("the zip archive cannot be read", name, "it cannot seek");
    }
    const auto size = static_cast<std::uint64_t>(end - origin);
    // The end record: 22 bytes and a comment of up to 65535.
    std::string tail(static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535)), '\0');
    read_at(source, origin, size - tail.size(), tail.data(), tail.size(), name);
    std::size_t record = std::string::npos;
    bool some_record = false;
    for (std::size_t i = tail.size() >= 22 ? tail.size() - 22 + 1 : 0; i-- > 0;) {
        if (signature(tail.data() + i, '\x05', '\x06')) {
            some_record = true;
            if (i + 22 + u16(tail.data() + i + 20) == tail.size()) {
                record = i;
                break;
            }
        }
    }
    if (record == std::string::npos) {
        if (some_record) {
            throw_corrupt("other data follows the end of the zip archive", name, {});
        }
        throw_corrupt("the zip archive cannot be read", name, "it has no end of central directory record");
    }
    const char* eocd = tail.data() + record;
    const std::uint64_t eocd_at = size - tail.size() + record;
    std::uint64_t entries = u16(eocd + 10);
    std::uint64_t directory_size = u32(eocd + 12);
    std::uint64_t directory_at = u32(eocd + 16);
    std::uint64_t directory_end = eocd_at;
    bool split = u16(eocd + 4) != 0 || u16(eocd + 6) != 0 || u16(eocd + 8) != entries;
    char locator[20];
    if (eocd_at >= 20) {
        read_at(source, origin, eocd_at - 20, locator, sizeof locator, name);
        if (signature(locator, '\x06', '\x07')) {
            char eocd64[56];
            const std::uint64_t eocd64_at = u64(locator + 8);
            if (eocd64_at > eocd_at - 20 - sizeof eocd64) {
                throw_corrupt("the zip archive's end record is damaged", name, {});
            }
            read_at(source, origin, eocd64_at, eocd64, sizeof eocd64, name);
            if (!signature(eocd64, '\x06', '\x06')) {
                throw_corrupt("the zip archive's end record is damaged", name, {});
            }
            split = split || u32(eocd64 + 16) != 0 || u32(eocd64 + 20) != 0 || u64(eocd64 + 24) != u64(eocd64 + 32);
            entries = u64(eocd64 + 32);
            directory_size = u64(eocd64 + 40);
            directory_at = u64(eocd64 + 48);
            directory_end = eocd64_at;
        }
    }
    if (split) {
        throw_corrupt("unsupported archive: split zip", name, "only zip archives in one file are read");
    }
    if (directory_size > directory_end || directory_at != directory_end - directory_size) {
        // An archive that does not start where the source does: another one,
        // or other data, comes before the one that ends the source.
        throw_corrupt(directory_at < directory_end - std::min(directory_size, directory_end)
                          ? "other data follows the end of the zip archive"
                          : "the zip archive's end record is damaged",
                      name, {});
    }
    const auto at = origin + static_cast<std::streamoff>(directory_at);
    if (source.pubseekpos(at, std::ios_base::in) != std::streampos(at)) {
        throw_corrupt("the zip archive cannot be read", name, "it cannot seek");
    }
    std::vector<archive_member> members;
    std::uint64_t read = 0;
    std::string text;
    std::string extra;
    for (std::uint64_t k = 0; k < entries || read < directory_size; ++k) {
        char head[46];
        if (directory_size - read < sizeof head ||
            source.sgetn(head, sizeof head) != static_cast<std::streamsize>(sizeof head) ||
            !signature(head, '\x01', '\x02')) {
            throw_corrupt("the zip archive's central directory is damaged", name, {});
        }
        const std::uint32_t name_size = u16(head + 28);
        const std::uint32_t extra_size = u16(head + 30);
        const std::uint32_t comment_size = u16(head + 32);
        read += sizeof head + name_size + extra_size + comment_size;
        text.resize(name_size);
        extra.resize(std::size_t{extra_size} + comment_size);
        if (read > directory_size ||
            source.sgetn(text.data(), name_size) != static_cast<std::streamsize>(name_size) ||
            source.sgetn(extra.data(), static_cast<std::streamsize>(extra.size())) !=
                static_cast<std::streamsize>(extra.size())) {
            throw_corrupt("the zip archive's central directory is damaged", name, {});
        }
        std::uint64_t offset = u32(head + 42);
        // Zip64: the sizes and offset too large for their fields, in order.
        for (std::size_t e = 0; e + 4 <= extra_size;) {
            const std::uint32_t id = u16(extra.data() + e);
            const std::uint32_t length = u16(extra.data() + e + 2);
            if (e + 4 + length > extra_size) {
                break;
            }
            if (id == 0x0001) {
                std::size_t field = e + 4;
                for (const std::uint32_t declared : {u32(head + 24), u32(head + 20)}) {
                    if (declared == 0xffffffffU) {
                        field += 8;
                    }
                }
                if (u32(head + 42) == 0xffffffffU && field + 8 <= e + 4 + length) {
                    offset = u64(extra.data() + field);
                }
            }
            e += 4 + length;
        }
        std::string member;
        if ((u16(head + 8) & 0x800U) != 0) {
            if (!is_utf8(text)) {
                throw_corrupt("a member's name in the zip archive cannot be decoded", name,
                              "flagged as UTF-8, but it is not");
            }
            member = text;
        } else {
            member = from_cp437(text);
        }
        // As libarchive tells a regular file: by the file type of a Unix
        // mode where there is one, else a name that does not end in '/' nor is flagged a folder.
        const std::uint32_t attributes = u32(head + 38);
        const std::uint32_t mode = attributes >> 16;
        bool regular = !member.empty() && member.back() != '/';
        if ((u16(head + 4) >> 8) == 3 && (mode & S_IFMT) != 0) {
            regular = regular && S_ISREG(mode);
        } else {
            regular = regular && (attributes & 0x10U) == 0;
        }
        if (offset >= directory_at) {
            throw_corrupt("the zip archive's central directory is damaged", name, {});
        }
        if (regular) {
            members.push_back({std::move(member), offset});
        }
    }
    if (read != directory_size) {
        throw_corrupt("the zip archive's central directory is damaged", name, {});
    }
    return members;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += quoted(name);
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

// A zip member served as a stream. Over a source that can seek, the central
// directory is read (unless the caller listed it already) and the member
// alone is read at its offset. Over a pipe the archive is read once: the
// named member, or the first PX file, then the rest up to the archive's end,
// to make sure no other PX file was passed over and nothing follows.
class zip_buf : public std::streambuf {
public:
    zip_buf(std::unique_ptr<std::streambuf> source, std::string name, const std::string& wanted,
            const archive_member* located, interrupt_hook hook)
        : owned_(std::move(source)), source_(*owned_), name_(std::move(name)), hook_(std::move(hook)),
          out_(new char[block_size]) {
        const std::streamoff origin = source_.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        if (origin >= 0) {
            archive_member chosen;
            if (located != nullptr) {
                chosen = *located;
            } else {
                const std::vector<archive_member> members = read_directory(source_, origin, name_);
                std::vector<std::string> all;
                std::vector<std::string> px;
                for (const archive_member& m : members) {
                    all.push_back(m.name);
                    if (ends_with_px(m.name)) {
                        px.push_back(m.name);
                    }
                }
                const std::string picked = choose_member(all, px, wanted, name_);
                chosen = *std::find_if(members.begin(), members.end(),
                                       [&picked](const archive_member& m) { return m.name == picked; });
            }
            const auto at = origin + static_cast<std::streamoff>(chosen.offset);
            if (source_.pubseekpos(at, std::ios_base::in) != std::streampos(at)) {
                throw_corrupt("the zip archive cannot be read", name_, "it cannot seek");
            }
            reader_ = std::make_unique<zip_reader>(source_, name_, false);
            if (!reader_->next_member(member_) || member_ != chosen.name) {
                throw_corrupt("the zip archive's central directory does not match its members", name_,
                              quoted(chosen.name));
            }
            setg(out_.get(), out_.get(), out_.get());
            return;
        }
        reader_ = std::make_unique<zip_reader>(source_, name_, true);
        for (std::string member;;) {
            if (!reader_->next_member(member)) {
                if (!wanted.empty()) {
                    choose_member({}, {}, wanted, name_);  // throws: no such member
                }
                throw_corrupt("the zip archive holds no PX file", name_, {});
            }
            if (wanted.empty() ? ends_with_px(member) : member == wanted) {
                member_ = member;
                break;
            }
        }
        check_rest_ = true;
        named_ = !wanted.empty();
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
        const std::size_t got = reader_->read_data(out_.get(), block_size, member_);
        if (got == 0) {
            ended_ = true;
            if (check_rest_) {
                for (std::string member; reader_->next_member(member);) {
                    if (!named_ && ends_with_px(member)) {
                        throw_corrupt("the zip archive holds several PX files; name the member to read",
                                      name_, joined({member_, member}));
                    }
                }
                reader_->check_end();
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
    bool check_rest_ = false;
    bool named_ = false;
    bool ended_ = false;
    std::string member_;
    std::unique_ptr<zip_reader> reader_;
};

// The first bytes of `base`, up to sniff_size, without taking them: read
// and sought back where it can seek, looked at in its buffer where they are
// there already. Otherwise (a pipe serving a few bytes at a time) takes
// them and layers them back on.
std::string_view sniff(std::unique_ptr<std::streambuf>& base, char (&head)[sniff_size], const std::string& name) {
    using traits = std::streambuf::traits_type;
    const std::streamoff at = base->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (at >= 0) {
        const std::streamsize got = base->sgetn(head, sniff_size);
        if (base->pubseekpos(at, std::ios_base::in) != std::streampos(at)) {
            throw_corrupt("the file cannot be read again from its start", name, {});
        }
        return {head, static_cast<std::size_t>(std::max<std::streamsize>(got, 0))};
    }
    if (traits::eq_int_type(base->sgetc(), traits::eof())) {
        return {};
    }
    if (base->in_avail() >= static_cast<std::streamsize>(sniff_size)) {
        base->sgetn(head, sniff_size);
        for (std::size_t i = sniff_size; i-- > 0;) {
            base->sputbackc(head[i]);
        }
        return {head, sniff_size};
    }
    std::string prefix;
    while (prefix.size() < sniff_size) {
        // Past the signatures at the start, only tar's is left to wait for,
        // and a tar header has no line end before it: a PX file's first
        // statement, sent slowly, is not waited for.
        if (prefix.size() >= 8 && base->in_avail() <= 0 && prefix.find_first_of("\r\n") != std::string::npos) {
            break;
        }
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

opened_input layer(std::unique_ptr<std::streambuf> base, const std::string& name, const std::string& member,
                   const archive_member* located, const interrupt_hook& hook) {
    opened_input opened;
    opened.file = dynamic_cast<const counted_input_buf*>(base.get());
    char head[sniff_size] = {};
    const std::string_view magic = sniff(base, head, name);
    if (is_gzip(magic)) {
        std::unique_ptr<std::streambuf> inflated = std::make_unique<gzip_buf>(std::move(base), name, hook);
        char inner[sniff_size] = {};
        const std::string_view inner_magic = sniff(inflated, inner, name);
        if (const foreign_format* format = foreign(inner_magic)) {
            refuse(*format, " inside gzip", name);
        }
        if (is_gzip(inner_magic) || is_zip(inner_magic)) {
            throw_corrupt(is_gzip(inner_magic) ? "unsupported compression: gzip inside gzip"
                                               : "unsupported archive: zip inside gzip",
                          name, "only gzip and zip are read");
        }
        if (!member.empty() || located != nullptr) {
            throw_corrupt("a member was named, but the file is no zip archive", name, {});
        }
        opened.stream = std::move(inflated);
        opened.format = input_format::gzip;
    } else if (is_zip(magic)) {
        auto zip = std::make_unique<zip_buf>(std::move(base), name, member, located, hook);
        opened.member = zip->member();
        opened.stream = std::move(zip);
        opened.format = input_format::zip;
    } else if (const foreign_format* format = foreign(magic)) {
        refuse(*format, "", name);
    } else if (!member.empty() || located != nullptr) {
        throw_corrupt("a member was named, but the file is no zip archive", name, {});
    } else {
        opened.stream = std::move(base);
    }
    return opened;
}

}  // namespace

opened_input open_input(std::unique_ptr<std::streambuf> base, const std::string& name,
                        const std::string& member, interrupt_hook hook) {
    return layer(std::move(base), name, member, nullptr, hook);
}

opened_input open_input(std::unique_ptr<std::streambuf> base, const std::string& name,
                        const archive_member& located, interrupt_hook hook) {
    return layer(std::move(base), name, {}, &located, hook);
}

std::vector<archive_member> px_members(std::streambuf& base, const std::string& name) {
    const std::streamoff origin = base.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (origin < 0) {
        return {};
    }
    char head[sniff_size] = {};
    const std::streamsize got = base.sgetn(head, sniff_size);
    if (!is_zip({head, static_cast<std::size_t>(std::max<std::streamsize>(got, 0))})) {
        return {};
    }
    std::vector<archive_member> px = read_directory(base, origin, name);
    std::erase_if(px, [](const archive_member& m) { return !ends_with_px(m.name); });
    return px;
}

}  // namespace tabulo
