// What a front end reads: a file, standard input, bytes in memory or a URL,
// as a source value opened by open_source() as often as it is needed. A new kind of input is added here and in src/io alone: the
// binding and the command only name the source and open it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/inputs.hpp"
#include "tabulo/io.hpp"

namespace tabulo {

class source {
public:
    // A file named by a path; what it holds is told by its bytes.
    static source path(std::string path);
    // A name as a user writes it: an http:// or https:// URL, else a path
    // (a local file stays a path). Throws conversion_error (usage) for a URL
    // of another scheme (file://, ftp://).
    static source named(std::string text);
    // A descriptor already open (standard input), read from where it stands
    // and left open; `name` names it in messages. Never opened twice.
    static source descriptor(int fd, std::string name);
    static source standard_input();
    // Bytes held in memory, shared with `owner`, which keeps them alive and
    // is let go where the source and every stream over it are.
    static source bytes(std::string_view bytes, std::shared_ptr<const void> owner, std::string name);
    static source bytes(std::shared_ptr<const std::string> bytes, std::string name);

    // The zip member to read: "" the archive's only PX file.
    source& member(std::string name);
    // A member as the archive's listing found it: read without listing again.
    source& located(archive_member member);

    // In messages.
    const std::string& name() const noexcept { return name_; }
    // The path of a file source, else null (no file to compare an output to).
    const std::string* file_path() const noexcept { return kind_ == kind::path ? &text_ : nullptr; }
    const std::string& member_name() const noexcept { return member_; }

private:
    friend struct source_access;
    enum class kind { path, descriptor, bytes, url };

    kind kind_ = kind::path;
    std::string text_;  // the path or URL
    std::string name_;
    int fd_ = -1;
    std::string_view bytes_;
    std::shared_ptr<const void> owner_;
    std::string member_;
    std::optional<archive_member> located_;
};

// Opens `from` and layers what it holds (gzip, a zip member) over it. With
// `at`, the stream stands at that offset of the PX file: sought to where it
// can seek, else read up to. `opened.again` tells whether opening it again
// gives the same bytes (a file, held bytes; not a pipe nor a descriptor).
// Throws as open_input; io_error when the stream ends before `at`.
opened_input open_source(const source& from, const interrupt_hook& hook = {}, std::uint64_t at = 0);

// Opens `from` to be opened again later: a source that cannot give its bytes
// twice (a pipe, a FIFO, a descriptor) is read whole first and `from`
// becomes those bytes, under its own name. The member read is kept in `from`.
opened_input open_to_keep(source& from, const interrupt_hook& hook = {});

// The source's own bytes, no layer read through: a text that is no PX file.
std::unique_ptr<counted_input_buf> open_source_bytes(const source& from, const interrupt_hook& hook = {});

// The PX files in a zip archive, as px_members; empty for another source.
std::vector<archive_member> px_members(const source& from, const interrupt_hook& hook = {});

}  // namespace tabulo
