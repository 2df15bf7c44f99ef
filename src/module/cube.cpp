#include "cube.hpp"

#include <cerrno>

#include "tabulo/inputs.hpp"

namespace tabulo {

namespace {

options decoded(const options& choices) {
    options read = choices;
    read.reading = reading::decoded;
    return read;
}

}  // namespace

// A file object's bytes have no name of their own in messages.
constexpr const char* bytes_name = "(file object)";

cube cube::from_path(std::string path, const options& choices, const std::string& member,
                     const interrupt_hook& hook) {
    const opened_input input = open_input(path, member, hook);
    auto metadata = std::make_shared<const cube_metadata>(read_metadata(*input.stream, decoded(choices)));
    return cube(std::move(path), std::move(metadata), input.member);
}

cube cube::from_bytes(std::shared_ptr<const std::string> bytes, const options& choices,
                      const std::string& member) {
    const opened_input input = open_input(std::make_unique<shared_bytes_buf>(bytes), bytes_name, member);
    auto metadata = std::make_shared<const cube_metadata>(read_metadata(*input.stream, decoded(choices)));
    return cube(std::move(bytes), std::move(metadata), input.member);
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
    if (const std::string* file = path()) {
        return open_data(std::make_unique<input_file_buf>(*file, hook), hook);
    }
    return open_data(std::make_unique<shared_bytes_buf>(std::get<1>(source_)), hook);
}

std::unique_ptr<std::streambuf> cube::open_data(std::unique_ptr<std::streambuf> file,
                                                const interrupt_hook& hook) const {
    opened_input input = open_input(std::move(file), name(), member_, hook);
    position_at_data(*input.stream);
    return std::move(input.stream);
}

shared_bytes_buf::shared_bytes_buf(std::shared_ptr<const std::string> bytes)
    : bytes_(std::move(bytes)) {
    set_bytes(bytes_->data(), bytes_->size());
}

}  // namespace tabulo
