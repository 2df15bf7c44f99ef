// The engine without Python: tables of cases, each a PC-Axis text and what
// comes out of it. A trickle stream serves a few bytes per read, so tokens
// and statements cross block boundaries without large fixtures.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/engine.hpp"
#include "test_support.hpp"

namespace {

using test_support::check;
using test_support::full_buf;
using test_support::failures;
using test_support::trickle_buf;

struct outcome {
    std::string csv;
    std::string error;
};

outcome convert(const std::string& source, const tabulo::options& choices, std::size_t chunk) {
    // One byte at a time also stands for a pipe, which cannot seek.
    trickle_buf input(source, chunk, chunk != 1);
    std::stringbuf output;
    try {
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, choices);
        tabulo::write_csv(metadata, input, output, choices);
    } catch (const tabulo::conversion_error& e) {
        return {output.str(), e.message()};
    }
    return {output.str(), ""};
}

tabulo::options decoded(bool status = false) {
    tabulo::options choices;
    choices.reading = tabulo::reading::decoded;
    choices.status = status;
    return choices;
}

constexpr std::string_view region_year =
    "STUB=\"Region\";\nHEADING=\"Year\";\nVALUES(\"Region\")=\"North\",\"South\";\n"
    "CODES(\"Region\")=\"N\",\"S\";\nVALUES(\"Year\")=\"2020\",\"2021\",\"2022\";\nDATA=\n";

struct csv_case {
    const char* name;
    std::string source;
    tabulo::options choices;
    std::string expected;  // the CSV, or the error message after "!"
};

void run_csv_cases(const std::vector<csv_case>& cases) {
    for (const csv_case& c : cases) {
        // Whole, and a few bytes at a time.
        for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}, std::size_t{3}}) {
            const outcome got = convert(c.source, c.choices, chunk);
            const std::string shown = got.error.empty() ? got.csv : "!" + got.error;
            check(shown == c.expected, c.name,
                  "chunk " + std::to_string(chunk) + ": got [" + shown + "] want [" + c.expected + "]");
        }
    }
}

const std::string header = "Region,Year,value\n";
std::string rows(const std::vector<std::string>& values) {
    const char* keys[] = {"North,2020,", "North,2021,", "North,2022,",
                          "South,2020,", "South,2021,", "South,2022,"};
    std::string out = header;
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += keys[i] + values[i] + "\n";
    }
    return out;
}

void data_sections() {
    const std::string base(region_year);
    tabulo::options raw;
    run_csv_cases({
        {"raw-plain", base + "1 2 3 4 5 6;", raw, rows({"1", "2", "3", "4", "5", "6"})},
        {"raw-too-few", base + "1 2 3;", raw, "!DATA section holds 3 values for 6 cells"},
        {"raw-too-many", base + "1 2 3 4 5 6 7", raw, "!DATA section holds 7 values for 6 cells"},
        {"raw-semicolon-ends", base + "1 2 3;4 5 6", raw, "!DATA section holds 3 values for 6 cells"},
        {"raw-byte-order-mark", "\xEF\xBB\xBF" + base + "1 2 3 4 5 6", raw,
         rows({"1", "2", "3", "4", "5", "6"})},
        {"decoded-delimiters", base + "1,2;3\t4\r\n5 ,; 6;", decoded(),
         rows({"1", "2", "3", "4", "5", "6"})},
        {"decoded-semicolon-per-line", base + "1 2 3;\n4 5 6;\n", decoded(),
         rows({"1", "2", "3", "4", "5", "6"})},
        {"decoded-quoted-values", base + "\"1\" \"a b\" \"..\" . \"-\" -", decoded(),
         rows({"1", "a b", "", "", "0", "0"})},
        {"decoded-status", base + "1 \"..\" ...... - \"-\" 6", decoded(true),
         "Region,Year,value,status\nNorth,2020,1,\nNorth,2021,,..\nNorth,2022,,......\n"
         "South,2020,0,-\nSouth,2021,0,-\nSouth,2022,6,\n"},
        {"decoded-too-many", base + "1 2 3 4 5 6 7;", decoded(),
         "!values beyond the cube's 6 cells start at line 7"},
        {"decoded-values-on-data-line",
         std::string(region_year.substr(0, region_year.size() - 1)) + "1 2 3\n4 5 6", decoded(),
         rows({"1", "2", "3", "4", "5", "6"})},
    });
}

void metadata_readings() {
    // Latin-1 labels, a declared code page, and a UTF-8 file that declares Latin-9.
    const std::string latin1 =
        "CODEPAGE=\"iso-8859-1\";\nSTUB=\"k\xF6n\";\nVALUES(\"k\xF6n\")=\"m\xE4n\",\"kvinnor\";\nDATA=\n1 2;";
    const std::string utf8_declared =
        "CODEPAGE=\"iso-8859-15\";\nSTUB=\"k\xC3\xB6n\";\nVALUES(\"k\xC3\xB6n\")=\"m\xC3\xA4n\",\"kvinnor\";\nDATA=\n1 2;";
    const std::string expected = "k\xC3\xB6n,value\nm\xC3\xA4n,1\nkvinnor,2\n";
    tabulo::options forced = decoded();
    forced.encoding = "windows-1251";
    tabulo::options wrong = decoded();
    wrong.encoding = "utf-8";
    tabulo::options unknown = decoded();
    unknown.encoding = "no-such-set";
    tabulo::options select = decoded();
    select.select = {{"k\xC3\xB6n", {"m\xC3\xA4n"}}};
    run_csv_cases({
        {"latin-1", latin1, decoded(), expected},
        {"utf-8-declaring-latin-9", utf8_declared, decoded(), expected},
        {"cp1251-forced", "STUB=\"\xD0\xEE\xEA\";\nVALUES(\"\xD0\xEE\xEA\")=\"\xD0\xEE\xEA\";\nDATA=\n1;", forced,
         "\xD0\xA0\xD0\xBE\xD0\xBA,value\n\xD0\xA0\xD0\xBE\xD0\xBA,1\n"},
        {"invalid-utf-8-offset", latin1, wrong,
         "!line 2, column 8, STUB: bytes not valid in utf-8 at byte offset 30; the text is in "
         "another encoding: name it (encoding=, --encoding)"},
        {"unknown-encoding", latin1, unknown, "!unknown encoding 'no-such-set'"},
        {"select-decoded-names", latin1, select, "k\xC3\xB6n,value\nm\xC3\xA4n,1\n"},
        {"two-statements-on-a-line",
         "STUB=\"a\";HEADING=\"b\";\nVALUES(\"a\")=\"a\";VALUES(\"b\")=\"b\";\nDATA=\n1;", decoded(),
         "a,b,value\na,b,1\n"},
        {"long-text-in-pieces",
         "STUB=\"a\";\nVALUES(\"a\")=\"one \"\n\"piece\",\"two\";\nDATA=\n1 2;", decoded(),
         "a,value\none piece,1\ntwo,2\n"},
        {"column-names-unique", "STUB=\"value\",\"value\";\nVALUES(\"value\")=\"value\";\nDATA=\n1;", decoded(),
         "value_2,value_3,value\nvalue,value,1\n"},
    });
}

void languages() {
    const std::string source =
        "LANGUAGE=\"en\";\nLANGUAGES=\"en\",\"sv\";\nSTUB=\"sex\";\nSTUB[sv]=\"k\xC3\xB6n\";\n"
        "VALUES(\"sex\")=\"men\",\"women\";\nVALUES[sv](\"k\xC3\xB6n\")=\"m\xC3\xA4n\",\"kvinnor\";\n"
        "CODES(\"sex\")=\"1\",\"2\";\nDATA=\n1 2;";
    tabulo::options sv = decoded();
    sv.language = "sv";
    sv.include_codes = true;
    tabulo::options fi = decoded();
    fi.language = "fi";
    run_csv_cases({
        {"default-language", source, decoded(), "sex,value\nmen,1\nwomen,2\n"},
        // Codes are not translated: the default language's stand in, by position.
        {"translated", source, sv,
         "k\xC3\xB6n_code,k\xC3\xB6n_label,value\n1,m\xC3\xA4n,1\n2,kvinnor,2\n"},
        {"unknown-language", source, fi, "!unknown language 'fi'; available: en, sv"},
    });
}

void keys() {
    const std::string head =
        "STUB=\"r\",\"s\";\nHEADING=\"y\";\nVALUES(\"r\")=\"a\",\"b\",\"c\";\nCODES(\"r\")=\"A\",\"B\",\"C\";\n"
        "VALUES(\"s\")=\"x, y\",\"z\";\nVALUES(\"y\")=\"1\",\"2\";\nKEYS(\"r\")=CODES;\nKEYS(\"s\")=VALUES;\nDATA=\n";
    tabulo::options raw;
    const std::string all_rows =
        "r,s,y,value\na,\"x, y\",1,0\na,\"x, y\",2,0\na,z,1,5\na,z,2,6\nb,\"x, y\",1,0\n"
        "b,\"x, y\",2,0\nb,z,1,0\nb,z,2,0\nc,\"x, y\",1,1\nc,\"x, y\",2,2\nc,z,1,3\nc,z,2,4\n";
    run_csv_cases({
        {"keys-any-order-and-absent", head + "\"C\",\"x, y\",1 2\n\"C\",\"z\",3 4\n\"A\",\"z\",5 6;\n",
         decoded(), all_rows},
        {"keys-raw", head + "\"C\",\"x, y\",1 2\n\"C\",\"z\",3 4\n\"A\",\"z\",5 6;\n", raw, all_rows},
        {"keys-label-for-codes", head + "\"c\",\"x, y\",1 2\n\"C\",\"z\",3 4\n\"A\",\"z\",5 6\n",
         decoded(), all_rows},
        {"keys-unknown", head + "\"Q\",\"z\",1 2\n", decoded(),
         "!KEYS row on data line 1: unknown key 'Q' for dimension 'r'"},
        {"keys-twice", head + "\"A\",\"z\",1 2\n\"A\",\"z\",1 2\n", decoded(),
         "!KEYS row on data line 2 (\"A\",\"z\"): row given twice"},
        {"keys-width", head + "\"A\",\"z\",1 2 3\n", decoded(),
         "!KEYS row on data line 1 (\"A\",\"z\"): 3 values where the heading has 2 cells"},
        {"keys-short", head + "\"A\" 1 2\n", decoded(), "!KEYS row on data line 1: too few keys"},
        {"keys-not-in-stub",
         "STUB=\"r\";\nHEADING=\"y\";\nVALUES(\"r\")=\"r\";\nVALUES(\"y\")=\"y\";\nKEYS(\"y\")=VALUES;\nDATA=\n1;",
         decoded(), "!line 5, KEYS: KEYS names 'y', which is not a stub dimension"},
    });
    // However the rows end, the same table, in both readings: a ';' after
    // each row, CR alone, CRLF, blank lines, a lone ';', two rows on a line.
    const std::string rows[] = {
        "\"C\",\"x, y\",1 2;\n\"C\",\"z\",3 4;\n\"A\",\"z\",5 6;\n",
        "\"C\",\"x, y\",1 2\r\"C\",\"z\",3 4\r\"A\",\"z\",5 6\r",
        "\"C\",\"x, y\",1 2;\r\"C\",\"z\",3 4;\r\"A\",\"z\",5 6;\r",
        "\"C\",\"x, y\",1 2;\r\n\"C\",\"z\",3 4;\r\n\"A\",\"z\",5 6;\r\n",
        "\"C\",\"x, y\",1 2\n\n;\n\"C\",\"z\",3 4\n \t\n\"A\",\"z\",5 6",
        "\"C\",\"x, y\",1 2; \"C\",\"z\",3 4;\"A\",\"z\",5 6;",
    };
    for (const std::string& body : rows) {
        std::string cr_head = head;
        if (body.find('\r') != std::string::npos && body.find('\n') == std::string::npos) {
            std::replace(cr_head.begin(), cr_head.end(), '\n', '\r');
        }
        run_csv_cases({{"keys-row-ends", cr_head + body, decoded(), all_rows},
                       {"keys-row-ends-raw", cr_head + body, raw, all_rows}});
    }
    // A line number counts CR, CRLF and LF alike.
    run_csv_cases({
        {"keys-cr-line-number", head + "\"A\",\"z\",5 6\r\"C\",\"z\",3\r\n", decoded(),
         "!KEYS row on data line 2 (\"C\",\"z\"): 1 values where the heading has 2 cells"},
        {"keys-after-semicolon-still-checked", head + "\"A\",\"z\",5 6;\n\"Q\",\"z\",1 2;\n", raw,
         "!KEYS row on data line 2: unknown key 'Q' for dimension 'r'"},
    });
    // In the raw reading a dimension without VALUES has one position, whose
    // code is the first: a later code is no key of it. The decoded reading
    // refuses the dimension.
    const std::string single =
        "STUB=\"b\",\"a\";\nCODES(\"a\")=\"c1\",\"c2\";\nVALUES(\"b\")=\"x\",\"y\";\nKEYS(\"a\")=CODES;\nDATA=";
    run_csv_cases({
        {"keys-single-position", single + " \"y\",\"c1\",5", raw, "b,a,value\nx,a,0\ny,a,5\n"},
        {"keys-beyond-positions", single + " \"x\",\"c2\",5", raw,
         "!KEYS row on data line 0: unknown key 'c2' for dimension 'a'"},
        {"keys-single-position-decoded", single + " \"y\",\"c1\",5", decoded(),
         "!line 1, STUB: 'a' has no VALUES statement"},
    });
}

// A stream handed over past its start (a shell read a line of it): rows are
// read again where they are, not at the offsets counted from the file's start.
void keys_after_a_prefix() {
    const std::string source =
        "STUB=\"r\";\nHEADING=\"y\";\nVALUES(\"r\")=\"a\",\"b\";\nVALUES(\"y\")=\"1\",\"2\";\n"
        "KEYS(\"r\")=VALUES;\nDATA=\n\"b\",3 4\n\"a\",1 2\n";
    for (const bool seekable : {true, false}) {
        trickle_buf input("CHARSET=\"ANSI\";\n" + source, 5, seekable);
        for (int i = 0; i < 16; ++i) {
            input.sbumpc();
        }
        std::stringbuf output;
        std::string error;
        try {
            const tabulo::options raw;
            const tabulo::cube_metadata metadata = tabulo::read_metadata(input, raw);
            tabulo::write_csv(metadata, input, output, raw);
        } catch (const tabulo::conversion_error& e) {
            error = e.message();
        }
        check(output.str() == "r,y,value\na,1,1\na,2,2\nb,1,3\nb,2,4\n" && error.empty(),
              "keys-after-a-prefix", output.str() + error);
    }
}

// A cube of 10^12 cells without rows: a selection of one cell visits that
// cell only, and an absent row costs no memory per heading cell.
void keys_absent_rows_cost_nothing() {
    std::string values;
    for (int i = 0; i < 10000; ++i) {
        values += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    }
    std::string row;
    for (int i = 0; i < 10000; ++i) {
        row += i == 7 ? "8 " : "0 ";
    }
    const std::string source = "STUB=\"a\",\"b\";\nHEADING=\"c\";\nVALUES(\"a\")=" + values +
                               ";\nVALUES(\"b\")=" + values + ";\nVALUES(\"c\")=" + values +
                               ";\nKEYS(\"a\")=VALUES;\nDATA=\n\"9\",\"9999\"," + row + "\n;";
    tabulo::options choices;
    choices.select = {{"a", {"9", "17"}}, {"b", {"9999"}}, {"c", {"7", "9999"}}};
    run_csv_cases({{"keys-absent-rows", source, choices,
                    "a,b,c,value\n9,9999,7,8\n9,9999,9999,0\n17,9999,7,0\n17,9999,9999,0\n"}});
}

// Metadata past its bounds, lowered here to a few bytes, fails in both
// readings instead of growing without end; metadata just within them reads.
void metadata_bounds() {
    struct bound_case {
        const char* name;
        std::string source;
        std::size_t statement_bytes;
        std::uint64_t metadata_bytes;
        std::uint64_t statement_cost;
        std::string expected;  // the first dimension's name, or the error after "!"
    };
    // 63 bytes and its ';': the raw reading counts the ';', the decoded one not.
    const std::string note63 = "NOTE=\"" + std::string(56, 'n') + "\"";
    std::string many_notes;
    for (int i = 0; i < 200; ++i) {
        many_notes += "NOTE=\"x\";\n";
    }
    // 27 bytes: a dimension and its values.
    const std::string head = "STUB=\"a\";\nVALUES(\"a\")=\"a\";\n";
    const std::vector<bound_case> cases = {
        {"statement-at-bound", head + note63 + ";\nDATA=\n1;", 64, 1000, 0, "a"},
        {"statement-past-bound", head + note63 + "nn;\nDATA=\n1;", 64, 1000, 0,
         "!metadata statement at byte offset 27 is longer than 64 bytes"},
        {"statement-over-lines", head + "NOTE=\"" + std::string(200, '\n') + "\";\nDATA=\n1;",
         64, 1000, 0, "!metadata statement at byte offset 27 is longer than 64 bytes"},
        {"no-end-of-statement", std::string(300, '\0'), 64, 1000, 0,
         "!metadata statement at byte offset 0 is longer than 64 bytes"},
        {"metadata-past-bound", many_notes, 64, 1000, 0,
         "!metadata past 1000 bytes without a DATA= line"},
        {"empty-lines-past-bound", std::string(2000, '\n'), 64, 1000, 0,
         "!metadata past 1000 bytes without a DATA= line"},
        // 27 + 50 x 10 + 5 bytes up to the data.
        {"metadata-at-bound", head + many_notes.substr(0, 500) + "DATA=", 64, 532, 0, "a"},
        // 500 bytes of statements, and 100 x 16 for them: tiny statements
        // count what is kept of them.
        {"statements-past-bound", many_notes.substr(0, 500), 64, 1000, 16,
         "!metadata past 1000 bytes without a DATA= line"},
        // 532 bytes, and 102 x 9 for the statements.
        {"statements-within-bound", head + many_notes.substr(0, 500) + "DATA=", 64, 1450, 9, "a"},
    };
    for (const bound_case& c : cases) {
        for (const tabulo::reading how : {tabulo::reading::raw, tabulo::reading::decoded}) {
            tabulo::options choices;
            choices.reading = how;
            trickle_buf input(c.source, 7);
            std::string got;
            try {
                const tabulo::cube_metadata metadata =
                    tabulo::read_metadata(input, choices, {},
                                          {c.statement_bytes, c.metadata_bytes, c.statement_cost});
                got = metadata.dimensions.empty() ? "" : metadata.dimensions[0].name;
            } catch (const tabulo::conversion_error& e) {
                got = "!" + e.message();
            }
            check(got == c.expected,
                  std::string(c.name) + (how == tabulo::reading::raw ? " raw" : " decoded"),
                  "got '" + got + "', want '" + c.expected + "'");
        }
    }
}

// A long metadata reading calls its poll now and then, and stops when the
// poll throws: between statements, and between dimensions once read.
void metadata_polls() {
    struct stop {};
    std::string statements = "STUB=";
    for (int i = 0; i < 20000; ++i) {
        statements += (i == 0 ? "\"d" : ",\"d") + std::to_string(i) + "\"";
    }
    statements += ";\n";
    for (int i = 0; i < 20000; ++i) {
        statements += "VALUES(\"d" + std::to_string(i) + "\")=\"x\";\n";
    }
    statements += "DATA=\n1;";
    for (const tabulo::reading how : {tabulo::reading::raw, tabulo::reading::decoded}) {
        for (const int stop_at : {0, 1, 2, 3, -1}) {
            tabulo::options choices;
            choices.reading = how;
            trickle_buf input(statements, 4096);
            int calls = 0;
            bool stopped = false;
            try {
                tabulo::read_metadata(input, choices, [&] {
                    if (calls++ == stop_at) {
                        throw stop{};
                    }
                });
            } catch (const stop&) {
                stopped = true;
            }
            const std::string name = std::string(how == tabulo::reading::raw ? "raw" : "decoded") +
                                     " poll stop at " + std::to_string(stop_at);
            if (stop_at < 0) {
                // One tick per statement (20,001); in the decoded reading
                // per statement in each loop over them too (the encoding's
                // detection, parsing, indexing, three scans for the names
                // of dimensions and KEYS) and twice per dimension (20,000):
                // a call every 4,096 ticks.
                const int want = how == tabulo::reading::raw ? 4 : 43;
                check(!stopped && calls == want, name, std::to_string(calls) + " calls");
            } else {
                check(stopped && calls == stop_at + 1, name, std::to_string(calls) + " calls");
            }
        }
    }
}

void short_writes() {
    const std::string source = std::string(region_year) + "1 2 3 4 5 6;";
    trickle_buf input(source, 7);
    full_buf output(10);
    std::string error;
    try {
        const tabulo::options raw;
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, raw);
        tabulo::write_csv(metadata, input, output, raw);
    } catch (const tabulo::conversion_error& e) {
        error = e.message();
    }
    check(error == "Failed to write output file", "short-write", error);
}

void one_value_dimensions() {
    // 20,000 trailing dimensions that never move: linear, not quadratic.
    std::string source = "STUB=\"a\"";
    for (int i = 0; i < 20000; ++i) {
        source += ",\"d" + std::to_string(i) + "\"";
    }
    source += ";\nVALUES(\"a\")=";
    std::string data;
    for (int i = 0; i < 20000; ++i) {
        source += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
        data += std::to_string(i) + " ";
    }
    source += ";\nDATA=\n" + data;
    tabulo::options choices;
    choices.include_labels = false;
    const outcome got = convert(source, choices, 1 << 20);
    check(got.error.empty() && std::count(got.csv.begin(), got.csv.end(), '\n') == 20001,
          "one-value-dimensions", got.error);
}

// Rows are the same whether the last dimension's fields come ready or,
// past the memory bound, are composed per row: quoted labels, codes, a
// missing value and a nil among them.
void large_last_dimension() {
    for (const int count : {3, 40000}) {
        std::string source = "STUB=\"r\";\nHEADING=\"t\";\nVALUES(\"r\")=\"x, y\",\"z\";\nVALUES(\"t\")=";
        std::string codes = "CODES(\"t\")=";
        std::string data;
        std::string expected = "r_code,r_label,t_code,t_label,value\n";
        for (int r = 0; r < 2; ++r) {
            const std::string lead = r == 0 ? "\"x, y\",\"x, y\"," : "z,z,";
            for (int t = 0; t < count; ++t) {
                const std::string label = "period " + std::to_string(t) + ", a label long enough";
                if (r == 0) {
                    source += (t ? ",\"" : "\"") + label + "\"";
                    codes += (t ? ",\"c" : "\"c") + std::to_string(t) + "\"";
                }
                const std::string value = t % 7 == 3 ? "\"..\"" : t % 7 == 5 ? "\"-\"" : std::to_string(t);
                data += value + " ";
                const std::string shown = t % 7 == 3 ? "" : t % 7 == 5 ? "0" : value;
                expected += lead + "c" + std::to_string(t) + ",\"" + label + "\"," + shown + "\n";
            }
        }
        source += ";\n" + codes + ";\nDATA=\n" + data + ";\n";
        tabulo::options choices = decoded();
        choices.include_codes = true;
        const outcome got = convert(source, choices, 1 << 20);
        check(got.error.empty() && got.csv == expected, "large-last-dimension",
              std::to_string(count) + " positions: " + got.error + " " +
                  std::to_string(got.csv.size()) + " bytes, want " + std::to_string(expected.size()));
    }
}

}  // namespace

int main() {
    data_sections();
    metadata_readings();
    languages();
    keys();
    keys_after_a_prefix();
    keys_absent_rows_cost_nothing();
    metadata_bounds();
    metadata_polls();
    short_writes();
    one_value_dimensions();
    large_last_dimension();
    return test_support::finish("engine tests");
}
