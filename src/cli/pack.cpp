#include "pack.hpp"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "batch.hpp"
#include "command_table.hpp"
#include "printable.hpp"
#include "tabulo/io.hpp"
#include "tabulo/error_table.hpp"
#include "tabulo/table_px.hpp"

namespace tabulo::cli {

namespace {

int pack_usage_error(const std::string& problem) { return usage_error(command_id::pack, problem); }

std::vector<std::string> split_names(const std::string& text) {
    std::vector<std::string> names;
    if (text.empty()) {
        return names;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) {
            return names;
        }
        start = comma + 1;
    }
}

struct stop_work {};

// The statements of --metadata, in PX syntax or JSON.
std::vector<statement> read_metadata_file(const std::string& path, const interrupt_hook& hook) {
    const std::unique_ptr<counted_input_buf> file = open_source_bytes(source::path(path), hook);
    std::string text;
    char block[65536];
    for (std::streamsize got; (got = file->sgetn(block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(got));
    }
    try {
        return read_statement_text(text);
    } catch (const content_error& failure) {
        // Named by the file it comes from, not the CSV.
        throw content_error(display_name(path) + ": " + failure.message(), failure.kind());
    }
}

}  // namespace

int run_pack(int argc, char** argv) {
    table_px_options choices;
    choices.refuse_unused_columns = true;
    csv_format format;
    std::string metadata_file;
    std::string output;
    bool has_stub = false;
    bool has_heading = false;
    option_reader options(command_id::pack, argc, argv);
    for (int id = options.next(); id != -1; id = options.next()) {
        switch (id) {
        case 'o': output = optarg; break;
        case opt_stub: choices.stub = split_names(optarg); has_stub = true; break;
        case opt_heading: choices.heading = split_names(optarg); has_heading = true; break;
        case opt_value: choices.value = optarg; break;
        case opt_title: choices.title = optarg; break;
        case opt_contents: choices.contents = optarg; break;
        case opt_units: choices.units = optarg; break;
        case opt_status: choices.status = optarg; break;
        case opt_source: choices.source = optarg; break;
        case opt_language: choices.language = optarg; break;
        case opt_time: choices.time = optarg; break;
        case opt_time_scale: choices.time_scale = optarg; break;
        case opt_last_updated: choices.last_updated = optarg; break;
        case opt_metadata: metadata_file = optarg; break;
        case opt_encoding: format.encoding = optarg; break;
        case opt_decimal_comma: choices.decimal_comma = true; break;
        case opt_delimiter: {
            const std::string text = optarg;
            if (text == "\\t" || text == "tab") {
                format.delimiter = '\t';
            } else if (text.size() == 1 && text != "\"" && text != "\n" && text != "\r") {
                format.delimiter = text[0];
            } else {
                return pack_usage_error("--delimiter needs one character (or 'tab'), not '" + text + "'");
            }
            break;
        }
        case opt_decimals: {
            const std::string text = optarg;
            int decimals = -1;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), decimals);
            if (error != std::errc() || end != text.data() + text.size()) {
                return pack_usage_error("--decimals needs a number from 0 to 15, not '" + text + "'");
            }
            choices.decimals = decimals;
            break;
        }
        case opt_labels:
        case opt_codes: {
            const std::string pair = optarg;
            const std::size_t equals = pair.find('=');
            const char* option_name = id == opt_labels ? "--labels" : "--codes";
            if (equals == std::string::npos || equals == 0) {
                return pack_usage_error(std::string(option_name) + " needs DIM=COLUMN, not '" + pair + "'");
            }
            (id == opt_labels ? choices.labels : choices.codes)[pair.substr(0, equals)] = pair.substr(equals + 1);
            break;
        }
        case 'h': {
            const std::string help = help_of(command_id::pack);
            std::fwrite(help.data(), 1, help.size(), stdout);
            return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
        }
        default: return refused_option(command_id::pack, id, argv);
        }
    }
    const std::vector<std::string> inputs(argv + optind, argv + argc);
    if (inputs.size() != 1) {
        return pack_usage_error(inputs.empty() ? "no INPUT given" : "'tabulo pack' takes one INPUT");
    }
    if (!has_stub) {
        return pack_usage_error("--stub is needed: the dimensions down the table ('' for none)");
    }
    if (!has_heading) {
        return pack_usage_error("--heading is needed: the dimensions across the table, often the time "
                                "('' for none)");
    }
    if (output == "-") {
        output.clear();
    }
    install_signal_handlers();
    const std::string& input = inputs[0];
    const std::string name = display_name(input);
    const interrupt_hook hook = [](io_pause) {
        if (stop_requested()) {
            throw stop_work{};
        }
    };
    std::optional<csv_table> table;
    try {
        const source from = input_source(input);
        if (const std::string* path = from.file_path(); path != nullptr && !output.empty()) {
            refuse_same_file(*path, output);
        }
        const std::unique_ptr<counted_input_buf> source = open_source_bytes(from, hook);
        std::optional<output_file_buf> out;
        if (output.empty()) {
            out.emplace(STDOUT_FILENO, "standard output", hook);
        } else {
            out.emplace(output, hook);
        }
        if (!metadata_file.empty()) {
            choices.metadata = read_metadata_file(metadata_file, hook);
        }
        table.emplace(*source, format);
        ArrowArrayStream stream;
        table->export_stream(&stream);
        write_table_px(stream, *out, choices, [&hook] { hook(io_pause::block); });
        stream.release(&stream);
        out->commit();
    } catch (const stop_work&) {
        return report_interrupted();
    } catch (const table_error& failure) {
        if (failure.row() != table_error::no_row && table) {
            report_failure(name, "line " + std::to_string(table->line_of(failure.row())) + ": " +
                                     failure.message());
        } else {
            report_failure(name, failure.message());
        }
        return exit_failed;
    } catch (const io_error& failure) {
        if (failure.error_number() == EPIPE && output.empty()) {
            return exit_broken_pipe;
        }
        report_failure(name, failure.message());
        return exit_failed;
    } catch (const conversion_error& failure) {
        // A malformed CSV: while reading its header, or as the stream failed.
        const std::uint64_t line = table ? table->failed_line() : 0;
        if (line != 0) {
            report_failure(name, "line " + std::to_string(line) + ": " + table->error());
        } else {
            report_failure(name, failure.message());
        }
        // A usage error (output over input) exits as the converter's does.
        return traits_of(failure.kind()).exit_status;
    } catch (const std::bad_alloc&) {
        report_failure(name, "Out of memory");
        return exit_failed;
    }
    return stop_requested() ? report_interrupted() : exit_ok;
}

}  // namespace tabulo::cli
