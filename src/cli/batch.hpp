// Converting a list of inputs, several at a time, reporting in input order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats.hpp"
#include "tabulo/engine.hpp"
#include "tabulo/source.hpp"

namespace tabulo::cli {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;
// A reader closed standard output: the status a shell shows for a program
// that SIGPIPE ended (128 + 13), without a message, as other filters do.
inline constexpr int exit_broken_pipe = 141;
inline constexpr int exit_interrupted = 130;  // 128 + SIGINT

struct job {
    std::string input;   // "-" is standard input
    std::string output;  // "" is standard output
    std::string member;  // of a zip archive; "" its only PX file
    // The member as the archive's listing found it: read without listing again.
    std::optional<archive_member> located;
    // The bytes to read, when they are not to be opened by name (a fetched table).
    std::optional<source> given;
};

struct batch_settings {
    options choices;
    const output_format* format = nullptr;  // null: CSV
    unsigned jobs = 1;
    // The threads that read a lone file: -j N when given. Not the CPUs by
    // default: a CSV read on two threads costs twice the CPU of one.
    unsigned file_threads = 1;
    bool progress = false;  // a status line on stderr
    bool summary = false;   // "N converted, M failed, T s" on stderr at the end
};

// Installs the SIGINT handler (no SA_RESTART, so blocking reads return
// EINTR) and ignores SIGPIPE, so that a closed pipe is a write error.
void install_signal_handlers();
bool stop_requested() noexcept;

// The source an INPUT names: "-" is standard input.
source input_source(const std::string& input);

// The name of an input in messages.
// A member of an archive reads "ARCHIVE:MEMBER".
std::string display_name(const std::string& input, const std::string& member = {});
// Prints "tabulo: NAME: reason" on stderr, control characters and bytes
// that are not UTF-8 escaped.
void report_failure(const std::string& name, const std::string& reason);
// Prints "tabulo: interrupted" on stderr; returns exit_interrupted.
int report_interrupted();

// Converts every job; returns the exit status.
int run_batch(const std::vector<job>& jobs, const batch_settings& settings);

}  // namespace tabulo::cli
