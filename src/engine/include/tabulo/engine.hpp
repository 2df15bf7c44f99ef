// Public interface of the PC-Axis to CSV conversion engine.
//
// The engine knows nothing of Python or files: it reads one byte stream and
// writes one byte stream, in a single forward pass over the input.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace tabulo {

// Dimension name -> requested codes or labels. Byte strings, compared byte
// for byte; an empty map means no selection.
using select_map = std::unordered_map<std::string, std::vector<std::string>>;

// Every failure the engine reports. Messages can carry names taken from the
// file, which may hold NUL or bytes that are not UTF-8: what() stops at the
// first NUL like any C string, message() keeps every byte.
class conversion_error : public std::runtime_error {
public:
    explicit conversion_error(std::string message);
    const std::string& message() const noexcept { return *message_; }

private:
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const std::string> message_;
};

// Converts the PC-Axis file read from `input` (positioned at its first byte)
// into CSV written to `output`: a header line, then one row per cell, the
// last dimension varying fastest.
//
// Reads metadata byte by byte and the data section in 64 KiB blocks through
// the streams' buffers, never rewinds the input and never flushes or closes
// either stream. `select` is only read, and not kept after the call.
//
// Throws conversion_error with the documented message when the input has no
// data line (nothing written), when VALUES and CODES counts differ (nothing
// written) or when `select` names an unknown dimension or value (the header
// line is written by then). Exceptions thrown by either stream buffer pass
// through unchanged; std::bad_alloc when memory runs out.
void run_conversion(std::istream& input, std::ostream& output, bool include_codes,
                    bool include_labels, bool skip_empty, const select_map& select);

}  // namespace tabulo
