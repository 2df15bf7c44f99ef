// The one table from an error's kind to how each front-end reports it: the
// Python module's exception class, the command's exit status and the
// prefix the command puts before the message.
#pragma once

#include <string_view>

#include "tabulo/engine.hpp"

namespace tabulo {

// The Python exception an error of a kind becomes.
enum class python_error : std::uint8_t {
    content,    // the entry point's class for what the file says: PxError (RuntimeError for convert)
    file,       // the OSError subclass for its errno, also a RuntimeError
    value,      // ValueError: the call asked for what cannot be done
    interrupt,  // KeyboardInterrupt
};

struct error_traits {
    error_kind kind;
    std::string_view name;  // as tabulo check and the module name it
    python_error python;
    int exit_status;
    std::string_view prefix;  // before the message in the command's report
};

inline constexpr error_traits error_table[] = {
    {error_kind::file, "file", python_error::file, 1, ""},
    {error_kind::encoding, "encoding", python_error::content, 1, "encoding error: "},
    {error_kind::syntax, "syntax", python_error::content, 1, "syntax error: "},
    {error_kind::structure, "structure", python_error::content, 1, "structure error: "},
    {error_kind::data, "data", python_error::content, 1, "data error: "},
    {error_kind::selection, "selection", python_error::content, 1, "selection error: "},
    {error_kind::usage, "usage", python_error::value, 2, ""},
    {error_kind::limit, "limit", python_error::content, 1, "limit exceeded: "},
    {error_kind::interrupted, "interrupted", python_error::interrupt, 130, ""},
    {error_kind::archive, "archive", python_error::content, 1, ""},
};

constexpr const error_traits& traits_of(error_kind kind) noexcept {
    for (const error_traits& traits : error_table) {
        if (traits.kind == kind) {
            return traits;
        }
    }
    return error_table[0];
}

}  // namespace tabulo
