// An opened cube: its metadata, read once in the decoded reading, and the
// source its data is read from again by each export. No Python here: every
// member may be called without the interpreter lock, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <variant>

#include "tabulo/engine.hpp"
#include "tabulo/io.hpp"

namespace tabulo {

class cube {
public:
    // A file named by a path, opened again for each export; one that cannot
    // seek back (a pipe, a FIFO) is read whole at once and its bytes kept,
    // so that path() is null then. `choices` gives the encoding and
    // language; it is read in the decoded reading. A gzip or zip source is
    // read through (`member` names a zip's member, "" its only PX file).
    // Throws io_error for the file, content_error for what it says.
    static cube from_path(std::string path, const read_choices& choices, const std::string& member,
                          const interrupt_hook& hook = {});
    // The whole file, held in memory (compressed, if it came so). `hook` is
    // called now and then while the metadata is read, and may throw to stop.
    static cube from_bytes(std::shared_ptr<const std::string> bytes, const read_choices& choices,
                           const std::string& member, const interrupt_hook& hook = {});

    const std::shared_ptr<const cube_metadata>& metadata() const noexcept { return metadata_; }

    // A stream over the source standing on the first byte of the data
    // section; where the source is stored plain it seeks to absolute
    // positions of the source (KEYS rows).
    // `hook` runs while a file blocks and per block read, held bytes too.
    // Throws io_error when a path can no longer be opened or read.
    std::unique_ptr<std::streambuf> open_data(const interrupt_hook& hook = {}) const;

    // The path of a file source, or null for bytes.
    const std::string* path() const noexcept { return std::get_if<std::string>(&source_); }

    // The zip member read, "" when the source is no zip archive.
    const std::string& member() const noexcept { return member_; }

    // Brings `input`, a stream over the source at its first byte, to the
    // data section: by seeking, or by reading up to it where it cannot seek.
    void position_at_data(std::streambuf& input) const;

private:
    cube(std::variant<std::string, std::shared_ptr<const std::string>> source,
         std::shared_ptr<const cube_metadata> metadata, std::string member)
        : source_(std::move(source)), metadata_(std::move(metadata)), member_(std::move(member)) {}

    // The source's name in messages.
    std::string name() const;

    std::variant<std::string, std::shared_ptr<const std::string>> source_;
    std::shared_ptr<const cube_metadata> metadata_;
    std::string member_;
};

// Read-only bytes shared with whoever else holds them; seeks to absolute
// positions. `hook` runs per block served.
class shared_bytes_buf : public memory_input_buf {
public:
    shared_bytes_buf(std::shared_ptr<const std::string> bytes, interrupt_hook hook);

private:
    std::shared_ptr<const std::string> bytes_;
};

}  // namespace tabulo
