// The one place a source is opened: a file named by a path, standard input
// or bytes held in memory, each either plain or compressed. What a source
// holds is told by its first bytes, never by its name: gzip (a .px.gz) is
// inflated as it is read, and a zip archive serves one member as the file.
// Neither is ever decompressed whole into memory or onto disk. Any other
// compression or archive format (tar, xz, bzip2, 7z...) is refused by its
// signature. Member names are read as UTF-8 where the archive flags them so,
// else as CP437, whatever the process's locale.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "tabulo/io.hpp"

namespace tabulo {

enum class input_format { plain, gzip, zip };

// An opened source.
struct opened_input {
    // The PX file's bytes from its first byte; owns every layer beneath it.
    // Seeks only where the bytes are stored plain: a compressed source
    // answers -1, as a pipe does.
    std::unique_ptr<std::streambuf> stream;
    input_format format = input_format::plain;
    std::string member;  // the zip member read, "" for another format
    // The file beneath every layer, for progress reports; null for a stream
    // that is no file. Lives as long as `stream`.
    const input_file_buf* file = nullptr;
};

// A member of a zip archive as the archive's listing found it, for reading
// it again without listing the archive anew.
struct archive_member {
    std::string name;
    std::uint64_t offset = 0;  // of its local header, from the archive's first byte
};

// Opens the file at `path`. `member` names the zip member to read ("" picks
// the archive's only PX file); it is an error for a source that is no zip.
// Throws io_error when the file cannot be opened or read, content_error when
// compressed data is corrupt or cut short, or the archive does not hold one
// PX file (the message lists those it holds).
opened_input open_input(const std::string& path, const std::string& member = {}, interrupt_hook hook = {});

// The same over a stream the caller opened (standard input, bytes in
// memory), which the source then owns; `name` names it in messages.
opened_input open_input(std::unique_ptr<std::streambuf> base, const std::string& name,
                        const std::string& member = {}, interrupt_hook hook = {});

// The member of the zip archive at `path` that px_members found there.
opened_input open_member(const std::string& path, const archive_member& member, interrupt_hook hook = {});

// The PX files in the zip archive at `path`, in archive order: regular
// members whose name ends in ".px" (any case). Empty for a source that is
// no zip archive or cannot seek (a FIFO, which only its reader may take).
// Throws as open_input.
std::vector<archive_member> px_members(const std::string& path, interrupt_hook hook = {});

}  // namespace tabulo
