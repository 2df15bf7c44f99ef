// tabulo: converts PC-Axis files into CSV from the command line, and packs
// CSV tables into PC-Axis files.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.hpp"
#include "catalog.hpp"
#include "command_table.hpp"
#include "info.hpp"
#include "pack.hpp"
#include "tabulo/catalog.hpp"
#include "tabulo/error_table.hpp"
#include "tabulo/pxweb.hpp"
#include "tabulo/source.hpp"
#include "printable.hpp"

#ifndef TABULO_VERSION
#define TABULO_VERSION "unknown"
#endif

namespace tabulo::cli {

namespace {

// The CPUs this process may run on, which a container or taskset may limit.
unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

int usage_error(const std::string& problem) { return usage_error(command_id::convert, problem); }

int print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? exit_ok : exit_failed;
}

// Standard input stands for a missing INPUT when something is piped or
// redirected into it, not when it is a terminal or /dev/null.
bool stdin_has_input() {
    struct stat info {};
    return ::fstat(STDIN_FILENO, &info) == 0 &&
           (S_ISFIFO(info.st_mode) || S_ISREG(info.st_mode) || S_ISSOCK(info.st_mode));
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads "DIM=V1,V2": a backslash makes the next character plain. Returns an
// empty string when it parsed, else the problem.
std::string parse_select(std::string_view text, select_map& selection) {
    std::string name;
    std::vector<std::string> values;
    std::string* current = &name;
    bool seen_equals = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (++i == text.size()) {
                return "--select '" + std::string(text) + "' ends with a lone backslash";
            }
            current->push_back(text[i]);
        } else if (c == '=' && !seen_equals) {
            seen_equals = true;
            current = &values.emplace_back();
        } else if (c == ',' && seen_equals) {
            current = &values.emplace_back();
        } else {
            current->push_back(c);
        }
    }
    if (!seen_equals || name.empty()) {
        return "--select needs DIM=VALUE[,VALUE...], not '" + std::string(text) + "'";
    }
    std::vector<std::string>& kept = selection[name];
    kept.insert(kept.end(), values.begin(), values.end());
    return {};
}

// Drops `suffix` (".px") from the end of `name`, in any case.
void drop_suffix(std::string& name, std::string_view suffix) {
    if (name.size() <= suffix.size()) {
        return;
    }
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = name[name.size() - suffix.size() + i];
        if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) {
            return;
        }
    }
    name.resize(name.size() - suffix.size());
}

// DIR/NAME.EXT for an input path, or for a member of an archive.
std::string output_in(const std::string& directory, const std::string& input,
                      std::string_view extension) {
    std::string name = input;
    while (name.size() > 1 && name.back() == '/') {
        name.pop_back();
    }
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    drop_suffix(name, ".gz");
    drop_suffix(name, ".zip");
    drop_suffix(name, ".px");
    std::string path = directory;
    if (path.empty() || path.back() != '/') {
        path.push_back('/');
    }
    return path + name + std::string(extension);
}

// Reads -j's N: 1 to 1024.
bool parse_jobs(const char* text, unsigned& jobs) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > 1024) {
        return false;
    }
    jobs = static_cast<unsigned>(n);
    return true;
}

// tabulo check [OPTIONS] INPUT|DIR...; argv[0] is "check".
int run_check_command(int argc, char** argv) {
    check_settings settings;
    option_reader options(command_id::check, argc, argv);
    for (int id = options.next(); id != -1; id = options.next()) {
        switch (id) {
        case opt_json: settings.format = check_format::json; break;
        case opt_strict: settings.strict = true; break;
        case opt_rules: return print(rules_table());
        case opt_format: {
            const std::string_view value = optarg;
            if (value == "text" || value == "json" || value == "sarif") {
                settings.format = value == "text"   ? check_format::text
                                  : value == "json" ? check_format::json
                                                    : check_format::sarif;
            } else {
                return usage_error(command_id::check,
                                   "--format takes text, json or sarif, not '" + std::string(value) + "'");
            }
            break;
        }
        case opt_select:
        case opt_ignore:
            try {
                if (id == opt_select) {
                    settings.filter.select(optarg);
                } else {
                    settings.filter.ignore(optarg);
                }
            } catch (const conversion_error& failure) {
                return usage_error(command_id::check, failure.message());
            }
            break;
        case opt_encoding: settings.encoding = optarg; break;
        case 'j':
            if (!parse_jobs(optarg, settings.jobs)) {
                return usage_error(command_id::check, "-j needs a number of jobs from 1 to 1024, not '" +
                                                          std::string(optarg) + "'");
            }
            break;
        case 'h': return print(help_of(command_id::check));
        default: return refused_option(command_id::check, id, argv);
        }
    }
    std::vector<std::string> inputs;
    try {
        for (int i = optind; i < argc; ++i) {
            if (is_directory(argv[i])) {
                settings.folder = true;
                for (std::string& file : px_files_under(argv[i])) {
                    inputs.push_back(std::move(file));
                }
            } else {
                inputs.emplace_back(argv[i]);
            }
        }
    } catch (const conversion_error& failure) {
        if (failure.kind() == error_kind::usage) {
            return usage_error(command_id::check, failure.message());
        }
        report_failure("tabulo check", failure.message());
        return exit_failed;
    }
    if (inputs.empty() && !settings.folder) {
        if (!stdin_has_input()) {
            return usage_error(command_id::check, "no INPUT given");
        }
        inputs.emplace_back("-");
    }
    install_signal_handlers();
    return run_check(inputs, settings);
}

// tabulo catalog [OPTIONS] DIR|ARCHIVE|INPUT...; argv[0] is "catalog".
int run_catalog_command(int argc, char** argv) {
    std::string to = "csv";
    std::string output;
    std::string encoding;
    unsigned jobs = 0;
    option_reader options(command_id::catalog, argc, argv);
    for (int id = options.next(); id != -1; id = options.next()) {
        switch (id) {
        case 't': to = optarg; break;
        case 'o': output = optarg; break;
        case opt_encoding: encoding = optarg; break;
        case 'j':
            if (!parse_jobs(optarg, jobs)) {
                return usage_error(command_id::catalog, "-j needs a number of jobs from 1 to 1024, not '" +
                                                            std::string(optarg) + "'");
            }
            break;
        case 'h': return print(help_of(command_id::catalog));
        default: return refused_option(command_id::catalog, id, argv);
        }
    }
    if (to == "parquet") {
        // No Arrow library here: pyarrow writes it.
        return usage_error(command_id::catalog,
                           "--to parquet is written from Python: python -m tabulo catalog DIR --to parquet [-d DIR]");
    }
    if (to != "csv" && to != "json") {
        return usage_error(command_id::catalog, "--to takes csv or json, not '" + to + "'");
    }
    if (optind >= argc) {
        return usage_error(command_id::catalog, "no DIR, ARCHIVE or INPUT given");
    }
    const std::vector<std::string> inputs(argv + optind, argv + argc);
    install_signal_handlers();
    const interrupt_hook hook = [](io_pause) {
        if (stop_requested()) {
            throw conversion_error("Interrupted", error_kind::interrupted);
        }
    };
    try {
        if (!output.empty() && output != "-") {
            for (const std::string& input : inputs) {
                refuse_same_file(input, output);
            }
        }
        const std::vector<catalog_row> rows =
            catalog_tables(inputs, jobs != 0 ? jobs : available_cpus(), encoding, hook);
        const std::string text = to == "json" ? catalog_json(rows) : catalog_csv(rows);
        std::optional<output_file_buf> out;
        if (output.empty() || output == "-") {
            out.emplace(STDOUT_FILENO, "standard output", hook);
        } else {
            out.emplace(output, hook);
        }
        out->sputn(text.data(), static_cast<std::streamsize>(text.size()));
        out->commit();
    } catch (const io_error& failure) {
        if (stop_requested()) {
            return report_interrupted();
        }
        if (failure.error_number() == EPIPE && (output.empty() || output == "-")) {
            return exit_broken_pipe;
        }
        report_failure("tabulo catalog", failure.message());
        return exit_failed;
    } catch (const conversion_error& failure) {
        if (stop_requested() || failure.kind() == error_kind::interrupted) {
            return report_interrupted();
        }
        report_failure("tabulo catalog", failure.message());
        return exit_failed;
    }
    return exit_ok;
}

// tabulo help [COMMAND]
int run_help(int argc, char** argv) {
    if (argc > 3) {
        return usage_error(command_id::help, "'tabulo help' takes one COMMAND");
    }
    if (argc == 3 && (std::strcmp(argv[2], "-h") == 0 || std::strcmp(argv[2], "--help") == 0)) {
        return print(help_of(command_id::help));
    }
    if (argc < 3) {
        return print(help_of(command_id::convert));
    }
    const command_row* command = find_command(argv[2]);
    if (command == nullptr) {
        std::vector<std::string> names;
        for (const command_row& c : commands()) {
            names.emplace_back(c.name);
        }
        std::string problem = "no command '" + std::string(argv[2]) + "'";
        if (const std::string near = nearest(argv[2], names); !near.empty()) {
            problem += "; did you mean '" + near + "'?";
        }
        return usage_error(command_id::help, problem);
    }
    return print(help_of(command->id));
}

// tabulo completions [--list] SHELL, tabulo man: argv[0] is the command.
int run_printing_command(command_id command, int argc, char** argv) {
    bool list = false;
    option_reader options(command, argc, argv);
    for (int id = options.next(); id != -1; id = options.next()) {
        if (id == 'h') {
            return print(help_of(command));
        }
        if (id != opt_list) {
            return refused_option(command, id, argv);
        }
        list = true;
    }
    const int words = argc - optind;
    if (command == command_id::man) {
        return words == 0 ? print(man_page()) : usage_error(command, "'tabulo man' takes no argument");
    }
    if (list) {
        return words == 0 ? print(option_listing())
                          : usage_error(command, "--list takes no SHELL");
    }
    if (words != 1) {
        return usage_error(command, "'tabulo completions' takes one SHELL: bash, zsh or fish");
    }
    const std::string script = completion_script(argv[optind]);
    if (script.empty()) {
        return usage_error(command, "no completions for '" + std::string(argv[optind]) +
                                        "'; SHELL is bash, zsh or fish");
    }
    return print(script);
}

// The format -o's extension names, null for another extension.
const output_format* format_of_extension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return nullptr;
    }
    std::string extension = path.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const output_format& format : output_formats()) {
        if (format.extension == extension) {
            return &format;
        }
    }
    return nullptr;
}

// A word where a command or the first INPUT stands that is no file but
// close to a command's name: a mistyped command.
std::string mistyped_command(const char* word) {
    struct stat info {};
    if (word[0] == '-' || ::stat(word, &info) == 0 || std::strchr(word, '/') != nullptr ||
        std::strchr(word, '.') != nullptr) {
        return {};
    }
    std::vector<std::string> names;
    for (const command_row& c : commands()) {
        names.emplace_back(c.name);
    }
    return nearest(word, names);
}

// tabulo [convert] ... and tabulo info ...; argv[0] is the program or the command.
// An input as the command converts it: a file, or one found under a
// directory given with -r.
struct named_input {
    std::string path;
    std::string below;  // the folder under DIR, "" or ending in '/'
};

// The inputs, a directory standing for the files under it with -r; each
// one's folder below the directory is kept under -d DIR. 0, or the exit
// status of a failure already reported.
int expand_inputs(command_id command, const std::vector<std::string>& inputs, bool recursive,
                  std::vector<named_input>& named) {
    for (const std::string& input : inputs) {
        if (!is_directory(input)) {
            named.push_back({input, {}});
            continue;
        }
        if (!recursive) {
            return usage_error(command, "'" + input + "' is a directory: -r converts the files under it");
        }
        try {
            std::string root = input;
            while (root.size() > 1 && root.back() == '/') {
                root.pop_back();
            }
            for (std::string& file : px_files_under(root)) {
                std::string below = std::filesystem::path(file).lexically_relative(root).parent_path().string();
                if (!below.empty() && below != ".") {
                    below.push_back('/');
                } else {
                    below.clear();
                }
                named.push_back({std::move(file), std::move(below)});
            }
        } catch (const conversion_error& failure) {
            report_failure(input, failure.message());
            return exit_failed;
        }
    }
    return 0;
}

// The jobs of -d DIR: every input, and every PX member of an archive, each
// to its own file in DIR (and the folders below it made). 0, or the exit
// status of a failure already reported.
int plan_directory_jobs(command_id command, const std::vector<named_input>& named, const std::string& directory,
                        const std::string& member, const output_format& format, std::vector<job>& work) {
    std::map<std::string, std::string> claimed;  // output -> input
    std::vector<std::string> folders;
    for (const auto& [input, below] : named) {
        if (input == "-") {
            return usage_error(command, "standard input ('-') has no name to write in -d DIR");
        }
        const std::string folder = below.empty() ? directory : (std::filesystem::path(directory) / below).string();
        if (!below.empty()) {
            folders.push_back(folder);
        }
        // Every PX file of an archive, each named after its member and
        // read at the place the one listing found it; a file that cannot
        // be listed here fails as a job of its own.
        std::vector<archive_member> members;
        if (member.empty()) {
            try {
                members = px_members(input_source(input));
            } catch (const std::exception&) {
            }
        }
        if (members.empty()) {
            std::string target = output_in(folder, member.empty() ? input : member, format.extension);
            const std::string name = display_name(input, member);
            if (const auto [at, fresh] = claimed.emplace(target, name); !fresh) {
                return usage_error(command, "'" + at->second + "' and '" + name + "' would both write '" +
                                                target + "'");
            }
            work.push_back({input, std::move(target), member, std::nullopt, std::nullopt});
            continue;
        }
        for (archive_member& one : members) {
            std::string target = output_in(folder, one.name, format.extension);
            const std::string name = display_name(input, one.name);
            if (const auto [at, fresh] = claimed.emplace(target, name); !fresh) {
                return usage_error(command, "'" + at->second + "' and '" + name + "' would both write '" +
                                                target + "'");
            }
            std::string member_name = one.name;
            work.push_back({input, std::move(target), std::move(member_name), std::move(one), std::nullopt});
        }
    }
    if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
        report_failure(directory, std::strerror(errno));
        return exit_failed;
    }
    for (const std::string& folder : folders) {
        std::error_code failed;
        std::filesystem::create_directories(folder, failed);
        if (failed) {
            report_failure(folder, failed.message());
            return exit_failed;
        }
    }
    return 0;
}

int run_convert(command_id command, int argc, char** argv) {
    const bool info = command == command_id::info;
    options choices;
    choices.reading = reading::decoded;
    std::string output;
    std::string directory;
    std::string member;
    const output_format* format = nullptr;
    bool has_output = false;
    bool has_directory = false;
    bool recursive = false;
    unsigned jobs = 0;
    bool quiet = false;
    bool forced_progress = false;
    bool json = false;
    bool all = false;
    bool raw = false;
    bool decoded_only = false;  // an option the raw reading does not have
    std::string csv_only;       // an option of the CSV output alone
    option_reader options(command, argc, argv);
    for (int id = options.next(); id != -1; id = options.next()) {
        switch (id) {
        case 'o': output = optarg; has_output = true; break;
        case 'd': directory = optarg; has_directory = true; break;
        case 'r': recursive = true; break;
        case 'j':
            if (!parse_jobs(optarg, jobs)) {
                return usage_error(command, "-j needs a number of jobs from 1 to 1024, not '" +
                                                std::string(optarg) + "'");
            }
            break;
        case 't':
            format = find_format(optarg);
            if (format == nullptr) {
                std::string names;
                for (const output_format& known : output_formats()) {
                    names += names.empty() ? "" : ", ";
                    names += known.name;
                }
                return usage_error(command, "--to takes one of " + names + ", not '" + std::string(optarg) + "'");
            }
            break;
        case 'q': quiet = true; break;
        case opt_progress: forced_progress = true; break;
        case 'h': return print(help_of(command));
        case 'V': return print("tabulo " TABULO_VERSION "\n");
        case opt_codes: choices.include_codes = true; break;
        case opt_no_labels: choices.include_labels = false; break;
        case opt_skip_missing: choices.skip_empty = true; break;
        case opt_status: choices.status = true; decoded_only = true; break;
        case opt_select:
            if (std::string problem = parse_select(optarg, choices.select); !problem.empty()) {
                return usage_error(command, problem);
            }
            break;
        case opt_encoding: choices.encoding = optarg; decoded_only = true; break;
        case opt_language: choices.language = optarg; decoded_only = true; break;
        case opt_raw: raw = true; break;
        case opt_member: member = optarg; break;
        case opt_json: json = true; break;
        case opt_all: all = true; break;
        case opt_delimiter:
            choices.delimiter = std::strcmp(optarg, "tab") == 0 ? "\t" : optarg;
            csv_only = "--delimiter";
            break;
        case opt_bom: choices.bom = true; csv_only = "--bom"; break;
        default: return refused_option(command, id, argv);
        }
    }
    if (has_output && output != "-") {
        const output_format* named = format_of_extension(output);
        if (format == nullptr) {
            format = named;
        } else if (named != nullptr && named != format) {
            return usage_error(command, "--to " + std::string(format->name) + " does not match -o '" + output +
                                            "' (a " + std::string(named->extension) +
                                            " file); drop --to, or name the output *" +
                                            std::string(format->extension));
        }
    }
    if (format == nullptr) {
        format = find_format("csv");
    }
    if (!csv_only.empty() && format->name != "csv") {
        return usage_error(command, csv_only + " is an option of the CSV output, not of --to " +
                                        std::string(format->name));
    }
    if (raw) {
        if (decoded_only) {
            return usage_error(command, "--status, --encoding and --language do not go with --raw");
        }
        if (format->decoded_only) {
            return usage_error(command, "--to " + std::string(format->name) + " does not go with --raw");
        }
        choices.reading = reading::raw;
    }
    std::vector<std::string> inputs(argv + optind, argv + argc);
    if (inputs.empty()) {
        if (!stdin_has_input()) {
            return usage_error(command, "no INPUT given");
        }
        inputs.emplace_back("-");
    }
    install_signal_handlers();

    if (info) {
        if (inputs.size() != 1) {
            return usage_error(command, "'tabulo info' takes one INPUT");
        }
        return run_info(inputs[0], member, choices, json ? info_form::json : all ? info_form::all : info_form::text);
    }

    std::vector<named_input> named;
    if (const int failed = expand_inputs(command, inputs, recursive, named); failed != 0) {
        return failed;
    }

    std::vector<job> work;
    if (has_directory) {
        if (has_output) {
            return usage_error(command, "-o and -d do not go together");
        }
        if (const int failed = plan_directory_jobs(command, named, directory, member, *format, work); failed != 0) {
            return failed;
        }
    } else {
        if (named.size() > 1) {
            return usage_error(command, "several INPUTs need -d DIR");
        }
        if (named.empty()) {
            return usage_error(command, "no PX file under '" + inputs[0] + "'");
        }
        work.push_back({named[0].path, output == "-" ? std::string() : output, member, std::nullopt, std::nullopt});
    }

    batch_settings settings;
    settings.choices = std::move(choices);
    settings.format = format;
    settings.jobs = jobs != 0 ? jobs : available_cpus();
    settings.file_threads = jobs != 0 ? jobs : 1;
    // Not over rows going to the same terminal.
    const bool rows_on_terminal = work.size() == 1 && work[0].output.empty() && ::isatty(STDOUT_FILENO) == 1;
    settings.progress = forced_progress || (!quiet && !rows_on_terminal && ::isatty(STDERR_FILENO) == 1);
    settings.summary = settings.progress && work.size() > 1;
    return run_batch(work, settings);
}

// tabulo fetch URL ...: the table fetched, then written as convert writes a file.
int run_fetch(int argc, char** argv) {
    constexpr command_id command = command_id::fetch;
    options choices;
    choices.reading = reading::decoded;
    pxweb_query query;
    std::string output;
    const output_format* format = nullptr;
    std::string csv_only;
    option_reader options(command, argc, argv);
    for (int id = options.next(); id != -1; id = options.next()) {
        switch (id) {
        case 'o': output = optarg; break;
        case 't':
            format = find_format(optarg);
            if (format == nullptr) {
                return usage_error(command, "--to takes csv, json-stat or px, not '" + std::string(optarg) + "'");
            }
            break;
        case 'h': return print(help_of(command));
        case opt_codes: choices.include_codes = true; break;
        case opt_no_labels: choices.include_labels = false; break;
        case opt_skip_missing: choices.skip_empty = true; break;
        case opt_status: choices.status = true; break;
        case opt_select: {
            select_map one;
            if (std::string problem = parse_select(optarg, one); !problem.empty()) {
                return usage_error(command, problem);
            }
            for (auto& [name, codes] : one) {
                query.select.emplace_back(name, std::move(codes));
            }
            break;
        }
        case opt_language: query.language = optarg; break;
        case opt_resume: query.resume_dir = optarg; break;
        case opt_delimiter:
            choices.delimiter = std::strcmp(optarg, "tab") == 0 ? "\t" : optarg;
            csv_only = "--delimiter";
            break;
        case opt_bom: choices.bom = true; csv_only = "--bom"; break;
        default: return refused_option(command, id, argv);
        }
    }
    if (!output.empty() && output != "-") {
        const output_format* named = format_of_extension(output);
        if (format == nullptr) {
            format = named;
        } else if (named != nullptr && named != format) {
            return usage_error(command, "--to " + std::string(format->name) + " does not match -o '" + output + "'");
        }
    }
    if (format == nullptr) {
        format = find_format("csv");
    }
    if (!csv_only.empty() && format->name != "csv") {
        return usage_error(command, csv_only + " is an option of the CSV output, not of --to " +
                                        std::string(format->name));
    }
    if (argc - optind != 1) {
        return usage_error(command, "'tabulo fetch' takes one URL");
    }
    const std::string url = argv[optind];
    install_signal_handlers();
    struct stopped {};
    const interrupt_hook hook = [](io_pause) {
        if (stop_requested()) {
            throw stopped{};
        }
    };
    pxweb_table table;
    try {
        table = fetch_pxweb(url, query, hook);
    } catch (const stopped&) {
        return report_interrupted();
    } catch (const conversion_error& failure) {
        const error_traits& traits = traits_of(failure.kind());
        if (failure.kind() == error_kind::usage) {
            return usage_error(command, failure.message());
        }
        report_failure(url, std::string(traits.prefix) + failure.message());
        return traits.exit_status;
    }
    batch_settings settings;
    settings.choices = std::move(choices);
    settings.format = format;
    const std::vector<job> work{{url, output == "-" ? std::string() : output, {}, std::nullopt,
                                 source::bytes(table.px, url)}};
    const int status = run_batch(work, settings);
    if (status == exit_ok && !query.resume_dir.empty()) {
        remove_pxweb_pieces(query.resume_dir);
    }
    return status;
}

int run(int argc, char** argv) {
    if (argc > 1) {
        if (const command_row* command = find_command(argv[1])) {
            switch (command->id) {
            case command_id::check: return run_check_command(argc - 1, argv + 1);
            case command_id::catalog: return run_catalog_command(argc - 1, argv + 1);
            case command_id::pack: return run_pack(argc - 1, argv + 1);
            case command_id::fetch: return run_fetch(argc - 1, argv + 1);
            case command_id::help: return run_help(argc, argv);
            case command_id::completions:
            case command_id::man: return run_printing_command(command->id, argc - 1, argv + 1);
            case command_id::info:
            case command_id::convert: return run_convert(command->id, argc - 1, argv + 1);
            }
        }
        if (const std::string near = mistyped_command(argv[1]); !near.empty()) {
            return usage_error("no command or file '" + std::string(argv[1]) + "'; did you mean 'tabulo " +
                               near + "'?");
        }
    }
    return run_convert(command_id::convert, argc, argv);
}

}  // namespace

}  // namespace tabulo::cli

int main(int argc, char** argv) { return tabulo::cli::run(argc, argv); }
