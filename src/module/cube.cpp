#include "cube.hpp"

namespace tabulo {

cube cube::open(source from, const read_choices& choices, const interrupt_hook& hook) {
    read_choices read = choices;
    read.reading = reading::decoded;
    // Each export opens the source again and goes to the data.
    const opened_input opened = open_to_keep(from, hook);
    std::function<void()> poll;
    if (hook) {
        // The hook's rate limit for blocks keeps the checks between statements cheap.
        poll = [&hook] { hook(io_pause::block); };
    }
    auto metadata = std::make_shared<const cube_metadata>(read_metadata(*opened.stream, read, poll));
    return cube(std::move(from), std::move(metadata));
}

std::unique_ptr<std::streambuf> cube::open_data(const interrupt_hook& hook) const {
    return std::move(open_source(source_, hook, metadata_->data_offset).stream);
}

}  // namespace tabulo
