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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <getopt.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "batch.hpp"
#include "info.hpp"
#include "pack.hpp"
#include "tabulo/inputs.hpp"
#include "printable.hpp"

#ifndef TABULO_VERSION
#define TABULO_VERSION "unknown"
#endif

namespace tabulo::cli {

namespace {

constexpr const char* usage_line =
    "usage: tabulo [OPTIONS] INPUT... | tabulo info [--json] INPUT | tabulo pack INPUT ...\n"
    "       tabulo check [--format text|json|sarif] [--select RULES] [--ignore RULES]\n"
    "                    [--strict] [--encoding NAME] [-j N] INPUT|DIR... | tabulo check --rules\n";

constexpr const char* help_text =
    "Converts PC-Axis (.px) files into CSV, one row per cell, or another format.\n"
    "\n"
    "  tabulo [OPTIONS] INPUT          writes to standard output, or to -o FILE\n"
    "  tabulo [OPTIONS] -d DIR INPUT...  writes DIR/NAME.csv (or the --to format's\n"
    "                                  extension) for each INPUT\n"
    "  tabulo info [--json] INPUT      shows the title, languages and dimensions\n"
    "  tabulo check [--format text|json|sarif] [--select RULES] [--ignore RULES]\n"
    "               [--strict] [--encoding NAME] [-j N] INPUT|DIR...\n"
    "                                  reports every problem of each file, in file\n"
    "                                  order, with its rule (PX203): exit 0 when none\n"
    "                                  has an error (--strict: no problem), else 1;\n"
    "                                  RULES: ids or prefixes (PX2), comma-separated;\n"
    "                                  a DIR is searched for .px, .px.gz and .zip;\n"
    "                                  --json is --format json; --rules lists them\n"
    "  tabulo pack CSV --stub DIMS --heading DIMS [-o FILE]\n"
    "                                  writes a CSV in long form as a PX file\n"
    "                                  (tabulo pack --help tells more)\n"
    "\n"
    "INPUT '-' is standard input (not with -d). An INPUT may be compressed with\n"
    "gzip, or a zip archive: with -d every PX file in it is converted, else the\n"
    "one PX file it holds or the one --member names.\n"
    "\n"
    "Output:\n"
    "  -o, --output FILE     write to FILE ('-': standard output); FILE is replaced\n"
    "                        only once the conversion succeeded\n"
    "  -d, --directory DIR   write each INPUT to DIR/NAME.csv (NAME: INPUT's base\n"
    "                        name without .px); DIR is created when missing\n"
    "  -t, --to FORMAT       the output format: csv (the default), json-stat (one\n"
    "                        JSON-stat 2.0 dataset, the symbols as status) or px\n"
    "                        (PC-Axis in UTF-8, dense; --select and --language\n"
    "                        choose the cells and the one language kept)\n"
    "  -j, --jobs N          convert N files at a time (default: the number of\n"
    "                        CPUs), or read one file on N threads (default: one)\n"
    "  -q, --quiet           no progress line on a terminal\n"
    "\n"
    "Conversion:\n"
    "      --codes           a code column for each dimension\n"
    "      --no-labels       no label columns\n"
    "      --skip-missing    no row for a missing value\n"
    "      --status          a column with the symbol that stood for each value\n"
    "      --select DIM=V1,V2  keep only these codes or labels of DIM; repeatable.\n"
    "                        A backslash escapes ',', '=' or '\\' in names and\n"
    "                        values: --select 'Age=0\\,5 years,6\\,10 years'\n"
    "      --encoding NAME   read the text in this character set (default: detect)\n"
    "      --language XX     read this language of a multilingual file\n"
    "      --member NAME     the member of a zip archive to read\n"
    "      --raw             bytes as they stand, only '.' missing: the output of\n"
    "                        tabulo.convert() in Python\n"
    "\n"
    "Info:\n"
    "      --json            the whole metadata as JSON\n"
    "\n"
    "  -h, --help            this help\n"
    "  -V, --version         the version\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 when some failed (each is\n"
    "reported as 'tabulo: INPUT: reason' and the others go on), 2 for a usage\n"
    "error, 130 when interrupted, 141 when a reader closed standard output.\n";

// The CPUs this process may run on, which a container or taskset may limit.
unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&set));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "tabulo: %s\n%sTry 'tabulo --help' for more information.\n",
                 printable(problem).c_str(), usage_line);
    return exit_usage;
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

enum option_id : int {
    opt_codes = 256,
    opt_no_labels,
    opt_skip_missing,
    opt_status,
    opt_select,
    opt_encoding,
    opt_language,
    opt_raw,
    opt_member,
    opt_json,
};

const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"to", required_argument, nullptr, 't'},
    {"directory", required_argument, nullptr, 'd'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"codes", no_argument, nullptr, opt_codes},
    {"no-labels", no_argument, nullptr, opt_no_labels},
    {"skip-missing", no_argument, nullptr, opt_skip_missing},
    {"status", no_argument, nullptr, opt_status},
    {"select", required_argument, nullptr, opt_select},
    {"encoding", required_argument, nullptr, opt_encoding},
    {"language", required_argument, nullptr, opt_language},
    {"raw", no_argument, nullptr, opt_raw},
    {"member", required_argument, nullptr, opt_member},
    {"json", no_argument, nullptr, opt_json},
    {nullptr, 0, nullptr, 0},
};

// The PX files under `folder`, at any depth, sorted: .px, .px.gz and .zip.
std::vector<std::string> px_files_under(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code failed;
    for (auto walk = std::filesystem::recursive_directory_iterator(folder, failed);
         !failed && walk != std::filesystem::recursive_directory_iterator(); walk.increment(failed)) {
        std::string name = walk->path().filename().string();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (walk->is_regular_file(failed) &&
            (name.ends_with(".px") || name.ends_with(".px.gz") || name.ends_with(".zip"))) {
            found.push_back(walk->path().string());
        }
    }
    if (failed) {
        throw conversion_error(folder + ": " + failed.message(), error_kind::file);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// tabulo check [--format text|json|sarif] [--select RULES] [--ignore RULES]
// [--strict] [--encoding NAME] [-j N] INPUT...
int run_check_command(int argc, char** argv) {
    check_settings settings;
    std::vector<std::string> inputs;
    // --name VALUE or --name=VALUE
    const auto value_of = [&](int& i, std::string_view name, std::string& value) -> int {
        const std::string_view arg = argv[i];
        if (arg == name) {
            if (++i == argc) {
                return usage_error("option '" + std::string(name) + "' needs an argument");
            }
            value = argv[i];
        } else {
            value = std::string(arg.substr(name.size() + 1));
        }
        return exit_ok;
    };
    const auto is_option = [](std::string_view arg, std::string_view name) {
        return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
    };
    try {
        for (int i = 2; i < argc; ++i) {
            const std::string_view arg = argv[i];
            std::string value;
            if (arg == "--json") {
                settings.format = check_format::json;
            } else if (arg == "--strict") {
                settings.strict = true;
            } else if (arg == "--rules") {
                const std::string table = rules_table();
                std::fwrite(table.data(), 1, table.size(), stdout);
                return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
            } else if (is_option(arg, "--format")) {
                if (const int status = value_of(i, "--format", value); status != exit_ok) {
                    return status;
                }
                if (value == "text" || value == "json" || value == "sarif") {
                    settings.format = value == "text"   ? check_format::text
                                      : value == "json" ? check_format::json
                                                        : check_format::sarif;
                } else {
                    return usage_error("--format takes text, json or sarif, not '" + value + "'");
                }
            } else if (is_option(arg, "--select") || is_option(arg, "--ignore")) {
                const bool select = arg.starts_with("--select");
                if (const int status = value_of(i, select ? "--select" : "--ignore", value);
                    status != exit_ok) {
                    return status;
                }
                if (select) {
                    settings.filter.select(value);
                } else {
                    settings.filter.ignore(value);
                }
            } else if (is_option(arg, "--encoding")) {
                if (const int status = value_of(i, "--encoding", settings.encoding); status != exit_ok) {
                    return status;
                }
            } else if (arg == "-j" || is_option(arg, "--jobs") || (arg.starts_with("-j") && arg.size() > 2)) {
                if (arg.starts_with("-j") && arg.size() > 2) {
                    value = std::string(arg.substr(2));
                } else if (const int status = value_of(i, arg == "-j" ? "-j" : "--jobs", value);
                           status != exit_ok) {
                    return status;
                }
                char* end = nullptr;
                errno = 0;
                const long n = std::strtol(value.c_str(), &end, 10);
                if (errno != 0 || end == value.c_str() || *end != '\0' || n < 1 || n > 1024) {
                    return usage_error("-j needs a number of jobs from 1 to 1024, not '" + value + "'");
                }
                settings.jobs = static_cast<unsigned>(n);
            } else if (arg.size() > 1 && arg.front() == '-') {
                return usage_error("unknown option '" + std::string(arg) + "' of 'tabulo check'");
            } else {
                struct stat info {};
                if (arg != "-" && ::stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode)) {
                    settings.folder = true;
                    for (std::string& file : px_files_under(argv[i])) {
                        inputs.push_back(std::move(file));
                    }
                } else {
                    inputs.emplace_back(arg);
                }
            }
        }
    } catch (const conversion_error& failure) {
        if (failure.kind() == error_kind::usage) {
            return usage_error(failure.message());
        }
        report_failure("tabulo check", failure.message());
        return exit_failed;
    }
    if (inputs.empty() && !settings.folder) {
        return usage_error("no INPUT given");
    }
    install_signal_handlers();
    return run_check(inputs, settings);
}

int run(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "check") == 0) {
        return run_check_command(argc, argv);
    }
    if (argc > 1 && std::strcmp(argv[1], "pack") == 0) {
        return run_pack(argc - 1, argv + 1);
    }
    const bool info = argc > 1 && std::strcmp(argv[1], "info") == 0;
    if (info) {
        --argc;
        ++argv;  // "info" takes the program name's place
    }
    options choices;
    choices.reading = reading::decoded;
    std::string output;
    std::string directory;
    std::string member;
    const output_format* format = find_format("csv");
    bool has_output = false;
    bool has_directory = false;
    unsigned jobs = 0;
    bool quiet = false;
    bool json = false;
    bool raw = false;
    bool decoded_only = false;     // an option the raw reading does not have
    std::string conversion_only;  // an option info does not take
    opterr = 0;
    optind = 1;
    for (;;) {
        const int id = getopt_long(argc, argv, ":o:d:t:j:qhV", long_options, nullptr);
        if (id == -1) {
            break;
        }
        switch (id) {
        case 'o': output = optarg; has_output = true; conversion_only = "-o"; break;
        case 'd': directory = optarg; has_directory = true; conversion_only = "-d"; break;
        case 'j': {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(optarg, &end, 10);
            if (errno != 0 || end == optarg || *end != '\0' || n < 1 || n > 1024) {
                return usage_error("-j needs a number of jobs from 1 to 1024, not '" +
                                   std::string(optarg) + "'");
            }
            jobs = static_cast<unsigned>(n);
            conversion_only = "-j";
            break;
        }
        case 't':
            format = find_format(optarg);
            if (format == nullptr) {
                std::string names;
                for (const output_format& known : output_formats()) {
                    names += names.empty() ? "" : ", ";
                    names += known.name;
                }
                return usage_error("--to takes one of " + names + ", not '" + std::string(optarg) + "'");
            }
            conversion_only = "--to";
            break;
        case 'q': quiet = true; break;
        case 'h':
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
        case 'V':
            std::fputs("tabulo " TABULO_VERSION "\n", stdout);
            return std::fflush(stdout) == 0 ? exit_ok : exit_failed;
        case opt_codes: choices.include_codes = true; conversion_only = "--codes"; break;
        case opt_no_labels: choices.include_labels = false; conversion_only = "--no-labels"; break;
        case opt_skip_missing: choices.skip_empty = true; conversion_only = "--skip-missing"; break;
        case opt_status: choices.status = true; decoded_only = true; conversion_only = "--status"; break;
        case opt_select:
            if (std::string problem = parse_select(optarg, choices.select); !problem.empty()) {
                return usage_error(problem);
            }
            conversion_only = "--select";
            break;
        case opt_encoding: choices.encoding = optarg; decoded_only = true; break;
        case opt_language: choices.language = optarg; decoded_only = true; break;
        case opt_raw: raw = true; break;
        case opt_member: member = optarg; break;
        case opt_json:
            if (!info) {
                return usage_error("--json is an option of 'tabulo info'");
            }
            json = true;
            break;
        case ':':
            return usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default:
            return usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    if (raw) {
        if (decoded_only) {
            return usage_error("--status, --encoding and --language do not go with --raw");
        }
        if (format->decoded_only) {
            return usage_error("--to " + std::string(format->name) + " does not go with --raw");
        }
        choices.reading = reading::raw;
    }
    std::vector<std::string> inputs(argv + optind, argv + argc);
    if (inputs.empty()) {
        return usage_error("no INPUT given");
    }
    install_signal_handlers();

    if (info) {
        if (!conversion_only.empty()) {
            return usage_error(conversion_only + " is not an option of 'tabulo info'");
        }
        if (inputs.size() != 1) {
            return usage_error("'tabulo info' takes one INPUT");
        }
        return run_info(inputs[0], member, choices, json);
    }

    std::vector<job> work;
    if (has_directory) {
        if (has_output) {
            return usage_error("-o and -d do not go together");
        }
        std::map<std::string, std::string> claimed;  // output -> input
        for (const std::string& input : inputs) {
            if (input == "-") {
                return usage_error("standard input ('-') has no name to write in -d DIR");
            }
            // Every PX file of an archive, each named after its member and
            // read at the place the one listing found it; a file that cannot
            // be listed here fails as a job of its own.
            std::vector<archive_member> members;
            if (member.empty()) {
                try {
                    members = px_members(input);
                } catch (const std::exception&) {
                }
            }
            if (members.empty()) {
                std::string target = output_in(directory, member.empty() ? input : member, format->extension);
                const std::string name = display_name(input, member);
                if (const auto [at, fresh] = claimed.emplace(target, name); !fresh) {
                    return usage_error("'" + at->second + "' and '" + name + "' would both write '" +
                                       target + "'");
                }
                work.push_back({input, std::move(target), member, std::nullopt});
                continue;
            }
            for (archive_member& one : members) {
                std::string target = output_in(directory, one.name, format->extension);
                const std::string name = display_name(input, one.name);
                if (const auto [at, fresh] = claimed.emplace(target, name); !fresh) {
                    return usage_error("'" + at->second + "' and '" + name + "' would both write '" +
                                       target + "'");
                }
                std::string member_name = one.name;
                work.push_back({input, std::move(target), std::move(member_name), std::move(one)});
            }
        }
        if (::mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
            report_failure(directory, std::strerror(errno));
            return exit_failed;
        }
    } else {
        if (inputs.size() > 1) {
            return usage_error("several INPUTs need -d DIR");
        }
        work.push_back({inputs[0], output == "-" ? std::string() : output, member, std::nullopt});
    }

    batch_settings settings;
    settings.choices = std::move(choices);
    settings.format = format;
    settings.jobs = jobs != 0 ? jobs : available_cpus();
    settings.file_threads = jobs != 0 ? jobs : 1;
    // Not over rows going to the same terminal.
    const bool rows_on_terminal = work.size() == 1 && work[0].output.empty() && ::isatty(STDOUT_FILENO) == 1;
    settings.progress = !quiet && !rows_on_terminal && ::isatty(STDERR_FILENO) == 1;
    return run_batch(work, settings);
}

}  // namespace

}  // namespace tabulo::cli

int main(int argc, char** argv) { return tabulo::cli::run(argc, argv); }
