// An opened cube: its metadata, read once in the decoded reading, and the
// source its data is read from again by each export. No Python here: every
// member may be called without the interpreter lock, from any thread.
#pragma once

#include <memory>
#include <streambuf>
#include <string>

#include "tabulo/engine.hpp"
#include "tabulo/io.hpp"
#include "tabulo/source.hpp"

namespace tabulo {

class cube {
public:
    // Opens `from` and reads its metadata; `choices` gives the encoding and
    // language. A source that cannot give its bytes twice (a pipe, a FIFO)
    // is read whole at once and its bytes kept. `hook` is called now and
    // then, and may throw to stop. Throws io_error for the source,
    // content_error for what it says.
    static cube open(source from, const read_choices& choices, const interrupt_hook& hook = {});

    const std::shared_ptr<const cube_metadata>& metadata() const noexcept { return metadata_; }

    // A stream over the source standing on the first byte of the data
    // section; where the source is stored plain it seeks to absolute
    // positions of the source (KEYS rows).
    // `hook` runs while a file blocks and per block read, held bytes too.
    // Throws io_error when a path can no longer be opened or read.
    std::unique_ptr<std::streambuf> open_data(const interrupt_hook& hook = {}) const;

    // The path of a file source, or null for bytes.
    const std::string* path() const noexcept { return source_.file_path(); }

    // The zip member read, "" when the source is no zip archive.
    const std::string& member() const noexcept { return source_.member_name(); }

private:
    cube(source from, std::shared_ptr<const cube_metadata> metadata)
        : source_(std::move(from)), metadata_(std::move(metadata)) {}

    source source_;
    std::shared_ptr<const cube_metadata> metadata_;
};

}  // namespace tabulo
