// libFuzzer target: the input opener on arbitrary bytes, read to the end,
// through a source that seeks (bytes in memory: a zip archive's central
// directory is read) and through one that cannot (a pipe serving a few bytes
// at a time: the archive is read once). Each either reads or fails with a
// conversion_error; anything else, a crash or a sanitizer report is a bug.
//
// Input layout: one flag byte, then the source's bytes.
//   bits 0-2: the trickle serves 1 << n bytes per read,
//   bit 3: the member "a.px" is named.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"
#include "tabulo/inputs.hpp"

namespace {

class bytes_buf : public tabulo::memory_input_buf {
public:
    explicit bytes_buf(std::string_view bytes) { set_bytes(bytes.data(), bytes.size()); }
};

using fuzz::trickle_buf;

// Reads the source to its end; deflate's ratio bounds what a small input
// can grow to, the cap only keeps a run short.
void read_through(std::unique_ptr<std::streambuf> base, const std::string& member) {
    try {
        tabulo::opened_input source = tabulo::open_input(std::move(base), "fuzz", member);
        char block[4096];
        std::size_t total = 0;
        for (std::streamsize n; (n = source.stream->sgetn(block, sizeof block)) > 0 && total < (std::size_t{64} << 20);) {
            total += static_cast<std::size_t>(n);
        }
    } catch (const tabulo::conversion_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string member = (flags & 0x08U) != 0 ? "a.px" : "";
    read_through(std::make_unique<bytes_buf>(bytes), member);
    read_through(std::make_unique<trickle_buf>(bytes, std::size_t{1} << (flags & 0x07U)), member);
    return 0;
}
