// The conversion driver: the phases of one conversion, in order.
#include "csv_format.hpp"
#include "data_scanner.hpp"
#include "dimension_table.hpp"
#include "row_emitter.hpp"
#include "selection.hpp"
#include "statement_reader.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

conversion_error::conversion_error(std::string message)
    : std::runtime_error(message),
      message_(std::make_shared<const std::string>(std::move(message))) {}

void run_conversion(std::istream& input, std::ostream& output, bool include_codes,
                    bool include_labels, bool skip_empty, const select_map& select) {
    std::streambuf* const in = input.rdbuf();
    std::streambuf* const out = output.rdbuf();
    if (in == nullptr || out == nullptr) {
        throw std::invalid_argument("run_conversion needs streams with buffers");
    }

    // Metadata and data phases share the stream buffer, so the data section
    // starts exactly on the byte after the data line.
    dimension_table table;
    read_metadata(*in, [&table](std::string_view text, std::string_view key,
                                std::string_view value) { add_statement(table, text, key, value); });
    check_counts(table);

    write_csv_header(*out, table.dimension_order, include_codes, include_labels);
    const value_lists lists = build_value_lists(table, include_codes, include_labels);
    resolved_selection selection =
        resolve_selection(select, table.dimension_order, lists.label_lists, lists.code_lists);
    if (lists.has_empty_dimension()) {
        return;  // a cube without cells: the header alone
    }

    row_emitter emitter(emitter_options{include_codes, include_labels, skip_empty}, lists,
                        selection, *out);
    scan_data_section(*in, emitter);
}

}  // namespace tabulo
