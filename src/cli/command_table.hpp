// The commands and their options, one table: the parser's getopt arrays, the
// help texts, the man page and the shells' completions are all made from it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <getopt.h>

namespace tabulo::cli {

enum class command_id : unsigned { convert, info, check, catalog, pack, fetch, help, completions, man };

// What an option's argument is, for the completions.
enum class completes { nothing, file, directory, choice };

struct option_row {
    unsigned commands;           // a bit per command_id
    char short_name;             // 0: none
    std::string_view long_name;  // without "--"
    std::string_view argument;   // "" for a flag, else its placeholder (FILE)
    completes kind;
    std::string_view choices;    // completes::choice: the words, space-separated
    std::string_view group;      // the help's heading it is listed under
    std::string_view help;       // one paragraph, wrapped when printed
    int id;                      // what getopt_long returns for it
};

struct command_row {
    command_id id;
    std::string_view name;
    std::string_view synopsis;     // lines after "usage: "
    std::string_view summary;      // one line, for the command list
    std::string_view description;  // paragraphs, wrapped as written
    std::string_view examples;     // "COMMAND LINE\n  what it does\n" pairs
};

// getopt_long ids of the options without a short name.
enum option_ids : int {
    opt_codes = 256, opt_no_labels, opt_skip_missing, opt_status, opt_select, opt_encoding,
    opt_language, opt_raw, opt_member, opt_json, opt_all, opt_delimiter, opt_bom,
    opt_format, opt_ignore, opt_strict, opt_rules,
    opt_stub, opt_heading, opt_value, opt_title, opt_contents, opt_units, opt_labels, opt_list,
    opt_progress, opt_decimal_comma, opt_decimals, opt_source, opt_time, opt_time_scale,
    opt_last_updated, opt_metadata, opt_resume,
};

std::span<const command_row> commands();
std::span<const option_row> option_rows();
// Null for a name that is no command.
const command_row* find_command(std::string_view name);
const command_row& command_of(command_id id);

// The arrays getopt_long takes for a command: the long options (ended by a
// row of zeros) and the short ones (":o:d:...").
struct getopt_table {
    std::vector<option> long_options;
    std::string short_options;
};
getopt_table parser_table(command_id command);

// getopt_long over a command's arguments (argv[0] is the command), with its
// messages left to the caller.
class option_reader {
public:
    option_reader(command_id command, int argc, char** argv);
    // getopt_long's id of the next option (optarg holds its argument), -1
    // after the last.
    int next();

private:
    getopt_table table_;
    int argc_;
    char** argv_;
};

// "usage: ..." lines of a command.
std::string usage_of(command_id command);
// The whole help of a command; convert's is the program's.
std::string help_of(command_id command);
std::string man_page();
// Empty for a shell it has no script for.
std::string completion_script(std::string_view shell);
// Each command and the options its parser takes, one line each.
std::string option_listing();

// The usage message of an unknown option `word` given to `command`: a
// near name, or the commands that take it.
std::string unknown_option(command_id command, std::string_view word);
// Prints "tabulo: PROBLEM", the command's usage and where its help is;
// returns exit_usage.
int usage_error(command_id command, const std::string& problem);
// The usage error of what getopt_long refused (`id` ':' or '?').
int refused_option(command_id command, int id, char** argv);
// The nearest of `names` to `word`, "" when none is near.
std::string nearest(std::string_view word, const std::vector<std::string>& names);

}  // namespace tabulo::cli
