// The PX writer: a table of small cases, each a PC-Axis text and the file
// written from it; and, given a directory, every file in it written back as
// PX and read again, which must give the same cube, statements and rows.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/engine.hpp"
#include "tabulo/px_writer.hpp"
#include "test_support.hpp"

namespace {

using test_support::check;
using test_support::full_buf;
using test_support::trickle_buf;

tabulo::options decoded(const std::string& language = "") {
    tabulo::options choices;
    choices.reading = tabulo::reading::decoded;
    choices.language = language;
    return choices;
}

// The PX text written from `source`, or "!" and the error.
// The metadata is read in `language`, which `select` names.
std::string to_px(const std::string& source, const tabulo::px_options& choices,
                  std::size_t chunk = std::size_t{1} << 20, const std::string& language = "") {
    trickle_buf input(source, chunk);
    std::stringbuf output;
    try {
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, decoded(language));
        tabulo::write_px(metadata, input, output, choices);
    } catch (const tabulo::conversion_error& e) {
        return "!" + e.message();
    }
    return output.str();
}

// The CSV of every column and the status, or "!" and the error.
std::string to_csv(const std::string& source, const std::string& language,
                   const tabulo::select_map& select = {}) {
    trickle_buf input(source, std::size_t{1} << 20);
    std::stringbuf output;
    tabulo::options choices = decoded(language);
    choices.include_codes = true;
    choices.status = true;
    choices.select = select;
    try {
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, choices);
        tabulo::write_csv(metadata, input, output, choices);
    } catch (const tabulo::conversion_error& e) {
        return "!" + e.message();
    }
    return output.str();
}

// Each statement as one line, sorted: the writer reorders them.
std::vector<std::string> statement_lines(const tabulo::cube_metadata& metadata) {
    std::vector<std::string> lines;
    for (const tabulo::statement& s : metadata.statements) {
        if (s.keyword == "CHARSET" || s.keyword == "CODEPAGE" || s.keyword == "KEYS") {
            continue;
        }
        std::string line = s.keyword + "[" + s.language + "](";
        for (const std::string& subkey : s.subkeys) {
            line += subkey + "|";
        }
        line += ")=";
        for (std::size_t i = 0; i < s.values.size(); ++i) {
            line += std::string(s.values[i]) + "|";
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The cube as text: languages, what it says of itself, and each dimension's
// values; those `select` keeps when it is given.
std::string describe(const tabulo::cube_metadata& metadata, const tabulo::select_map& select = {}) {
    std::string text = metadata.language + ";" + metadata.title + ";" + metadata.contents + ";" +
                       metadata.units + ";" + metadata.decimals + ";";
    for (const std::string& language : metadata.languages) {
        text += language + ",";
    }
    for (const tabulo::dimension& dim : metadata.dimensions) {
        text += "\n" + dim.name + (dim.in_heading ? " H " : " S ") + dim.time_scale +
                (dim.has_codes ? " codes:" : " labels:");
        const auto wanted = select.find(dim.name);
        for (std::size_t p = 0; p < dim.size(); ++p) {
            const std::string label((*dim.labels)[p]);
            const std::string code((*dim.codes)[p]);
            if (wanted != select.end() &&
                std::find(wanted->second.begin(), wanted->second.end(), label) ==
                    wanted->second.end() &&
                std::find(wanted->second.begin(), wanted->second.end(), code) ==
                    wanted->second.end()) {
                continue;
            }
            text += label + "=" + code + ",";
        }
    }
    return text;
}

// The first difference between two texts, for a message.
std::string difference(const std::string& a, const std::string& b) {
    const auto at = static_cast<std::size_t>(
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                      b.begin())
            .first -
        a.begin());
    const std::size_t from = at < 80 ? 0 : at - 80;
    return "at byte " + std::to_string(at) + ": [" + a.substr(from, 200) + "] vs [" +
           b.substr(from, 200) + "]";
}

// Writes `source` as PX and reads it back in `language`: the same cube,
// statements and rows (those `select` keeps). Returns "" or what differs.
std::string round_trip(const std::string& source, const std::string& language,
                       const tabulo::px_options& choices) {
    const std::string written = to_px(source, choices, std::size_t{1} << 20, language);
    if (written.starts_with("!")) {
        return "write: " + written;
    }
    std::string problems;
    tabulo::cube_metadata before;
    tabulo::cube_metadata after;
    try {
        trickle_buf first(source, std::size_t{1} << 20);
        before = tabulo::read_metadata(first, decoded(language));
        trickle_buf second(written, std::size_t{1} << 20);
        after = tabulo::read_metadata(second, decoded(language));
    } catch (const tabulo::conversion_error& e) {
        return "read back: " + e.message();
    }
    if (describe(before, choices.select) != describe(after)) {
        problems +=
            "cube " + difference(describe(before, choices.select), describe(after)) + "\n";
    }
    if (choices.select.empty()) {
        if (statement_lines(before) != statement_lines(after)) {
            const auto a = statement_lines(before);
            const auto b = statement_lines(after);
            std::string ja;
            std::string jb;
            for (const auto& l : a) ja += l + "\n";
            for (const auto& l : b) jb += l + "\n";
            problems += "statements " + difference(ja, jb) + "\n";
        }
    }
    const std::string expected = to_csv(source, language, choices.select);
    const std::string got = to_csv(written, language);
    if (expected.starts_with("!")) {
        problems += "csv of the source: " + expected + "\n";
    } else if (expected != got) {
        problems += "csv " + difference(expected, got) + "\n";
    }
    return problems;
}

struct px_case {
    const char* name;
    std::string source;
    tabulo::px_options choices;
    std::string expected;  // the PX text, or the error after "!"
};

tabulo::px_options with_select(tabulo::select_map select) {
    tabulo::px_options choices;
    choices.select = std::move(select);
    return choices;
}

tabulo::px_options with_languages(std::vector<std::string> languages) {
    tabulo::px_options choices;
    choices.languages = std::move(languages);
    return choices;
}

tabulo::px_options with_encoding(std::string encoding) {
    tabulo::px_options choices;
    choices.encoding = std::move(encoding);
    return choices;
}

void run_inline_cases() {
    const std::vector<px_case> cases = {
        {"dense, statements in order, symbols quoted",
         "TITLE=\"Pop\"\n\"ulation\";\nSTUB=\"Region\";HEADING=\"Year\";CHARSET=\"ANSI\";\n"
         "DECIMALS=1;AXIS-VERSION=\"2000\";\nVALUES(\"Region\")=\"North\",\"South\";\n"
         "VALUES(\"Year\")=\"2020\",\"2021\";\nTIMEVAL(\"Year\")=TLIST(A1),\"2020\",\"2021\";\n"
         "X-LOCAL=\"after timeval\";\nCODES(\"Region\")=\"N\",\"S\";\nDATA=\n"
         "1 \"..\" \"-\" 2.5e3;\n",
         {},
         "CHARSET=\"ANSI\";\nAXIS-VERSION=\"2000\";\nCODEPAGE=\"utf-8\";\nDECIMALS=1;\n"
         "TITLE=\"Population\";\nSTUB=\"Region\";\nHEADING=\"Year\";\n"
         "VALUES(\"Region\")=\"North\",\"South\";\nVALUES(\"Year\")=\"2020\",\"2021\";\n"
         "TIMEVAL(\"Year\")=TLIST(A1),\"2020\",\"2021\";\nX-LOCAL=\"after timeval\";\n"
         "CODES(\"Region\")=\"N\",\"S\";\nDATA=\n1 \"..\"\n\"-\" 2.5e3\n;\n"},
        {"KEYS become dense rows; absent rows are zeros",
         "STUB=\"Region\";HEADING=\"Year\";\nVALUES(\"Region\")=\"North\",\"South\";\n"
         "VALUES(\"Year\")=\"2020\",\"2021\";\nKEYS(\"Region\")=VALUES;\nDATA=\n"
         "\"South\",3 \"...\";\n",
         {},
         "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nSTUB=\"Region\";\nHEADING=\"Year\";\n"
         "VALUES(\"Region\")=\"North\",\"South\";\nVALUES(\"Year\")=\"2020\",\"2021\";\n"
         "DATA=\n0 0\n3 \"...\"\n;\n"},
        {"a selection keeps only its values' statements",
         "CONTVARIABLE=\"Measure\";\nSTUB=\"Region\",\"Measure\";HEADING=\"Year\";\n"
         "VALUES(\"Region\")=\"North\",\"South\",\"East\";\nCODES(\"Region\")=\"N\",\"S\",\"E\";\n"
         "VALUES(\"Measure\")=\"Count\",\"Share\";\nVALUES(\"Year\")=\"2020\",\"2021\";\n"
         "TIMEVAL(\"Year\")=TLIST(A1,\"2020\"-\"2021\");\nUNITS(\"Count\")=\"people\";\n"
         "UNITS(\"Share\")=\"percent\";\nVALUENOTE(\"Region\",\"South\")=\"dropped\";\n"
         "VALUENOTE(\"Region\",\"East\")=\"kept\";\nCELLNOTE(\"*\",\"Share\",\"2021\")=\"gone\";\n"
         "CELLNOTE(\"E\",\"*\",\"2020\")=\"stays\";\nELIMINATION(\"Region\")=\"South\";\nDATA=\n"
         "1 2 3 4\n5 6 7 8\n9 10 11 12\n",
         with_select({{"Region", {"N", "East"}}, {"Measure", {"Count"}}, {"Year", {"2020"}}}),
         "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nUNITS(\"Count\")=\"people\";\n"
         "STUB=\"Region\",\"Measure\";\nHEADING=\"Year\";\nCONTVARIABLE=\"Measure\";\n"
         "VALUES(\"Region\")=\"North\",\"East\";\nVALUES(\"Measure\")=\"Count\";\n"
         "VALUES(\"Year\")=\"2020\";\nTIMEVAL(\"Year\")=TLIST(A1),\"2020\";\n"
         "CODES(\"Region\")=\"N\",\"E\";\nVALUENOTE(\"Region\",\"East\")=\"kept\";\n"
         "CELLNOTE(\"E\",\"*\",\"2020\")=\"stays\";\nDATA=\n1\n9\n;\n"},
        {"dropping the default language promotes the first kept one",
         "LANGUAGE=\"en\";LANGUAGES=\"en\",\"sv\",\"fi\";\nSTUB=\"Region\";\n"
         "STUB[sv]=\"Region_sv\";\nSTUB[fi]=\"Region_fi\";\nVALUES(\"Region\")=\"North\";\n"
         "VALUES[sv](\"Region_sv\")=\"Norr\";\nVALUES[fi](\"Region_fi\")=\"Pohjoinen\";\n"
         "DECIMALS=0;\nCODES(\"Region\")=\"N\";\nVALUENOTE(\"Region\",\"North\")=\"n\";\n"
         "VALUENOTE[sv](\"Region_sv\",\"Norr\")=\"n_sv\";\nDATA=\n7\n",
         with_languages({"sv"}),
         "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nLANGUAGE=\"sv\";\nLANGUAGES=\"sv\";\n"
         "DECIMALS=0;\nSTUB=\"Region_sv\";\nVALUES(\"Region_sv\")=\"Norr\";\n"
         "CODES(\"Region_sv\")=\"N\";\nVALUENOTE(\"Region_sv\",\"Norr\")=\"n_sv\";\n"
         "DATA=\n7\n;\n"},
        {"without LANGUAGE, the promoted language leads LANGUAGES",
         "LANGUAGES=\"en\",\"sv\",\"fi\";\nSTUB=\"R\";\nSTUB[sv]=\"R_sv\";\nSTUB[fi]=\"R_fi\";\n"
         "VALUES(\"R\")=\"r\";\nVALUES[sv](\"R_sv\")=\"r_sv\";\nVALUES[fi](\"R_fi\")=\"r_fi\";\nDATA=\n7\n",
         with_languages({"fi", "sv"}),
         "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nLANGUAGES=\"fi\",\"sv\";\nSTUB=\"R_fi\";\n"
         "STUB[sv]=\"R_sv\";\nVALUES(\"R_fi\")=\"r_fi\";\nVALUES[sv](\"R_sv\")=\"r_sv\";\nDATA=\n7\n;\n"},
        {"the first language asked for becomes the default, the old one a translation",
         "LANGUAGE=\"en\";LANGUAGES=\"en\",\"sv\",\"fi\";\nSTUB=\"Region\";\n"
         "STUB[sv]=\"Region_sv\";\nSTUB[fi]=\"Region_fi\";\nVALUES(\"Region\")=\"North\";\n"
         "VALUES[sv](\"Region_sv\")=\"Norr\";\nVALUES[fi](\"Region_fi\")=\"Pohjoinen\";\nDATA=\n7\n",
         with_languages({"fi", "en"}),
         "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nLANGUAGE=\"fi\";\nLANGUAGES=\"fi\",\"en\";\n"
         "STUB=\"Region_fi\";\nSTUB[en]=\"Region\";\nVALUES(\"Region_fi\")=\"Pohjoinen\";\n"
         "VALUES[en](\"Region\")=\"North\";\nDATA=\n7\n;\n"},
        {"a selection in a cube with an empty dimension",
         "STUB=\"r\",\"s\";\nVALUES(\"r\")=\"a\",\"b\";\nVALUES(\"s\")=;\nDATA=\n",
         with_select({{"r", {"b"}}}),
         "CHARSET=\"ANSI\";\nCODEPAGE=\"utf-8\";\nSTUB=\"r\",\"s\";\nVALUES(\"r\")=\"b\";\n"
         "VALUES(\"s\")=;\nDATA=\n;\n"},
        {"an unknown language",
         "LANGUAGE=\"en\";\nSTUB=\"R\";\nVALUES(\"R\")=\"r\";\nDATA=\n1\n", with_languages({"de"}),
         "!unknown language 'de'; available: en"},
        {"latin-1 text",
         "STUB=\"Område\";\nVALUES(\"Område\")=\"Malmö\";\nDATA=\n1\n", with_encoding("latin1"),
         "CHARSET=\"ANSI\";\nCODEPAGE=\"iso-8859-1\";\nSTUB=\"Omr\xe5" "de\";\n"
         "VALUES(\"Omr\xe5" "de\")=\"Malm\xf6\";\nDATA=\n1\n;\n"},
        {"text the encoding cannot hold",
         "STUB=\"R\";\nVALUES(\"R\")=\"Ελλάδα\",\"Malmö\";\nDATA=\n1 2\n", with_encoding("latin1"),
         "!text 'Ελλάδα' cannot be written in iso-8859-1"},
        {"a statement no PX text can carry",
         "STUB=\"R\";\nVALUES(\"R\")=\"r\";\nab\" (c).\" N(\"d\")=\"e\";\nDATA=\n1\n", {},
         "!statement 'ab\"' cannot be written in a PX file that reads back alike"},
        {"a value no PX token can carry", "STUB=\"R\";\nVALUES(\"R\")=\"r\";\nDATA=\n\"1 2\n", {},
         "!data value '\"1 2\n' cannot be written in a PX file that reads back alike"},
        {"an unknown encoding", "STUB=\"R\";\nVALUES(\"R\")=\"r\";\nDATA=\n1\n", with_encoding("no-such-set"),
         "!unknown encoding 'no-such-set'"},
        {"an unknown selected value", "STUB=\"R\";\nVALUES(\"R\")=\"a\";\nDATA=\n1\n",
         with_select({{"R", {"b"}}}), "!select filter references unknown value(s): R=b; values of R: a"},
        {"too few data values", "STUB=\"R\";\nVALUES(\"R\")=\"a\",\"b\";\nDATA=\n1\n", {},
         "!the data section ends after 1 of 2 values (line 4)"},
    };
    for (const px_case& c : cases) {
        for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{3}}) {
            const std::string got = to_px(c.source, c.choices, chunk);
            check(got == c.expected, c.name, "got:\n" + got + "\nexpected:\n" + c.expected);
        }
        if (!c.expected.starts_with("!") && c.choices.languages.empty()) {
            const std::string problems = round_trip(c.source, "", c.choices);
            check(problems.empty(), c.name, "round trip: " + problems);
        }
    }

    // A write that falls short is an error, in the metadata or in the data.
    const std::string source = "STUB=\"R\";\nVALUES(\"R\")=\"a\",\"b\";\nDATA=\n1 2\n";
    for (const std::size_t limit : {std::size_t{0}, std::size_t{60}}) {
        trickle_buf input(source, 1 << 20);
        full_buf output(limit);
        std::string error;
        try {
            const tabulo::cube_metadata metadata = tabulo::read_metadata(input, decoded());
            tabulo::write_px(metadata, input, output, {});
        } catch (const tabulo::conversion_error& e) {
            error = e.message();
        }
        check(error == "Failed to write output file", "short write",
              "limit " + std::to_string(limit) + ": " + error);
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Every file of `directory`, in each of its languages, whole and with the
// first and last value of each dimension selected.
void run_corpus(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().extension() == ".px") {
            paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        const std::string source = read_file(path);
        tabulo::cube_metadata metadata;
        try {
            trickle_buf input(source, std::size_t{1} << 20);
            metadata = tabulo::read_metadata(input, decoded());
            std::stringbuf sink;
            tabulo::write_csv(metadata, input, sink, decoded());
        } catch (const tabulo::conversion_error& e) {
            std::printf("unreadable %s: %s\n", path.filename().c_str(), e.message().c_str());
            continue;
        }
        std::vector<std::string> languages = metadata.languages;
        if (languages.empty()) {
            languages.emplace_back();
        }
        bool exact = true;
        const auto report = [&](const std::string& language, const char* how,
                                const std::string& problems) {
            if (!problems.empty()) {
                exact = false;
                check(false, path.filename().string() + " [" + language + "] " + how, problems);
            }
        };
        for (const std::string& language : languages) {
            report(language, "whole", round_trip(source, language, {}));
            // The first and last value of each dimension, named in this
            // language; the file keeps every language.
            trickle_buf input(source, std::size_t{1} << 20);
            const tabulo::cube_metadata in_language =
                tabulo::read_metadata(input, decoded(language));
            tabulo::px_options ends;
            for (const tabulo::dimension& dim : in_language.dimensions) {
                auto& wanted = ends.select[dim.name];
                wanted.emplace_back((*dim.codes)[0]);
                if (dim.size() > 1) {
                    wanted.emplace_back((*dim.codes)[dim.size() - 1]);
                }
            }
            report(language, "selected", round_trip(source, language, ends));
            // This language alone, and first when there are others: it is
            // the default of the file written.
            if (!language.empty()) {
                tabulo::px_options alone;
                alone.languages = {language};
                const std::string written = to_px(source, alone);
                const std::string expected = to_csv(source, language);
                const std::string got = to_csv(written, "");
                report(language, "alone", expected == got ? "" : "csv " + difference(expected, got));
            }
        }
        // The source's own encoding.
        if (metadata.encoding != "utf-8") {
            tabulo::px_options same;
            same.encoding = metadata.encoding;
            const std::string problems = round_trip(source, "", same);
            report(metadata.encoding, "encoded", problems);
            const std::string written = to_px(source, same);
            report(metadata.encoding, "codepage",
                   written.find("CODEPAGE=\"" + metadata.encoding + "\";") != std::string::npos
                       ? ""
                       : "no CODEPAGE");
        }
        std::printf("%s %s\n", exact ? "exact" : "DIFFERS", path.filename().c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    run_inline_cases();
    if (argc > 1) {
        run_corpus(argv[1]);
    }
    return test_support::finish("px_tests");
}
