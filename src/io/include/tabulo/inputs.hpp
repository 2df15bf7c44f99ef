// What a source holds, read through: plain or compressed, whatever kind of
// source it is (tabulo/source.hpp opens them). What a source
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
    // The source's own bytes beneath every layer, for progress reports; null
    // where they are not counted (bytes in memory). Lives as long as `stream`.
    const counted_input_buf* file = nullptr;
    // Whether opening the source again gives the same bytes, for reading
    // them on other threads or once more: false for a pipe.
    bool again = false;
};

// A member of a zip archive as the archive's listing found it, for reading
// it again without listing the archive anew.
struct archive_member {
    std::string name;
    std::uint64_t offset = 0;  // of its local header, from the archive's first byte
};

// Reads `base`, a stream the caller opened, which the source then owns;
// `name` names it in messages. `member` names the zip member to read (""
// picks the archive's only PX file); it is an error for a source that is no
// zip. Throws io_error when the source cannot be read, content_error when
// compressed data is corrupt or cut short, or the archive does not hold one
// PX file (the message lists those it holds). Front ends open a source
// through open_source() (tabulo/source.hpp).
opened_input open_input(std::unique_ptr<std::streambuf> base, const std::string& name,
                        const std::string& member = {}, interrupt_hook hook = {});

// The member of the zip archive `base` that px_members found there.
opened_input open_input(std::unique_ptr<std::streambuf> base, const std::string& name,
                        const archive_member& located, interrupt_hook hook = {});

// The PX files in the zip archive `base`, in archive order: regular members
// whose name ends in ".px" (any case). Empty for a source that is no zip
// archive or cannot seek (a FIFO, which only its reader may take). Throws
// as open_input.
std::vector<archive_member> px_members(std::streambuf& base, const std::string& name);

}  // namespace tabulo
