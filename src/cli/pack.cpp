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
#include "printable.hpp"
#include "tabulo/io.hpp"
#include "tabulo/error_table.hpp"
#include "tabulo/table_px.hpp"

namespace tabulo::cli {

namespace {

constexpr const char* pack_usage =
    "usage: tabulo pack INPUT --stub DIM[,DIM...] --heading DIM[,DIM...] [OPTIONS] [-o FILE]\n";

constexpr const char* pack_help =
    "Writes a CSV in long form (a header row; '-' is standard input) as a PX\n"
    "file: one column per dimension, a value column. Cells the CSV does not\n"
    "give, and empty values, are written as missing (\"..\"); a cell given twice\n"
    "is an error, and so is a column that no option uses.\n"
    "\n"
    "  -o, --output FILE     write to FILE ('-' or none: standard output); FILE is\n"
    "                        replaced only once the whole file is written\n"
    "      --stub DIMS       the stub's dimensions, columns of the CSV, in order\n"
    "      --heading DIMS    the heading's dimensions ('' for none)\n"
    "      --value COLUMN    the column of the values (default: value)\n"
    "      --status COLUMN   a column of symbols written in place of empty values\n"
    "      --labels DIM=COLUMN  DIM's labels are in COLUMN (default: the column DIM)\n"
    "      --codes DIM=COLUMN   DIM has codes, in COLUMN: they tell its values apart\n"
    "The CSV:\n"
    "      --delimiter CHAR  the field delimiter (default: the one of , ; tab |\n"
    "                        that the header row holds most)\n"
    "      --encoding NAME   the CSV's character set (default: utf-8), such as\n"
    "                        windows-1252 or iso-8859-1\n"
    "      --decimal-comma   values are written 1,5 for 1.5\n"
    "The statements:\n"
    "      --title TEXT      TITLE (default: CONTENTS by the dimensions)\n"
    "      --contents TEXT   CONTENTS (default: the title, else the value column)\n"
    "      --units TEXT      UNITS\n"
    "      --decimals N      DECIMALS (default: the most any value has)\n"
    "      --source TEXT     SOURCE\n"
    "      --language CODE   LANGUAGE, the language of the texts\n"
    "      --time DIM        mark DIM as the time with TIMEVAL\n"
    "      --time-scale S    its scale: A1, H1, Q1, M1 or W1 (default: read from\n"
    "                        the times: 2024 A1, 202401 M1, 2024Q1 Q1...)\n"
    "      --last-updated D  LAST-UPDATED, written CCYYMMDD hh:mm\n"
    "      --metadata FILE   more statements: PX syntax (NOTE=\"...\";) or a JSON\n"
    "                        list of {\"keyword\", \"value\", \"language\", \"subkeys\"}\n"
    "  -h, --help            this help\n"
    "\n"
    "Example:\n"
    "  tabulo pack sales.csv --delimiter ';' --encoding windows-1252 --decimal-comma \\\n"
    "      --stub region --heading year --time year --title 'Sales' -o sales.px\n";

enum option_id : int {
    opt_stub = 256, opt_heading, opt_value, opt_title, opt_contents, opt_units, opt_labels, opt_codes,
    opt_status, opt_delimiter, opt_encoding, opt_decimal_comma, opt_decimals, opt_source, opt_language,
    opt_time, opt_time_scale, opt_last_updated, opt_metadata
};

const option pack_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"stub", required_argument, nullptr, opt_stub},
    {"heading", required_argument, nullptr, opt_heading},
    {"value", required_argument, nullptr, opt_value},
    {"status", required_argument, nullptr, opt_status},
    {"title", required_argument, nullptr, opt_title},
    {"contents", required_argument, nullptr, opt_contents},
    {"units", required_argument, nullptr, opt_units},
    {"labels", required_argument, nullptr, opt_labels},
    {"codes", required_argument, nullptr, opt_codes},
    {"delimiter", required_argument, nullptr, opt_delimiter},
    {"encoding", required_argument, nullptr, opt_encoding},
    {"decimal-comma", no_argument, nullptr, opt_decimal_comma},
    {"decimals", required_argument, nullptr, opt_decimals},
    {"source", required_argument, nullptr, opt_source},
    {"language", required_argument, nullptr, opt_language},
    {"time", required_argument, nullptr, opt_time},
    {"time-scale", required_argument, nullptr, opt_time_scale},
    {"last-updated", required_argument, nullptr, opt_last_updated},
    {"metadata", required_argument, nullptr, opt_metadata},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

int pack_usage_error(const std::string& problem) {
    std::fprintf(stderr, "tabulo: %s\n%sTry 'tabulo pack --help' for more information.\n",
                 printable(problem).c_str(), pack_usage);
    return exit_usage;
}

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
    input_file_buf file(path, hook);
    std::string text;
    char block[65536];
    for (std::streamsize got; (got = file.sgetn(block, sizeof block)) > 0;) {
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
    opterr = 0;
    optind = 1;
    for (;;) {
        const int id = getopt_long(argc, argv, ":o:h", pack_options, nullptr);
        if (id == -1) {
            break;
        }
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
        case 'h':
            std::fputs(pack_usage, stdout);
            std::fputs(pack_help, stdout);
            return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
        case ':':
            return pack_usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default:
            return pack_usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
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
        std::unique_ptr<input_file_buf> source;
        if (input == "-") {
            source = std::make_unique<input_file_buf>(STDIN_FILENO, "standard input", hook);
        } else {
            if (!output.empty()) {
                refuse_same_file(input, output);
            }
            source = std::make_unique<input_file_buf>(input, hook);
        }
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
