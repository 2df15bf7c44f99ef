/*
 * Describes the whole command line once, as a table of commands and a table of options. From these
 * it derives the getopt tables, the help texts, the manual page, the completion scripts of bash,
 * zsh and fish, and the messages for refused options. Each option row carries a bit mask of the
 * commands that take it, so one row can serve several commands, and every generator filters rows
 * with takes(). An option's id is the value getopt_long returns for it; rows with a short name use
 * that letter, so -o and --output read alike. option_reader resets getopt's globals on
 * construction, and refused_option reads optopt and optind after next() refused a word.
 */
#include "command_table.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "batch.hpp"
#include "printable.hpp"

namespace tabulo::cli {

namespace {

// One bit per command_id value, so a row's commands field is an OR of these masks. The ids must
// stay below the bit width of unsigned for the shift to be defined.
constexpr unsigned bit(command_id id) { return 1U << static_cast<unsigned>(id); }
constexpr unsigned convert_ = bit(command_id::convert);
constexpr unsigned info_ = bit(command_id::info);
constexpr unsigned check_ = bit(command_id::check);
constexpr unsigned catalog_ = bit(command_id::catalog);
constexpr unsigned pack_ = bit(command_id::pack);
constexpr unsigned fetch_ = bit(command_id::fetch);
// All nine commands, for rows that every command takes, such as --help.
constexpr unsigned every = convert_ | info_ | check_ | catalog_ | pack_ | fetch_ | bit(command_id::help) |
                           bit(command_id::completions) | bit(command_id::man);

// Group names head the blocks of options in help_of. Rows whose group is empty get a blank line
// but no heading.
constexpr std::string_view output_group = "Output";
constexpr std::string_view conversion_group = "Conversion";
constexpr std::string_view reading_group = "Reading";
constexpr std::string_view options_group = "Options";
constexpr std::string_view csv_group = "The CSV";
constexpr std::string_view statements_group = "The statements";

// Listed in the order of command_id's values, because command_of indexes this array by id. The
// fields are: id, name, synopsis (each line ending in '\n'), a one-line summary, the description,
// and the examples. In the examples, an unindented line is a command and the line indented two
// spaces under it explains it. help_of indents these lines, and man_page turns each command into a
// tagged paragraph.
const std::array<command_row, 9> command_rows = {{
    {command_id::convert, "convert",
     "tabulo [convert] [OPTIONS] INPUT...\n"
     "tabulo [convert] [OPTIONS] -d DIR INPUT...\n"
     "tabulo COMMAND [OPTIONS] ...\n",
     "converts PX files into CSV, JSON-stat or PX (the default command)",
     "Converts PC-Axis (.px) files into CSV, one row per cell, or another format. "
     "One INPUT is written to standard output, or to -o FILE; with -d DIR each INPUT "
     "is written to DIR/NAME.csv (or the --to format's extension).\n"
     "INPUT '-' is standard input (not with -d); with no INPUT, standard input is read "
     "when it is a pipe or a file. An INPUT may be compressed with gzip, or a zip archive: "
     "with -d every PX file in it is converted, else the one PX file it holds or the one "
     "--member names. With -r an INPUT that is a directory stands for the .px, .px.gz and "
     ".zip files under it.",
     "tabulo data.px -o data.csv\n"
     "  the cells of data.px as CSV\n"
     "tabulo --codes --select 'Year=2020,2021' data.px\n"
     "  a code column per dimension, two years only, on standard output\n"
     "tabulo -o data.json data.px\n"
     "  JSON-stat: the format follows from -o's extension\n"
     "gunzip -c data.px.gz | tabulo --skip-missing > data.csv\n"
     "  standard input, without the rows of missing values\n"
     "tabulo -r -d csv/ archive/\n"
     "  every PX file under archive/ into csv/\n"},
    {command_id::info, "info", "tabulo info [OPTIONS] INPUT\n",
     "shows the title, languages and dimensions of a file",
     "Shows what a file holds, to choose a selection from: its title, character set, "
     "languages, number of cells and dimensions, each with its first values (every value "
     "with --all), code beside label.",
     "tabulo info data.px\n"
     "  the title and dimensions\n"
     "tabulo info --all --language en data.px\n"
     "  every value of every dimension, in English\n"
     "tabulo info --json data.px\n"
     "  the whole metadata as JSON\n"},
    {command_id::check, "check", "tabulo check [OPTIONS] INPUT|DIR...\ntabulo check --rules\n",
     "reports every problem of each file with its rule",
     "Reports every problem of each file, in file order, with its rule (PX203): exits 0 "
     "when none has an error (--strict: no problem), else 1. RULES are ids or prefixes "
     "(PX2), comma-separated. A DIR is searched for .px, .px.gz and .zip files.",
     "tabulo check data.px\n"
     "  the problems of data.px\n"
     "tabulo check --select PX2 --strict archive/\n"
     "  the PX2 rules on every file under archive/, warnings failing too\n"
     "tabulo check --format sarif data.px > data.sarif\n"
     "  a SARIF log for code review tools\n"},
    {command_id::catalog, "catalog", "tabulo catalog [OPTIONS] DIR|ARCHIVE|INPUT...\n",
     "lists every table of a database, one row each",
     "Lists every table of a database: one row per PX file under each DIR (.px, .px.gz, "
     ".zip) and per PX file in each zip archive, with its path (and member), MATRIX, "
     "title, languages, dimensions with their sizes, cells, first and last time, "
     "LAST-UPDATED, units, and the errors, warnings and rules that a check finds. Each "
     "file is read once. Parquet is written from Python: "
     "python -m tabulo catalog DIR --to parquet [-d DIR].",
     "tabulo catalog archive/ -o catalog.csv\n"
     "  one CSV row per table under archive/\n"
     "tabulo catalog --to json -j 4 tables.zip\n"
     "  the tables of a zip archive as JSON, four at a time\n"},
    {command_id::pack, "pack",
     "tabulo pack INPUT --stub DIM[,DIM...] --heading DIM[,DIM...] [OPTIONS] [-o FILE]\n",
     "writes a CSV in long form as a PX file",
     "Writes a CSV in long form (a header row; '-' is standard input) as a PX file: one "
     "column per dimension, a value column. Cells the CSV does not give, and empty values, "
     "are written as missing (\"..\"); a cell given twice is an error, and so is a column "
     "that no option uses.",
     "tabulo pack births.csv --stub Region --heading Year -o births.px\n"
     "  the CSV's columns Region, Year and value as a PX file\n"
     "tabulo pack births.csv --stub Region --heading Year --codes Region=code --units persons\n"
     "  Region's codes from the column code, and UNITS\n"
     "tabulo pack sales.csv --delimiter ';' --encoding windows-1252 --decimal-comma \\\n"
     "    --stub region --heading year --time year --title 'Sales' -o sales.px\n"
     "  a CSV as offices write it, year marked as the time\n"},
    {command_id::fetch, "fetch",
     "tabulo fetch URL [--select DIM=CODES]... [--language XX] [--to FORMAT] [-o FILE]\n",
     "fetches a table of a PxWeb API and writes it as convert does",
     "Fetches a table of a statistics office's PxWeb API (URL: .../api/v2/tables/ID, or "
     "version 1's .../api/v1/LANG/DB/.../TABLE.px) and writes it as convert writes a file. "
     "The server caps the cells of one call and the calls in a time window (its config "
     "says how many): a larger table is asked in pieces of whole rows, a few at a time, "
     "never more calls per window than it allows, waiting when it answers 429 and "
     "retrying a dropped connection. --select's CODES may hold '*' for any run of characters.",
     "tabulo fetch https://stats.example/api/v2/tables/TAB1/ -o tab1.csv\n"
     "  the whole table as CSV\n"
     "tabulo fetch --select 'Year=202*' --language en URL -o recent.px\n"
     "  the 2020s only, in English, as a PX file\n"
     "tabulo fetch --resume parts/ URL -o big.csv\n"
     "  pieces kept in parts/ as they arrive: run again after a stop to go on\n"},
    {command_id::help, "help", "tabulo help [COMMAND]\n", "shows the help of tabulo or of a command",
     "Shows the help of tabulo, or of COMMAND: the same as 'tabulo COMMAND --help'.",
     "tabulo help check\n"
     "  the options of 'tabulo check'\n"},
    {command_id::completions, "completions", "tabulo completions SHELL\n",
     "prints the completion script of bash, zsh or fish",
     "Prints the completion script of SHELL (bash, zsh or fish) on standard output.",
     "source <(tabulo completions bash)\n"
     "  completions in the running bash\n"
     "tabulo completions fish > ~/.config/fish/completions/tabulo.fish\n"
     "  completions in every fish session\n"
     "tabulo completions zsh > ~/.zfunc/_tabulo\n"
     "  completions for zsh, with ~/.zfunc on fpath\n"},
    {command_id::man, "man", "tabulo man\n", "prints the manual page",
     "Prints the manual page in troff, for man(1).",
     "tabulo man | man -l -\n"
     "  reads it\n"
     "tabulo man > ~/.local/share/man/man1/tabulo.1\n"
     "  installs it for 'man tabulo'\n"},
}};

// Each row gives: the commands taking it, a short letter (0 for none), the long name, the
// argument's placeholder (empty for a flag), how shells complete the argument, the offered
// choices, the help group, the help text, and the id getopt_long returns. Rows are printed in this
// order, so a command's rows of one group must stay adjacent for the group to get one heading.
// Some long names and ids repeat (select, language, jobs, output) under disjoint masks, which
// gives each command its own help text.
const option_row rows[] = {
    // convert
    {convert_ | fetch_, 'o', "output", "FILE", completes::file, "", output_group,
     "write to FILE ('-': standard output); FILE is replaced only once the conversion "
     "succeeded. Without --to, FILE's extension (.csv, .json, .px) chooses the format", 'o'},
    {convert_, 'd', "directory", "DIR", completes::directory, "", output_group,
     "write each INPUT to DIR/NAME.csv (NAME: INPUT's base name without .px); DIR is "
     "created when missing", 'd'},
    {convert_ | fetch_, 't', "to", "FORMAT", completes::choice, "csv json-stat px", output_group,
     "the output format: csv (the default), json-stat (one JSON-stat 2.0 dataset, the "
     "symbols as status) or px (PC-Axis in UTF-8, dense; --select and --language choose "
     "the cells and the one language kept)", 't'},
    {convert_, 'r', "recursive", "", completes::nothing, "", output_group,
     "an INPUT that is a directory stands for the .px, .px.gz and .zip files under it, "
     "at any depth; with -d each keeps its place below DIR", 'r'},
    {convert_, 'j', "jobs", "N", completes::nothing, "", output_group,
     "convert N files at a time (default: the number of CPUs), or read one file on N "
     "threads (default: one)", 'j'},
    {convert_, 'q', "quiet", "", completes::nothing, "", output_group,
     "no progress line and no summary line on a terminal", 'q'},
    {convert_, 0, "progress", "", completes::nothing, "", output_group,
     "the progress line (percent and time left when the inputs' sizes are known) and the "
     "closing summary, even when standard error is no terminal", opt_progress},
    {convert_ | fetch_, 0, "delimiter", "CHAR", completes::choice, ", ; tab |", output_group,
     "separate CSV fields with CHAR (default ','; 'tab' for a tab)", opt_delimiter},
    {convert_ | fetch_, 0, "bom", "", completes::nothing, "", output_group,
     "start the CSV with a UTF-8 byte order mark, for spreadsheet programs", opt_bom},
    {convert_ | fetch_, 0, "codes", "", completes::nothing, "", conversion_group,
     "a code column for each dimension", opt_codes},
    {convert_ | fetch_, 0, "no-labels", "", completes::nothing, "", conversion_group, "no label columns",
     opt_no_labels},
    {convert_ | fetch_, 0, "skip-missing", "", completes::nothing, "", conversion_group,
     "no row for a missing value", opt_skip_missing},
    {convert_ | fetch_, 0, "status", "", completes::nothing, "", conversion_group,
     "a column with the symbol that stood for each value", opt_status},
    {convert_, 0, "select", "DIM=V1,V2", completes::nothing, "", conversion_group,
     "keep only these codes or labels of DIM; repeatable. A backslash escapes ',', '=' "
     "or '\\' in names and values: --select 'Age=0\\,5 years,6\\,10 years'", opt_select},
    {convert_ | info_, 0, "encoding", "NAME", completes::nothing, "", reading_group,
     "read the text in this character set (default: detect)", opt_encoding},
    {convert_ | info_, 0, "language", "XX", completes::nothing, "", reading_group,
     "read this language of a multilingual file", opt_language},
    {convert_ | info_, 0, "member", "NAME", completes::nothing, "", reading_group,
     "the member of a zip archive to read", opt_member},
    {convert_ | info_, 0, "raw", "", completes::nothing, "", reading_group,
     "bytes as they stand, only '.' missing: the output of tabulo.convert() in Python",
     opt_raw},
    // fetch
    {fetch_, 0, "select", "DIM=CODES", completes::nothing, "", options_group,
     "ask only these value codes of DIM (its code or name); '*' matches any run of "
     "characters; repeatable", opt_select},
    {fetch_, 0, "language", "XX", completes::nothing, "", options_group,
     "ask the table in this language (default: the URL's)", opt_language},
    {fetch_, 0, "resume", "DIR", completes::directory, "", options_group,
     "keep the pieces in DIR as they arrive and take those already there; DIR is removed "
     "once the output is written", opt_resume},
    // info
    {info_, 0, "json", "", completes::nothing, "", options_group, "the whole metadata as JSON",
     opt_json},
    {info_, 0, "all", "", completes::nothing, "", options_group,
     "every value of every dimension, not the first few", opt_all},
    // check
    {check_, 0, "format", "FORMAT", completes::choice, "text json sarif", options_group,
     "the report: text (the default), json (one object per file and line) or sarif",
     opt_format},
    {check_, 0, "json", "", completes::nothing, "", options_group, "the same as --format json",
     opt_json},
    {check_, 0, "select", "RULES", completes::nothing, "", options_group,
     "only these rules: ids or prefixes, comma-separated", opt_select},
    {check_, 0, "ignore", "RULES", completes::nothing, "", options_group,
     "not these rules: ids or prefixes, comma-separated", opt_ignore},
    {check_, 0, "strict", "", completes::nothing, "", options_group,
     "a warning fails the check too", opt_strict},
    {check_, 0, "encoding", "NAME", completes::nothing, "", options_group,
     "read the text in this character set (default: detect)", opt_encoding},
    {check_, 0, "rules", "", completes::nothing, "", options_group,
     "list the rules as a Markdown table", opt_rules},
    {check_, 'j', "jobs", "N", completes::nothing, "", options_group,
     "check N files at a time (default: one); the report keeps the inputs' order", 'j'},
    // catalog
    {catalog_, 't', "to", "FORMAT", completes::choice, "csv json", options_group,
     "the catalog as csv (the default; lists ';'-separated) or json (an array of objects)",
     't'},
    {catalog_, 'o', "output", "FILE", completes::file, "", options_group,
     "write to FILE ('-' or none: standard output); FILE is replaced only once the whole "
     "catalog is written", 'o'},
    {catalog_, 'j', "jobs", "N", completes::nothing, "", options_group,
     "read N files at a time (default: the number of CPUs); the rows keep the files' order",
     'j'},
    {catalog_, 0, "encoding", "NAME", completes::nothing, "", options_group,
     "read the text in this character set (default: detect)", opt_encoding},
    // pack
    {pack_, 'o', "output", "FILE", completes::file, "", options_group,
     "write to FILE ('-' or none: standard output); FILE is replaced only once the whole "
     "file is written", 'o'},
    {pack_, 0, "stub", "DIMS", completes::nothing, "", options_group,
     "the stub's dimensions, columns of the CSV, in order, comma-separated", opt_stub},
    {pack_, 0, "heading", "DIMS", completes::nothing, "", options_group,
     "the heading's dimensions", opt_heading},
    {pack_, 0, "value", "COLUMN", completes::nothing, "", options_group,
     "the column of the values (default: value)", opt_value},
    {pack_, 0, "labels", "DIM=COLUMN", completes::nothing, "", options_group,
     "DIM's labels are in COLUMN (default: the column DIM)", opt_labels},
    {pack_, 0, "codes", "DIM=COLUMN", completes::nothing, "", options_group,
     "DIM has codes, in COLUMN: they tell its values apart", opt_codes},
    {pack_, 0, "title", "TEXT", completes::nothing, "", options_group,
     "TITLE (default: CONTENTS by the dimensions)", opt_title},
    {pack_, 0, "contents", "TEXT", completes::nothing, "", options_group,
     "CONTENTS (default: the title, else the value column)", opt_contents},
    {pack_, 0, "units", "TEXT", completes::nothing, "", options_group, "UNITS", opt_units},
    {pack_, 0, "status", "COLUMN", completes::nothing, "", options_group,
     "a column of symbols written in place of empty values", opt_status},
    {pack_, 0, "delimiter", "CHAR", completes::nothing, "", csv_group,
     "the field delimiter (default: the one of , ; tab | that the header row holds most)",
     opt_delimiter},
    {pack_, 0, "encoding", "NAME", completes::nothing, "", csv_group,
     "the CSV's character set (default: utf-8), such as windows-1252 or iso-8859-1",
     opt_encoding},
    {pack_, 0, "decimal-comma", "", completes::nothing, "", csv_group, "values are written 1,5 for 1.5",
     opt_decimal_comma},
    {pack_, 0, "decimals", "N", completes::nothing, "", statements_group,
     "DECIMALS (default: the most any value has)", opt_decimals},
    {pack_, 0, "source", "TEXT", completes::nothing, "", statements_group, "SOURCE", opt_source},
    {pack_, 0, "language", "CODE", completes::nothing, "", statements_group,
     "LANGUAGE, the language of the texts", opt_language},
    {pack_, 0, "time", "DIM", completes::nothing, "", statements_group, "mark DIM as the time with TIMEVAL",
     opt_time},
    {pack_, 0, "time-scale", "S", completes::nothing, "", statements_group,
     "its scale: A1, H1, Q1, M1 or W1 (default: read from the times: 2024 A1, 202401 M1, "
     "2024Q1 Q1...)", opt_time_scale},
    {pack_, 0, "last-updated", "D", completes::nothing, "", statements_group,
     "LAST-UPDATED, written CCYYMMDD hh:mm", opt_last_updated},
    {pack_, 0, "metadata", "FILE", completes::file, "", statements_group,
     "more statements: PX syntax (NOTE=\"...\";) or a JSON list of {\"keyword\", \"value\", "
     "\"language\", \"subkeys\"}", opt_metadata},
    // completions
    {bit(command_id::completions), 0, "list", "", completes::nothing, "", options_group,
     "each command and the options it takes, one line each, for other shells and scripts",
     opt_list},
    // every command
    {every, 'h', "help", "", completes::nothing, "", "", "this help", 'h'},
    {convert_, 'V', "version", "", completes::nothing, "", "", "the version", 'V'},
};

// The whole option table as a span, for the loops that filter it by command.
std::span<const option_row> filled_rows() { return rows; }

// True when the row's mask holds the command's bit. For example, the --output row is taken by
// convert and fetch but not by info.
bool takes(const option_row& row, command_id command) { return (row.commands & bit(command)) != 0; }

// `text` wrapped into lines of at most `width` columns, each after `indent`
// spaces (the first after `first` instead); paragraphs at '\n'.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t width,
                    std::string_view first = {}) {
    std::string out;
    // The first line begins with `first`, the label in help_of. If it is shorter than indent, it
    // is padded before its first word.
    std::string line(first);
    bool line_has_words = false;
    // Ends the current line and starts the next one with indent spaces and no words yet, so later
    // lines align under the first word.
    const auto flush = [&] {
        out += line;
        out.push_back('\n');
        line.assign(indent, ' ');
        line_has_words = false;
    };
    std::size_t at = 0;
    // The test is <= so that the last paragraph, after the final '\n' or with none, is still read.
    // Empty text yields one line holding only `first`.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view paragraph = text.substr(at, end - at);
        std::size_t word_at = 0;
        while (word_at < paragraph.size()) {
            // Words are split at single spaces, so two spaces in a row give an empty word and both
            // spaces survive in the output.
            const std::size_t space = std::min(paragraph.find(' ', word_at), paragraph.size());
            const std::string_view word = paragraph.substr(word_at, space - word_at);
            // A word moves to a new line only when the current line already has a word, so a word
            // wider than width still sits alone on its own line. For example, at width 79 a
            // 75-column line plus a 5-letter word needs 81 columns, so the line is flushed first.
            if (line_has_words && line.size() + 1 + word.size() > width) {
                flush();
            }
            if (line_has_words) {
                line.push_back(' ');
            } else if (line.size() < indent) {
                line.resize(indent, ' ');
            }
            line += word;
            line_has_words = true;
            word_at = space + 1;
        }
        // Every paragraph closes its last line, so each '\n' in text starts a fresh line at
        // indent.
        flush();
        at = end + 1;
    }
    return out;
}

std::string option_label(const option_row& row) {
    // Gives "-o, --output FILE". Without a short name, four spaces take its place, so "
    // --progress" lines up with the others.
    std::string label = row.short_name != 0 ? std::string("-") + row.short_name + ", " : "    ";
    label += "--";
    label += row.long_name;
    if (!row.argument.empty()) {
        label += ' ';
        label += row.argument;
    }
    return label;
}

std::string command_list() {
    std::string out;
    for (const command_row& c : command_rows) {
        std::string label = "  " + std::string(c.name);
        // Pads "  " plus the name to 16 columns, so the summaries start in one column.
        label.resize(16, ' ');
        out += label + std::string(c.summary) + "\n";
    }
    return out;
}

// Copies each line with its own '\n' after indent. Every examples text in command_rows ends its
// last line with '\n'.
std::string examples_text(std::string_view examples, std::string_view indent) {
    std::string out;
    std::size_t at = 0;
    while (at < examples.size()) {
        const std::size_t end = examples.find('\n', at);
        out += indent;
        out += examples.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

// Levenshtein distance computed with a single row. row[j] holds the distance between a's first i
// characters and b's first j. diagonal keeps the previous row's value at j-1 before it is
// overwritten. "chek" against "check" gives 1, one insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// troff: a backslash is \e, a hyphen \-, a line may not start with '.' or '\''.
std::string roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // A bare backslash would start a troff escape, so it becomes \e. Every hyphen becomes \-,
        // which also covers option names.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out.push_back(c);
        }
        // Putting \&, which prints nothing, after each newline keeps the next line from starting
        // with '.' or '\'' and being read as a request.
        if (c == '\n') {
            out += "\\&";
        }
    }
    return out;
}

// Choice words with a backslash before each character a shell's own
// syntax would take (';', '|'): fish and zsh read the lists once more.
std::string escaped_choices(std::string_view choices) {
    std::string out;
    for (const char c : choices) {
        // Every character that is not a letter, digit, space or hyphen gets a backslash. The
        // delimiter choices ", ; tab |" become "\, \; tab \|", and spaces still separate the
        // words.
        if (c != ' ' && c != '-' && std::isalnum(static_cast<unsigned char>(c)) == 0) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// Single-quoted for a shell.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        // Each quote closes the string, adds an escaped quote and reopens it, so it's becomes
        // 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// The help's first clause, for the shells' descriptions.
std::string short_help(const option_row& row) {
    std::string_view text = row.help;
    // Cuts at the first ';', ':', '(' or '.' unless the text starts with one. "write to FILE ('-':
    // standard output); ..." gives "write to FILE" once the trailing space is dropped.
    const std::size_t cut = text.find_first_of(";:(.");
    if (cut != std::string_view::npos && cut > 0) {
        text = text.substr(0, cut);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string bash_script() {
    // The first case treats COMP_WORDS[1] as the command only when it is one of the names and the
    // cursor is past it. Otherwise convert's options apply, since convert needs no word of its
    // own.
    std::string out =
        "# bash completion for tabulo: source <(tabulo completions bash)\n"
        "_tabulo() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
        "    local command=convert\n"
        "    case \"${COMP_WORDS[1]}\" in\n"
        "        ";
    for (std::size_t i = 0; i < command_rows.size(); ++i) {
        out += (i == 0 ? "" : "|") + std::string(command_rows[i].name);
    }
    out += ") [[ $COMP_CWORD -gt 1 ]] && command=\"${COMP_WORDS[1]}\" ;;\n    esac\n";
    out += "    case \"$command $prev\" in\n";
    // One pattern per command and per option with an argument, matched against "COMMAND PREV". The
    // word after such an option then completes as its argument: files, directories, the listed
    // choices, or nothing.
    for (const command_row& c : command_rows) {
        for (const option_row& row : filled_rows()) {
            if (!takes(row, c.id) || row.argument.empty()) {
                continue;
            }
            out += "        \"" + std::string(c.name) + " --" + std::string(row.long_name) + "\"";
            if (row.short_name != 0) {
                out += "|\"" + std::string(c.name) + " -" + row.short_name + "\"";
            }
            switch (row.kind) {
            case completes::file: out += ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"; break;
            case completes::directory: out += ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"; break;
            case completes::choice:
                out += ") COMPREPLY=($(compgen -W " + quoted(row.choices) + " -- \"$cur\")); return ;;\n";
                break;
            case completes::nothing: out += ") COMPREPLY=(); return ;;\n"; break;
            }
        }
    }
    // When the current word starts with '-', every option of the command is offered, short and
    // long, from the rows takes() selects.
    out += "    esac\n    if [[ $cur == -* ]]; then\n        case $command in\n";
    for (const command_row& c : command_rows) {
        std::string words;
        for (const option_row& row : filled_rows()) {
            if (takes(row, c.id)) {
                words += words.empty() ? "" : " ";
                words += row.short_name != 0 ? std::string("-") + row.short_name + " " : "";
                words += "--" + std::string(row.long_name);
            }
        }
        out += "            " + std::string(c.name) + ") COMPREPLY=($(compgen -W " + quoted(words) +
               " -- \"$cur\")) ;;\n";
    }
    std::string names;
    for (const command_row& c : command_rows) {
        names += names.empty() ? "" : " ";
        names += c.name;
    }
    // Otherwise the word is positional: help and completions take one word at position 2, man
    // takes none, and the rest take files. At position 1 the command names are offered too.
    out += "        esac\n        return\n    fi\n    case $command in\n"
           "        help) [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W " + quoted(names) +
           " -- \"$cur\")); return ;;\n"
           "        completions) [[ $COMP_CWORD -eq 2 ]] && COMPREPLY=($(compgen -W 'bash zsh fish' -- \"$cur\")); return ;;\n"
           "        man) return ;;\n"
           "    esac\n"
           "    COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "    [[ $COMP_CWORD -eq 1 ]] && COMPREPLY+=($(compgen -W " + quoted(names) + " -- \"$cur\"))\n"
           "}\n"
           "complete -o filenames -F _tabulo tabulo\n";
    return out;
}

std::string zsh_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Adds a backslash before '[', ']', ':' and '\\', which _arguments specs treat as syntax.
        // A single quote is closed and reopened, since each spec sits in single quotes.
        if (c == '[' || c == ']' || c == ':' || c == '\\') {
            out.push_back('\\');
        }
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out;
}

std::string zsh_script() {
    std::string out =
        "#compdef tabulo\n"
        "# zsh completion for tabulo: tabulo completions zsh > DIR/_tabulo, DIR on fpath\n"
        "_tabulo() {\n"
        "    local -a commands\n"
        "    commands=(\n";
    for (const command_row& c : command_rows) {
        out += "        '" + std::string(c.name) + ":" + zsh_escaped(c.summary) + "'\n";
    }
    // When word 2 is a command name, the script shifts words and lowers CURRENT, so _arguments
    // sees the command's words as if it were the program. At word 2 itself, the command names and
    // files are offered.
    out += "    )\n"
           "    local command=convert\n"
           "    if (( CURRENT > 2 )) && (( ${commands[(I)${words[2]}:*]} )); then\n"
           "        command=${words[2]}\n"
           "        shift words\n"
           "        (( CURRENT-- ))\n"
           "    elif (( CURRENT == 2 )) && [[ ${words[2]} != -* ]]; then\n"
           "        _describe -t commands command commands\n"
           "        _files\n"
           "        return\n"
           "    fi\n"
           "    case $command in\n";
    for (const command_row& c : command_rows) {
        // -s lets single-letter options be stacked (-rq), as getopt accepts them.
        out += "    " + std::string(c.name) + ")\n        _arguments -s";
        for (const option_row& row : filled_rows()) {
            if (!takes(row, c.id)) {
                continue;
            }
            std::string action;
            if (!row.argument.empty()) {
                // The action ":ARG:completion", for example ":FILE:_files". A flag gets no action.
                action = ':';
                action += row.argument;
                action += ':';
                switch (row.kind) {
                case completes::file: action += "_files"; break;
                case completes::directory: action += "_files -/"; break;
                case completes::choice:
                    action += '(';
                    action += escaped_choices(row.choices);
                    action += ')';
                    break;
                // A lone space is an action that shows the argument's name but completes nothing.
                case completes::nothing: action += " "; break;
                }
            }
            std::string description = "[";
            description += zsh_escaped(short_help(row));
            description += ']';
            // Only the --select rows get '*', which lets them be given again; every other option
            // is offered once.
            const char* repeat = row.id == opt_select ? "*" : "";
            if (row.short_name != 0) {
                // '+' after a short option lets its argument follow at once (-ofile) or as the
                // next word. '=' after a long option allows --to=csv as well as --to csv.
                out += " \\\n            '" + std::string(repeat) + "-" + row.short_name +
                       (row.argument.empty() ? "" : "+") + description + action + "'";
            }
            out += " \\\n            '" + std::string(repeat) + "--" + std::string(row.long_name) +
                   (row.argument.empty() ? "" : "=") + description + action + "'";
        }
        // Positional specs: a command name for help, a shell for completions, nothing for man, and
        // input files for the rest.
        if (c.id == command_id::help) {
            out += " \\\n            '1:command:(";
            for (const command_row& named : command_rows) {
                out += " " + std::string(named.name);
            }
            out += ")'";
        } else if (c.id == command_id::completions) {
            out += " \\\n            '1:shell:(bash zsh fish)'";
        } else if (c.id != command_id::man) {
            out += " \\\n            '*:input:_files'";
        }
        out += "\n        ;;\n";
    }
    out += "    esac\n}\n_tabulo \"$@\"\n";
    return out;
}

std::string fish_script() {
    std::string names;
    for (const command_row& c : command_rows) {
        names += names.empty() ? "" : " ";
        names += c.name;
    }
    std::string out = "# fish completion for tabulo: tabulo completions fish > "
                      "~/.config/fish/completions/tabulo.fish\n";
    // The names are kept in a fish variable that the conditions below expand.
    out += "set -l tabulo_commands " + names + "\n";
    for (const command_row& c : command_rows) {
        // Command names are offered only while no command name has been seen.
        out += "complete -c tabulo -n \"not __fish_seen_subcommand_from $tabulo_commands\" -a " +
               std::string(c.name) + " -d " + quoted(c.summary) + "\n";
    }
    for (const command_row& c : command_rows) {
        // Convert is the command with no word of its own, so its options apply while no command
        // name has been seen. Every other command's options apply only after its name.
        const std::string condition =
            c.id == command_id::convert ? "not __fish_seen_subcommand_from $tabulo_commands"
                                        : "__fish_seen_subcommand_from " + std::string(c.name);
        for (const option_row& row : filled_rows()) {
            if (!takes(row, c.id)) {
                continue;
            }
            out += "complete -c tabulo -n \"" + condition + "\"";
            if (row.short_name != 0) {
                out += std::string(" -s ") + row.short_name;
            }
            out += " -l " + std::string(row.long_name);
            if (!row.argument.empty()) {
                switch (row.kind) {
                // -r means the option needs an argument and -F completes files for it. -x means an
                // argument without file completion, with the directories or choices given by -a.
                case completes::file: out += " -r -F"; break;
                case completes::directory: out += " -x -a '(__fish_complete_directories)'"; break;
                case completes::choice: out += " -x -a " + quoted(escaped_choices(row.choices)); break;
                case completes::nothing: out += " -x"; break;
                }
            }
            out += " -d " + quoted(short_help(row)) + "\n";
        }
    }
    // Positional words: command names after help, shell names after completions, and no files
    // after man.
    out += "complete -c tabulo -n \"__fish_seen_subcommand_from help\" -f -a " + quoted(names) + "\n";
    out += "complete -c tabulo -n \"__fish_seen_subcommand_from completions\" -f -a 'bash zsh fish'\n";
    out += "complete -c tabulo -n \"__fish_seen_subcommand_from man\" -f\n";
    return out;
}

}  // namespace

std::span<const command_row> commands() { return command_rows; }

std::span<const option_row> option_rows() { return filled_rows(); }

const command_row* find_command(std::string_view name) {
    for (const command_row& c : command_rows) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Indexes by id, so it is right only while command_rows keeps command_id's order.
const command_row& command_of(command_id id) { return command_rows[static_cast<unsigned>(id)]; }

getopt_table parser_table(command_id command) {
    getopt_table table;
    // The leading ':' makes getopt_long return ':' instead of '?' for a missing argument, which
    // lets refused_option tell the two apart.
    table.short_options = ":";
    for (const option_row& row : filled_rows()) {
        if (!takes(row, command)) {
            continue;
        }
        const int has_argument = row.argument.empty() ? no_argument : required_argument;
        // A long option returns the row's id. getopt_long reads long_name.data() up to a NUL,
        // which the string literals in rows provide.
        table.long_options.push_back({row.long_name.data(), has_argument, nullptr, row.id});
        if (row.short_name != 0) {
            // A letter followed by ':' takes an argument. For convert the string becomes
            // ":o:d:t:rj:qhV".
            table.short_options.push_back(row.short_name);
            if (has_argument == required_argument) {
                table.short_options.push_back(':');
            }
        }
    }
    // The all-zero entry ends the array for getopt_long.
    table.long_options.push_back({nullptr, 0, nullptr, 0});
    return table;
}

std::string usage_of(command_id command) {
    const std::string_view synopsis = command_of(command).synopsis;
    std::string out;
    std::size_t at = 0;
    while (at < synopsis.size()) {
        const std::size_t end = synopsis.find('\n', at);
        // The first line follows "usage: " and later ones follow seven spaces, so the lines align:
        // "usage: tabulo info [OPTIONS] INPUT".
        out += at == 0 ? "usage: " : "       ";
        out += synopsis.substr(at, end - at + 1);
        at = end + 1;
    }
    return out;
}

std::string help_of(command_id command) {
    const command_row& c = command_of(command);
    // The description is wrapped at 79 columns with no indent, one blank line below the usage.
    std::string out = usage_of(command) + "\n" + wrapped(c.description, 0, 79);
    if (command == command_id::convert) {
        out += "\nCommands:\n" + command_list() + "  ('tabulo help COMMAND' tells more)\n";
    }
    // "-" matches no group name, so the first row always opens a group. An empty group, as on help
    // and version, gets a blank line and no heading.
    std::string_view group = "-";
    for (const option_row& row : filled_rows()) {
        if (!takes(row, command)) {
            continue;
        }
        if (row.group != group) {
            group = row.group;
            out += "\n";
            if (!group.empty()) {
                out += std::string(group) + ":\n";
            }
        }
        std::string label = "  " + option_label(row);
        // Labels fill a 24-column field. "      --labels DIM=COLUMN" is 25 wide, so it goes on its
        // own line and the help starts on the next line at column 24.
        if (label.size() > 24) {
            out += label + "\n";
            label.clear();
        }
        label.resize(24, ' ');
        out += wrapped(row.help, 24, 79, label);
    }
    out += "\nExamples:\n" + examples_text(c.examples, "  ");
    // The exit statuses appear only in convert's help, matching the constants in batch.hpp.
    if (command == command_id::convert) {
        out += "\n" + wrapped("Exit status: 0 when every file was converted, 1 when some failed (each is "
                              "reported as 'tabulo: INPUT: reason' and the others go on), 2 for a usage "
                              "error, 130 when interrupted, 141 when a reader closed standard output.",
                              0, 79);
    }
    return out;
}

std::string man_page() {
    std::string out = ".TH TABULO 1 \"\" \"tabulo\" \"User Commands\"\n.SH NAME\ntabulo \\- converts, "
                      "inspects, checks and writes PC\\-Axis (.px) files\n.SH SYNOPSIS\n.nf\n";
    // The synopsis lines of every command go together in one no-fill block.
    for (const command_row& c : command_rows) {
        std::string_view synopsis = c.synopsis;
        std::size_t at = 0;
        while (at < synopsis.size()) {
            const std::size_t end = synopsis.find('\n', at);
            out += roff(synopsis.substr(at, end - at)) + "\n";
            at = end + 1;
        }
    }
    // The DESCRIPTION section is convert's description.
    out += ".fi\n.SH DESCRIPTION\n" + roff(command_of(command_id::convert).description) + "\n";
    for (const command_row& c : command_rows) {
        // Convert's section is CONVERTING and shows its summary, because its description already
        // fills DESCRIPTION. The others become TABULO INFO, TABULO CHECK and so on, with their
        // full description.
        out += c.id == command_id::convert ? ".SH CONVERTING" : ".SH TABULO ";
        if (c.id != command_id::convert) {
            for (const char ch : c.name) {
                out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
            }
        }
        out += "\n" + roff(c.id == command_id::convert ? std::string_view(c.summary) : c.description) + "\n";
        for (const option_row& row : filled_rows()) {
            if (!takes(row, c.id)) {
                continue;
            }
            // Each option is a tagged paragraph: the names in bold, the argument in italics, and
            // the help as its body.
            out += ".TP\n";
            if (row.short_name != 0) {
                out += std::string("\\fB\\-") + row.short_name + "\\fR, ";
            }
            out += "\\fB\\-\\-";
            out += roff(row.long_name);
            out += "\\fR";
            if (!row.argument.empty()) {
                out += " \\fI";
                out += roff(row.argument);
                out += "\\fR";
            }
            out += '\n';
            out += roff(row.help);
            out += '\n';
        }
        out += ".PP\nExamples:\n";
        std::size_t at = 0;
        const std::string_view examples = c.examples;
        while (at < examples.size()) {
            const std::size_t end = examples.find('\n', at);
            const std::string_view line = examples.substr(at, end - at);
            // An unindented example line opens a tagged paragraph in bold. The explanation
            // indented by two spaces below it becomes that paragraph's body, without its indent.
            out += line.starts_with("  ") ? roff(line.substr(2)) + "\n"
                                          : ".TP\n.B " + roff(line) + "\n";
            at = end + 1;
        }
    }
    out += ".SH EXIT STATUS\n0 when every file was converted (check: no error), 1 when some failed, "
           "2 for a usage error, 130 when interrupted, 141 when a reader closed standard output.\n";
    return out;
}

std::string completion_script(std::string_view shell) {
    if (shell == "bash") {
        return bash_script();
    }
    if (shell == "zsh") {
        return zsh_script();
    }
    if (shell == "fish") {
        return fish_script();
    }
    // An empty string for any shell but the three.
    return {};
}

option_reader::option_reader(command_id command, int argc, char** argv)
    : table_(parser_table(command)), argc_(argc), argv_(argv) {
    // opterr = 0 keeps getopt_long from printing its own messages. optind = 1 makes each reader
    // scan from argv[1], even after an earlier scan used the globals.
    opterr = 0;
    optind = 1;
}

int option_reader::next() {
    // Returns the next option's id: '?' for an unknown one, ':' for a missing argument, and -1
    // once the options end. The table it reads is table_, which lives as long as the reader.
    return getopt_long(argc_, argv_, table_.short_options.c_str(), table_.long_options.data(), nullptr);
}

std::string option_listing() {
    std::string out;
    for (const command_row& c : command_rows) {
        out += c.name;
        // Lists from the same tables the parser uses: the name, each long option, then each short
        // letter. The man line is "man --help -h".
        const getopt_table table = parser_table(c.id);
        for (const option& o : table.long_options) {
            if (o.name == nullptr) {
                break;
            }
            out += " --";
            out += o.name;
        }
        for (const char s : table.short_options) {
            if (s != ':') {
                out += " -";
                out.push_back(s);
            }
        }
        out += "\n";
    }
    return out;
}

std::string nearest(std::string_view word, const std::vector<std::string>& names) {
    // Keeps the closest name whose distance is within a third of its length, where names shorter
    // than 3 count as 3. On a tie the earlier name wins, and no near name gives "". "--cdoes"
    // against "--codes" has distance 2, and 2*3=6 is within 7.
    std::string best;
    std::size_t best_distance = 0;
    for (const std::string& name : names) {
        const std::size_t distance = edit_distance(word, name);
        // A third of the name may differ: "chek", "--cdoes", not "ab" for "pack".
        if (distance * 3 <= std::max<std::size_t>(name.size(), 3) &&
            (best.empty() || distance < best_distance)) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

std::string unknown_option(command_id command, std::string_view word) {
    // Only the part before '=' is compared, so --langauge=en is looked up as --langauge.
    const std::string_view name = word.substr(0, word.find('='));
    const std::string shown = command == command_id::convert ? "tabulo" : "tabulo " + std::string(command_of(command).name);
    std::vector<std::string> own;
    std::vector<std::string> elsewhere;
    for (const option_row& row : filled_rows()) {
        const std::string long_name = "--" + std::string(row.long_name);
        const std::string short_name = row.short_name != 0 ? std::string("-") + row.short_name : "";
        // The command's own long names are the candidates for a suggestion. A row the command does
        // not take matters only when the word names it, in long or short form.
        if (takes(row, command)) {
            own.push_back(long_name);
            continue;
        }
        if (name != long_name && name != short_name) {
            continue;
        }
        // Each command taking a matching row is listed once, even though select, language and jobs
        // each match several rows.
        for (const command_row& c : command_rows) {
            const std::string quoted = "'tabulo " + std::string(c.name) + "'";
            if (takes(row, c.id) && std::find(elsewhere.begin(), elsewhere.end(), quoted) == elsewhere.end()) {
                elsewhere.push_back(quoted);
            }
        }
    }
    // "tabulo info --select" gives "--select is an option of 'tabulo convert', 'tabulo fetch' and
    // 'tabulo check', not of 'tabulo info'".
    if (!elsewhere.empty()) {
        // "'tabulo a', 'tabulo b' and 'tabulo c'"
        std::string listed;
        for (std::size_t i = 0; i < elsewhere.size(); ++i) {
            listed += (i == 0 ? "" : i + 1 == elsewhere.size() ? " and " : ", ") + elsewhere[i];
        }
        return std::string(name) + " is an option of " + listed + ", not of '" + shown + "'";
    }
    std::string message = "unknown option '" + std::string(name) + "'";
    // Suggestions are made only for long words; a short letter gets none.
    if (name.starts_with("--")) {
        if (const std::string near = nearest(name, own); !near.empty()) {
            message += "; did you mean '" + near + "'?";
        }
    }
    return message;
}

int usage_error(command_id command, const std::string& problem) {
    const std::string name(command_of(command).name);
    // The problem is escaped by printable before printing. The usage follows, then the help to
    // try: "tabulo help pack" for pack, or "tabulo help" for convert.
    std::fprintf(stderr, "tabulo: %s\n%sTry 'tabulo help%s' for more information.\n",
                 printable(problem).c_str(), usage_of(command).c_str(),
                 command == command_id::convert ? "" : (" " + name).c_str());
    return exit_usage;
}

int refused_option(command_id command, int id, char** argv) {
    // A nonzero optopt below 256 is the short letter getopt refused. Otherwise the word is the
    // last one getopt read, argv[optind - 1], which is the long option as typed.
    const std::string word = optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                           : std::string(argv[optind - 1]);
    // getopt_long returns ':' for a missing argument because short_options starts with ':'. Any
    // other refusal is an unknown or misplaced option.
    if (id == ':') {
        return usage_error(command, "option '" + word + "' needs an argument");
    }
    return usage_error(command, unknown_option(command, word));
}

}  // namespace tabulo::cli
