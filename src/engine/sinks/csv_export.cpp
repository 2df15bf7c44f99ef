// The CSV export: the header's column names and the rows, on one thread or
// several.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include <cstring>

#include "base/unique_names.hpp"
#include "base/messages.hpp"
#include "data/cell_driver.hpp"
#include "data/parallel_cells.hpp"
#include "metadata/selection.hpp"
#include "sinks/csv_writer.hpp"
#include "tabulo/engine.hpp"


namespace tabulo {

std::vector<std::string> column_names(const cube_metadata& metadata, const export_choices& choices) {
    std::vector<std::string> names;
    for (const dimension& dim : metadata.dimensions) {
        if (choices.include_codes && choices.include_labels) {
            names.push_back(dim.name + "_code");
            names.push_back(dim.name + "_label");
        } else if (choices.include_codes || choices.include_labels) {
            // One column bears the bare name, whichever of the two it holds.
            names.push_back(dim.name);
        }
    }
    if (metadata.reading == reading::raw) {
        // The empty first field keeps header and rows the same width.
        if (names.empty()) {
            names.emplace_back();
        }
        names.emplace_back("value");
        return names;
    }
    // Names stay unique: "value" and "status" are ours, a dimension that
    // clashes with them or with an earlier column takes a numbered suffix.
    std::vector<std::string_view> ours{"value"};
    if (choices.status) {
        ours.emplace_back("status");
    }
    names = unique_names(std::move(names), ours);
    names.emplace_back("value");
    if (choices.status) {
        names.emplace_back("status");
    }
    return names;
}

namespace {

// Writes `text` through the output's own put area where it lends it, so that
// the output goes on in whole blocks as rows composed there would.
void write_whole_blocks(std::streambuf& output, std::string_view text) {
    auto* lender = dynamic_cast<composing_buf*>(&output);
    if (lender == nullptr) {
        write_checked(output, text);
        return;
    }
    while (!text.empty()) {
        std::size_t count = std::min(lender->free_room(), text.size());
        if (count == 0) {
            count = 1;  // a full area: room() hands it on
        }
        char* at = lender->room(count);
        if (at == nullptr) {
            write_checked(output, text);
            return;
        }
        std::memcpy(at, text.data(), count);
        lender->advance(count);
        text.remove_prefix(count);
    }
}

// The CSV rows of one range of a dense section. `rows` counts what was
// written, also when this throws.
void write_csv_range(const cube_metadata& metadata, const export_choices& choices,
                     const resolved_selection& selection, std::streambuf& part,
                     std::streambuf& output, const cell_window& window, std::uint64_t& rows) {
    csv_writer writer(metadata, choices, output);
    cell_driver driver(metadata, part, selection,
                       [&writer](cell_cursor& cursor, std::string_view token, value_kind kind) {
                           writer.on_cell(cursor, token, kind);
                           return false;
                       },
                       true, window);
    try {
        driver.run();
    } catch (...) {
        writer.flush();  // into memory: cannot fail but for memory
        rows = writer.rows();
        throw;
    }
    writer.flush();
    rows = writer.rows();
}

}  // namespace

std::uint64_t write_csv(const cube_metadata& metadata, std::streambuf& input,
                        std::streambuf& output, const export_choices& choices) {
    return write_csv(metadata, input, output, choices, reading_threads{}, data_opener{});
}

std::uint64_t write_csv(const cube_metadata& metadata, std::streambuf& input,
                        std::streambuf& output, const export_choices& choices,
                        const reading_threads& threads, const data_opener& open_more) {
    csv_writer writer(metadata, choices, output);
    writer.write_header_row(column_names(metadata, choices));
    const resolved_selection selection = resolve_selection(choices.select, metadata);
    if (metadata.cells() == 0) {
        return 0;  // a cube without cells: the header alone
    }
    if (threads.threads > 1) {
        writer.flush();
        std::uint64_t rows = 0;
        const range_composer compose = [&](std::streambuf& part, std::streambuf& out,
                                           const cell_window& window, std::uint64_t& composed) {
            write_csv_range(metadata, choices, selection, part, out, window, composed);
        };
        const auto emit = [&output](std::string_view text) { write_whole_blocks(output, text); };
        if (compose_ranges_parallel(metadata, choices, input, open_more, threads, compose, emit, rows)) {
            return rows;
        }
    }
    cell_driver driver(metadata, input, selection,
                       [&writer](cell_cursor& cursor, std::string_view token, value_kind kind) {
                           writer.on_cell(cursor, token, kind);
                           return false;
                       });
    try {
        driver.run();
    } catch (...) {
        // What was composed before a failure still goes out, unless writing
        // is what failed.
        try {
            writer.flush();
        } catch (...) {
        }
        throw;
    }
    writer.flush();
    return writer.rows();
}

void run_conversion(std::istream& input, std::ostream& output, const options& choices) {
    std::streambuf* const in = input.rdbuf();
    std::streambuf* const out = output.rdbuf();
    if (in == nullptr || out == nullptr) {
        throw std::invalid_argument("run_conversion needs streams with buffers");
    }
    const cube_metadata metadata = read_metadata(*in, choices);
    write_csv(metadata, *in, *out, choices);
}

}  // namespace tabulo
