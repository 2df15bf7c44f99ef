#include "cube.hpp"

#include <cerrno>

#include "tabulo/inputs.hpp"

namespace tabulo {

namespace {

read_choices decoded(const read_choices& choices) {
    read_choices read = choices;
    read.reading = reading::decoded;
    return read;
}

// The hook's rate limit for blocks keeps the checks between statements cheap.
std::function<void()> poll_of(const interrupt_hook& hook) {
    if (!hook) {
        return {};
    }
    return [&hook] { hook(io_pause::block); };
}

// A file object's bytes have no name of their own in messages.
constexpr const char* bytes_name = "(file object)";

}  // namespace

cube cube::from_path(std::string path, const read_choices& choices, const std::string& member,
                     const interrupt_hook& hook) {
    auto file = std::make_unique<input_file_buf>(path, hook);
    input_file_buf& input = *file;
    // Each export opens the path again and seeks to the data: a source that
    // cannot go back (a pipe, a FIFO) would give other bytes then, so its
    // bytes are read once and kept, as a file object's are.
    const std::streampos start = input.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (start == std::streampos(-1) || input.pubseekpos(start, std::ios_base::in) != start) {
        auto bytes = std::make_shared<std::string>();
        std::string block(std::size_t{1} << 16, '\0');
        for (;;) {
            const std::streamsize got = input.sgetn(block.data(), static_cast<std::streamsize>(block.size()));
            if (got <= 0) {
                break;
            }
            bytes->append(block.data(), static_cast<std::size_t>(got));
        }
        return from_bytes(std::move(bytes), choices, member, hook);
    }
    const opened_input source = open_input(std::move(file), path, member, hook);
    auto metadata = std::make_shared<const cube_metadata>(
        read_metadata(*source.stream, decoded(choices), poll_of(hook)));
    return cube(std::move(path), std::move(metadata), source.member);
}

cube cube::from_bytes(std::shared_ptr<const std::string> bytes, const read_choices& choices,
                      const std::string& member, const interrupt_hook& hook) {
    const opened_input source =
        open_input(std::make_unique<shared_bytes_buf>(bytes, hook), bytes_name, member, hook);
    auto metadata = std::make_shared<const cube_metadata>(
        read_metadata(*source.stream, decoded(choices), poll_of(hook)));
    return cube(std::move(bytes), std::move(metadata), source.member);
}

std::string cube::name() const {
    const std::string* file = path();
    return file != nullptr ? *file : std::string(bytes_name);
}

void cube::position_at_data(std::streambuf& input) const {
    const std::uint64_t offset = metadata_->data_offset;
    if (input.pubseekpos(static_cast<std::streamoff>(offset), std::ios_base::in) ==
        std::streampos(static_cast<std::streamoff>(offset))) {
        return;
    }
    // A pipe: read up to the data section.
    char skipped[4096];
    for (std::uint64_t left = offset; left > 0;) {
        const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, sizeof skipped));
        const std::streamsize got = input.sgetn(skipped, want);
        if (got <= 0) {
            throw io_error("Failed to read input file", path() != nullptr ? *path() : std::string(),
                           EIO);
        }
        left -= static_cast<std::uint64_t>(got);
    }
}

std::unique_ptr<std::streambuf> cube::open_data(const interrupt_hook& hook) const {
    std::unique_ptr<std::streambuf> base;
    if (const std::string* file = path()) {
        base = std::make_unique<input_file_buf>(*file, hook);
    } else {
        base = std::make_unique<shared_bytes_buf>(std::get<1>(source_), hook);
    }
    opened_input source = open_input(std::move(base), name(), member_, hook);
    position_at_data(*source.stream);
    return std::move(source.stream);
}

shared_bytes_buf::shared_bytes_buf(std::shared_ptr<const std::string> bytes, interrupt_hook hook)
    : bytes_(std::move(bytes)) {
    set_bytes(bytes_->data(), bytes_->size());
    set_hook(std::move(hook));
}

}  // namespace tabulo
