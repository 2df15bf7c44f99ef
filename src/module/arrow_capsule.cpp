#include "arrow_capsule.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "tabulo/io.hpp"
#include "selection_argument.hpp"
#include "tabulo/arrow.hpp"
#include "tabulo/engine.hpp"

namespace py = pybind11;

namespace tabulo {

namespace {

constexpr const char* capsule_name = "arrow_array_stream";

// Input over bytes that every stream of one cube shares.
class shared_bytes_buf : public std::streambuf {
public:
    shared_bytes_buf(std::shared_ptr<const std::string> bytes, std::uint64_t offset)
        : bytes_(std::move(bytes)) {
        char* begin = const_cast<char*>(bytes_->data());
        const std::size_t size = bytes_->size();
        setg(begin, begin + std::min<std::uint64_t>(offset, size), begin + size);
    }

private:
    std::shared_ptr<const std::string> bytes_;
};

// The file's own buffer cannot seek: the statements are read past once more.
std::unique_ptr<std::streambuf> open_file_at(const std::string& path, std::uint64_t offset) {
    auto input = std::make_unique<input_file_buf>(path);
    char skipped[4096];
    while (offset > 0) {
        const auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(offset, sizeof skipped));
        const std::streamsize got = input->sgetn(skipped, step);
        if (got <= 0) {
            break;  // a file that shrank: the data count check reports it
        }
        offset -= static_cast<std::uint64_t>(got);
    }
    return input;
}

void release_capsule(PyObject* capsule) {
    auto* stream = static_cast<ArrowArrayStream*>(
        PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
    if (stream == nullptr) {
        PyErr_Clear();
        return;
    }
    // A consumer that took the stream left it released.
    if (stream->release != nullptr) {
        stream->release(stream);
    }
    delete stream;
}

reading reading_named(const std::string& name) {
    if (name == "raw") {
        return reading::raw;
    }
    if (name == "decoded") {
        return reading::decoded;
    }
    throw py::value_error("reading must be 'raw' or 'decoded'");
}

}  // namespace

py::capsule arrow_stream_capsule(const py::object& source, bool include_codes,
                                 bool include_labels, bool skip_empty, bool status,
                                 const py::object& select, const std::string& reading_name,
                                 std::int64_t batch_rows) {
    options choices;
    choices.reading = reading_named(reading_name);
    choices.include_codes = include_codes;
    choices.include_labels = include_labels;
    choices.skip_empty = skip_empty;
    choices.status = status;
    choices.select = make_select_map(select);

    auto stream = std::make_unique<ArrowArrayStream>();
    *stream = ArrowArrayStream{};
    if (py::isinstance<py::str>(source)) {
        const std::string path = source.cast<std::string>();
        const py::gil_scoped_release unlocked;
        input_file_buf input(path);
        auto metadata = std::make_shared<const cube_metadata>(read_metadata(input, choices));
        const std::uint64_t offset = metadata->data_offset;
        export_arrow_stream(
            std::move(metadata), [path, offset] { return open_file_at(path, offset); }, choices,
            batch_rows, stream.get());
    } else {
        auto bytes = std::make_shared<const std::string>(source.cast<py::bytes>());
        const py::gil_scoped_release unlocked;
        shared_bytes_buf input(bytes, 0);
        auto metadata = std::make_shared<const cube_metadata>(read_metadata(input, choices));
        const std::uint64_t offset = metadata->data_offset;
        export_arrow_stream(
            std::move(metadata),
            [bytes, offset] { return std::make_unique<shared_bytes_buf>(bytes, offset); }, choices,
            batch_rows, stream.get());
    }
    py::capsule capsule(stream.get(), capsule_name, release_capsule);
    stream.release();
    return capsule;
}

}  // namespace tabulo
