#include "info.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include <unistd.h>

#include "batch.hpp"
#include "tabulo/error_table.hpp"
#include "tabulo/source.hpp"
#include "printable.hpp"
#include "tabulo/io.hpp"
#include "tabulo/text.hpp"

namespace tabulo::cli {

namespace {

// How many codes and labels the text form shows per dimension.
constexpr std::size_t shown_values = 5;

void append_json_optional(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += "null";
    } else {
        append_json_string(out, text);
    }
}

template <typename List>
void append_json_list(std::string& out, const List& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        append_json_string(out, items[i]);
    }
    out.push_back(']');
}

// "KEYWORD: message", or the message alone.
std::string placed_keyword(const problem& p) {
    std::string out = p.place.keyword.empty() ? p.message : p.place.keyword + ": " + p.message;
    for (std::size_t i = 0; i < p.languages.size(); ++i) {
        out += i == 0 ? " (languages: " : ", ";
        out += p.languages[i];
    }
    out += p.languages.empty() ? "" : ")";
    return out;
}

std::string as_json(const cube_metadata& metadata) {
    std::string out = "{\n  \"title\": ";
    append_json_optional(out, metadata.title);
    out += ",\n  \"encoding\": ";
    append_json_optional(out, metadata.encoding);
    out += ",\n  \"language\": ";
    append_json_optional(out, metadata.language);
    out += ",\n  \"languages\": ";
    append_json_list(out, metadata.languages);
    // null where UINT64_MAX cannot count them (the raw reading).
    out += ",\n  \"cells\": " +
           (metadata.cells_overflow() ? std::string("null") : std::to_string(metadata.cells()));
    out += ",\n  \"dimensions\": [";
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        const dimension& dim = metadata.dimensions[d];
        out += d == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ";
        append_json_string(out, dim.name);
        out += dim.in_heading ? ", \"role\": \"heading\"" : ", \"role\": \"stub\"";
        out += ", \"size\": " + std::to_string(dim.size());
        out += ", \"codes\": ";
        if (dim.has_codes) {
            append_json_list(out, *dim.codes);
        } else {
            out += "null";
        }
        out += ", \"labels\": ";
        append_json_list(out, *dim.labels);
        out += ", \"time_scale\": ";
        append_json_optional(out, dim.time_scale);
        out += "}";
    }
    out += metadata.dimensions.empty() ? "]" : "\n  ]";
    out += ",\n  \"statements\": [";
    for (std::size_t s = 0; s < metadata.statements.size(); ++s) {
        const statement& st = metadata.statements[s];
        out += s == 0 ? "\n    {\"keyword\": " : ",\n    {\"keyword\": ";
        append_json_string(out, st.keyword);
        out += ", \"language\": ";
        append_json_optional(out, st.language);
        out += ", \"subkeys\": ";
        append_json_list(out, st.subkeys);
        out += ", \"values\": ";
        append_json_list(out, st.values);
        out += "}";
    }
    out += metadata.statements.empty() ? "]" : "\n  ]";
    out += "\n}\n";
    return out;
}

// One value a line, its code beside its label when it has one of its own.
std::string value_lines(const dimension& dim, bool all) {
    const string_list& labels = *dim.labels;
    const string_list& codes = *dim.codes;
    const std::size_t shown = all ? labels.size() : std::min(labels.size(), shown_values);
    // Codes that only repeat the labels are not shown.
    bool with_codes = false;
    for (std::size_t i = 0; dim.has_codes && i < labels.size() && !with_codes; ++i) {
        with_codes = codes[i] != labels[i];
    }
    std::size_t code_width = 0;
    for (std::size_t i = 0; with_codes && i < shown; ++i) {
        code_width = std::max(code_width, printable(codes[i]).size());
    }
    std::string text;
    for (std::size_t i = 0; i < shown; ++i) {
        text += "    ";
        if (with_codes) {
            std::string code = printable(codes[i]);
            code.resize(code_width, ' ');
            text += code + "  ";
        }
        text += printable(labels[i]) + "\n";
    }
    if (labels.size() > shown) {
        text += "    ... " + std::to_string(labels.size() - shown) + " more (--all shows every value)\n";
    }
    return text;
}

// Every piece of text from the file is printable(): the form is read on a terminal.
std::string as_text(const cube_metadata& metadata, bool all) {
    std::string out = "Title:      " + printable(metadata.title) + "\n";
    out += "Encoding:   " + printable(metadata.encoding) + "\n";
    if (!metadata.languages.empty()) {
        out += "Languages:  ";
        for (std::size_t i = 0; i < metadata.languages.size(); ++i) {
            out += (i > 0 ? ", " : "") + printable(metadata.languages[i]);
        }
        out += " (reading " +
               printable(metadata.language.empty() ? metadata.languages[0] : metadata.language) + ")\n";
    }
    out += "Cells:      " +
           (metadata.cells_overflow() ? "more than " + std::to_string(metadata.cells())
                                      : std::to_string(metadata.cells())) +
           "\n";
    out += "Dimensions: " + std::to_string(metadata.dimensions.size()) + "\n";
    for (const dimension& dim : metadata.dimensions) {
        out += "  " + printable(dim.name) + " (" + (dim.in_heading ? "heading" : "stub") + ", " +
               std::to_string(dim.size()) + (dim.size() == 1 ? " value)\n" : " values)\n");
        out += value_lines(dim, all);
    }
    return out;
}

}  // namespace

int run_info(const std::string& input, const std::string& member, const options& choices, info_form form) {
    const interrupt_hook hook = [](io_pause) {
        if (stop_requested()) {
            throw conversion_error("Interrupted", error_kind::interrupted);
        }
    };
    std::string text;
    try {
        const opened_input source = open_source(input_source(input).member(member), hook);
        const cube_metadata metadata =
            read_metadata(*source.stream, choices, [&hook] { hook(io_pause::block); });
        text = form == info_form::json ? as_json(metadata) : as_text(metadata, form == info_form::all);
    } catch (const conversion_error& failure) {
        // A failure after the stop (an input cut short) is part of it.
        if (stop_requested()) {
            return report_interrupted();
        }
        const error_traits& traits = traits_of(failure.kind());
        report_failure(display_name(input), std::string(traits.prefix) + failure.message());
        return traits.exit_status;
    } catch (const std::bad_alloc&) {
        report_failure(display_name(input), "Out of memory");
        return exit_failed;
    }
    try {
        output_file_buf output(STDOUT_FILENO, "standard output", hook);
        output.sputn(text.data(), static_cast<std::streamsize>(text.size()));
        output.commit();
    } catch (const conversion_error& failure) {
        if (stop_requested()) {
            return report_interrupted();
        }
        const auto* file_failure = dynamic_cast<const io_error*>(&failure);
        if (file_failure != nullptr && file_failure->error_number() == EPIPE) {
            return exit_broken_pipe;
        }
        const error_traits& traits = traits_of(failure.kind());
        report_failure(display_name(input), std::string(traits.prefix) + failure.message());
        return traits.exit_status;
    }
    return stop_requested() ? report_interrupted() : exit_ok;
}

namespace {

// A file's name as a SARIF artifact URI: a relative reference, or a file
// URI for an absolute path; bytes outside the unreserved set escaped.
std::string artifact_uri(const std::string& name) {
    std::string uri = name.starts_with('/') ? "file://" : "";
    char escaped[4];
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            uri += escaped;
        }
    }
    return uri;
}

void append_problem_json(std::string& out, const problem& p) {
    out += "{\"rule\": ";
    append_json_string(out, p.rule);
    out += ", \"severity\": ";
    out += p.severity == severity::error ? "\"error\"" : "\"warning\"";
    out += ", \"kind\": ";
    append_json_string(out, traits_of(p.kind).name);
    out += ", \"line\": ";
    out += p.place.line == 0 ? "null" : std::to_string(p.place.line);
    out += ", \"column\": ";
    out += p.place.column == 0 ? "null" : std::to_string(p.place.column);
    out += ", \"keyword\": ";
    append_json_optional(out, p.place.keyword);
    out += ", \"message\": ";
    append_json_string(out, p.message);
    out += ", \"languages\": [";
    for (std::size_t i = 0; i < p.languages.size(); ++i) {
        out += i == 0 ? "" : ", ";
        append_json_string(out, p.languages[i]);
    }
    out += "]}";
}

void append_sarif_result(std::string& out, const std::string& file, const problem& p) {
    out += "{\"ruleId\": ";
    append_json_string(out, p.rule);
    out += ", \"level\": ";
    out += p.severity == severity::error ? "\"error\"" : "\"warning\"";
    out += ", \"message\": {\"text\": ";
    append_json_string(out, placed_keyword(p));
    out += "}, \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": ";
    append_json_string(out, artifact_uri(file));
    out += '}';
    if (p.place.line != 0) {
        out += ", \"region\": {\"startLine\": " + std::to_string(p.place.line);
        if (p.place.column != 0) {
            out += ", \"startColumn\": " + std::to_string(p.place.column);
        }
        out += '}';
    }
    out += "}}]}";
}

std::string sarif_head() {
    std::string out =
        "{\"$schema\": \"https://json.schemastore.org/sarif-2.1.0.json\", \"version\": \"2.1.0\", "
        "\"runs\": [{\"tool\": {\"driver\": {\"name\": \"tabulo\", \"rules\": [";
    bool first = true;
    for (const check_rule& r : check_rules()) {
        out += first ? "" : ", ";
        first = false;
        out += "{\"id\": ";
        append_json_string(out, r.id);
        out += ", \"name\": ";
        append_json_string(out, r.name);
        out += ", \"shortDescription\": {\"text\": ";
        append_json_string(out, r.checks);
        out += "}, \"defaultConfiguration\": {\"level\": ";
        out += r.severity == severity::error ? "\"error\"" : "\"warning\"";
        out += "}}";
    }
    out += "]}}, \"results\": [";
    return out;
}

}  // namespace

std::string rules_table() {
    std::string out = "| Rule | Severity | Name | Checks | Documentation (PX file format 2013) |\n"
                      "|------|----------|------|--------|------|\n";
    for (const check_rule& r : check_rules()) {
        out += "| " + std::string(r.id) + " | " + (r.severity == severity::error ? "error" : "warning") +
               " | " + std::string(r.name) + " | " + std::string(r.checks) + " | " +
               std::string(r.documented) + " |\n";
    }
    return out;
}

int run_check(const std::vector<std::string>& inputs, const check_settings& settings) {
    const interrupt_hook hook = [](io_pause) {
        if (stop_requested()) {
            throw conversion_error("Interrupted", error_kind::interrupted);
        }
    };
    int status = exit_ok;
    std::size_t with_errors = 0;
    std::size_t with_warnings = 0;
    files_check folder;
    std::string sarif = settings.format == check_format::sarif ? sarif_head() : std::string();
    bool first_result = true;
    const auto write = [&hook](const std::string& out) -> int {
        try {
            output_file_buf output(STDOUT_FILENO, "standard output", hook);
            output.sputn(out.data(), static_cast<std::streamsize>(out.size()));
            output.commit();
        } catch (const conversion_error& failure) {
            const auto* file_failure = dynamic_cast<const io_error*>(&failure);
            if (file_failure != nullptr && file_failure->error_number() == EPIPE) {
                return exit_broken_pipe;
            }
            if (stop_requested()) {
                return report_interrupted();
            }
            report_failure("standard output", failure.message());
            return exit_failed;
        }
        return exit_ok;
    };
    struct checked {
        std::vector<problem> found;
        table_identity table;
        std::exception_ptr failed;  // no problem of the file's: memory, a thread
    };
    const auto check_one = [&hook, &settings](const std::string& input) {
        checked result;
        const problem_handler collect = [&result, &settings](const problem& one) {
            if (settings.filter.keeps(one.rule)) {
                result.found.push_back(one);
            }
        };
        try {
            const opened_input source = open_source(input_source(input), hook);
            check_px(*source.stream, settings.encoding, collect, [&hook] { hook(io_pause::block); },
                     settings.folder ? &result.table : nullptr);
        } catch (const conversion_error& failure) {
            if (!stop_requested()) {
                collect(problem_of(failure));
            }
        } catch (...) {
            result.failed = std::current_exception();
        }
        return result;
    };
    // Several files at a time: each checked whole on a thread of its own,
    // reported below in the inputs' order as if checked one by one.
    std::vector<checked> ahead;
    if (settings.jobs > 1 && inputs.size() > 1) {
        ahead.resize(inputs.size());
        std::atomic<std::size_t> next{0};
        const auto work = [&] {
            for (std::size_t i = next++; i < inputs.size() && !stop_requested(); i = next++) {
                ahead[i] = check_one(inputs[i]);
            }
        };
        std::vector<std::thread> threads;
        const std::size_t count = std::min<std::size_t>(settings.jobs, inputs.size());
        for (std::size_t t = 1; t < count; ++t) {
            threads.emplace_back(work);
        }
        work();
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    for (std::size_t index = 0; index < inputs.size(); ++index) {
        const std::string& input = inputs[index];
        checked result = ahead.empty() ? check_one(input) : std::move(ahead[index]);
        if (stop_requested()) {
            return report_interrupted();  // a report cut short says nothing of the file
        }
        if (result.failed) {
            std::rethrow_exception(result.failed);
        }
        std::vector<problem>& found = result.found;
        const problem_handler collect = [&found, &settings](const problem& one) {
            if (settings.filter.keeps(one.rule)) {
                found.push_back(one);
            }
        };
        if (std::optional<problem> across = folder.add(display_name(input), result.table)) {
            collect(*across);
        }
        std::string out;
        if (settings.format == check_format::json) {
            out += "{\"file\": ";
            append_json_string(out, display_name(input));
            out += ", \"problems\": [";
            for (std::size_t i = 0; i < found.size(); ++i) {
                out += i == 0 ? "" : ", ";
                append_problem_json(out, found[i]);
            }
            out += "]}\n";
        } else if (settings.format == check_format::sarif) {
            for (const problem& p : found) {
                sarif += first_result ? "" : ", ";
                first_result = false;
                append_sarif_result(sarif, display_name(input), p);
            }
        } else {
            for (const problem& p : found) {
                out += printable(display_name(input));
                out += ':';
                if (p.place.line != 0) {
                    out += std::to_string(p.place.line) + ':';
                }
                out += p.severity == severity::error ? " error " : " warning ";
                out += p.rule;
                out += ": ";
                out += printable(placed_keyword(p));
                out += '\n';
            }
        }
        bool has_error = false;
        bool has_warning = false;
        for (const problem& p : found) {
            has_error = has_error || p.severity == severity::error;
            has_warning = has_warning || p.severity == severity::warning;
            if (p.severity == severity::error || settings.strict) {
                status = std::max(status, traits_of(p.kind).exit_status == exit_usage ? exit_usage : exit_failed);
            }
        }
        with_errors += has_error ? 1 : 0;
        with_warnings += has_warning ? 1 : 0;
        if (const int written = write(out); written != exit_ok) {
            return written;
        }
    }
    if (settings.format == check_format::sarif) {
        sarif += "]}]}\n";
        if (const int written = write(sarif); written != exit_ok) {
            return written;
        }
    }
    if (settings.folder) {
        std::fprintf(stderr, "%zu files, %zu with errors, %zu with warnings\n", inputs.size(), with_errors,
                     with_warnings);
    }
    return stop_requested() ? report_interrupted() : status;
}

}  // namespace tabulo::cli
