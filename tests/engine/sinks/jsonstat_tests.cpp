// JSON-stat output: small cubes checked against the whole expected text.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tabulo/engine.hpp"
#include "tabulo/formats.hpp"
#include "test_support.hpp"

namespace {

using test_support::check;
using test_support::full_buf;
using test_support::trickle_buf;

tabulo::options decoded(bool status = false, tabulo::select_map select = {}) {
    tabulo::options choices;
    choices.reading = tabulo::reading::decoded;
    choices.status = status;
    choices.select = std::move(select);
    return choices;
}

// The JSON text, or "!" and the error's message, marked when some output
// went out before it.
std::string jsonstat_of(const std::string& px, const tabulo::options& choices,
                        std::size_t output_limit = std::string::npos) {
    trickle_buf input(px, 5);
    std::stringbuf text;
    full_buf limited(output_limit);
    try {
        const tabulo::cube_metadata metadata = tabulo::read_metadata(input, choices);
        std::streambuf& output = output_limit == std::string::npos
                                     ? static_cast<std::streambuf&>(text)
                                     : static_cast<std::streambuf&>(limited);
        tabulo::write_jsonstat(metadata, input, output, choices);
    } catch (const tabulo::conversion_error& e) {
        return "!" + e.message() + (text.str().empty() ? "" : " (after output)");
    }
    return text.str();
}

// Region (codes N, S) by Year (TIMEVAL, no codes).
const std::string region_year =
    "TITLE=\"Births \\ all \",\n\"by region\";\n"
    "STUB=\"Region\";\nHEADING=\"Year\";\n"
    "VALUES(\"Region\")=\"North\",\"South\";\nCODES(\"Region\")=\"N\",\"S\";\n"
    "VALUES(\"Year\")=\"2020\",\"2021\";\n"
    "TIMEVAL(\"Year\")=TLIST(A1),\"2020\",\"2021\";\n";

const std::string region_year_head =
    R"({"version":"2.0","class":"dataset","label":"Births \\ all by region",)"
    R"("id":["Region","Year"],"size":[2,2],"role":{"time":["Year"]},"dimension":{)"
    R"("Region":{"label":"Region","category":{"index":["N","S"],"label":{"N":"North","S":"South"}}},)"
    R"("Year":{"label":"Year","category":{"index":["2020","2021"],"label":{"2020":"2020","2021":"2021"}}}},)";

// Contents (CONTVARIABLE, units and decimals per value) by Sex, with
// dates, source, notes (the table's, and one of Sex on it) and control bytes
// in a label.
const std::string contents =
    "CHARSET=\"ANSI\";\nCREATION-DATE=\"20200131 09:05\";\n"
    "SOURCE=\"Stat\",\"istics\";\nNOTEX=\"First\";\nNOTE=\"Second\";\n"
    "NOTE(\"Sex\")=\"not the cube's\";\n"
    "UNITS=\"persons\";\nDECIMALS=1;\nCONTVARIABLE=\"Measure\";\n"
    "STUB=\"Measure\";\nHEADING=\"Sex\";\n"
    "VALUES(\"Measure\")=\"Count\",\"Share\",\"Odd\";\n"
    "VALUES(\"Sex\")=\"Men\",\"Wo\\men\tall\";\n"
    "UNITS(\"Share\")=\"%\";\nPRECISION(\"Measure\",\"Share\")=2;\n"
    "PRECISION(\"Measure\",\"Odd\")=\"x\";\nUNITS(\"Odd\")=\"\";\n"
    "LAST-UPDATED(\"Count\")=\"20210102 10:00\";\nLAST-UPDATED(\"Share\")=\"20221231 23:59\";\n";

const std::string contents_json =
    R"({"version":"2.0","class":"dataset","source":"Statistics","updated":"2022-12-31T23:59:00",)"
    R"("note":["First","Second"],"id":["Measure","Sex"],"size":[3,2],"role":{"metric":["Measure"]},)"
    R"("dimension":{"Measure":{"label":"Measure","category":{"index":["Count","Share","Odd"],)"
    R"("label":{"Count":"Count","Share":"Share","Odd":"Odd"},)"
    R"("unit":{"Count":{"label":"persons","decimals":1},"Share":{"label":"%","decimals":2},)"
    R"("Odd":{"decimals":1}}}},)"
    R"("Sex":{"label":"Sex","note":["not the cube's"],"category":{"index":["Men","Wo\\men\tall"],)"
    R"("label":{"Men":"Men","Wo\\men\tall":"Wo\\men\tall"}}}},)"
    R"("value":[1,2,3,4,5,6]})"
    "\n";

struct json_case {
    const char* name;
    std::string px;
    tabulo::options choices;
    std::string expected;  // "!" and the message for an error
};

void tables() {
    const std::vector<json_case> cases = {
        {"codes-time-missing-nil", region_year + "DATA=\n1 \"..\" \"-\" 4;\n", decoded(),
         region_year_head + R"("value":[1,null,0,4]})" + "\n"},
        {"status", region_year + "DATA=\n1 \"..\" \"-\" \".\";\n", decoded(true),
         region_year_head + R"("value":[1,null,0,null],"status":{"1":"..","2":"-","3":"."}})" + "\n"},
        {"status-without-symbols", region_year + "DATA=\n1 2 3 4;\n", decoded(true),
         region_year_head + R"("value":[1,2,3,4]})" + "\n"},
        {"normalised-numbers", region_year + "DATA=\n+3 007 .5 -1.;\n", decoded(),
         region_year_head + R"("value":[3,7,0.5,-1]})" + "\n"},
        {"more-numbers", region_year + "DATA=\n-.25 1.e5 00.50 1E+05;\n", decoded(),
         region_year_head + R"("value":[-0.25,1e5,0.50,1e+05]})" + "\n"},
        {"not-a-number", region_year + "DATA=\n1 2 x3 4;\n", decoded(),
         "!value 'x3' of cell South, 2020 is neither a number nor a data symbol (line 10) (after output)"},
        {"exponent-without-digits", region_year + "DATA=\n1 2 3 4e;\n", decoded(),
         "!value '4e' of cell South, 2021 is neither a number nor a data symbol (line 10) (after output)"},
        {"selection", region_year + "DATA=\n1 \"..\" 3 4;\n",
         decoded(true, {{"Year", {"2021"}}, {"Region", {"N", "South"}}}),
         R"({"version":"2.0","class":"dataset","label":"Births \\ all by region",)"
         R"("id":["Region","Year"],"size":[2,1],"role":{"time":["Year"]},"dimension":{)"
         R"("Region":{"label":"Region","category":{"index":["N","S"],"label":{"N":"North","S":"South"}}},)"
         R"("Year":{"label":"Year","category":{"index":["2021"],"label":{"2021":"2021"}}}},)"
         R"("value":[null,4],"status":{"0":".."}})"
         "\n"},
        {"unknown-selection", region_year + "DATA=\n1 2 3 4;\n", decoded(false, {{"Age", {"1"}}}),
         "!select filter references unknown dimension(s): Age; dimensions: Region, Year"},
        {"contvariable", contents + "DATA=\n1 2 3 4 5 6;\n", decoded(), contents_json},
        {"keys",
         "STUB=\"Region\",\"Age\";\nHEADING=\"Year\";\n"
         "VALUES(\"Region\")=\"North\",\"South\";\nCODES(\"Region\")=\"N\",\"S\";\n"
         "VALUES(\"Age\")=\"Young\",\"Old\";\nVALUES(\"Year\")=\"2020\";\n"
         "KEYS(\"Region\")=CODES;\nKEYS(\"Age\")=VALUES;\n"
         "DATA=\n\"S\",\"Old\",7\n\"N\",\"Young\",\"-\"\n",
         decoded(true),
         R"({"version":"2.0","class":"dataset","id":["Region","Age","Year"],"size":[2,2,1],)"
         R"("dimension":{"Region":{"label":"Region","category":{"index":["N","S"],)"
         R"("label":{"N":"North","S":"South"}}},"Age":{"label":"Age","category":{)"
         R"("index":["Young","Old"],"label":{"Young":"Young","Old":"Old"}}},)"
         R"("Year":{"label":"Year","category":{"index":["2020"],"label":{"2020":"2020"}}}},)"
         R"("value":[0,0,0,7],"status":{"0":"-"}})"
         "\n"},
        {"repeated-names-and-codes",
         "STUB=\"a\";\nHEADING=\"a\";\nVALUES(\"a\")=\"x\",\"y\";\nCODES(\"a\")=\"k\",\"k\";\n"
         "UNITS=\"tonnes\";\nDECIMALS=\"one\";\nLAST-UPDATED=\"2020-01-01\";\n"
         "CREATION-DATE=\"19991231\";\nDATA=\n1 2 3 4;\n",
         decoded(),
         R"({"version":"2.0","class":"dataset","updated":"1999-12-31","id":["a","a_2"],"size":[2,2],)"
         R"("dimension":{"a":{"label":"a","category":{"index":["k","k_2"],)"
         R"("label":{"k":"x","k_2":"y"}}},"a_2":{"label":"a","category":{"index":["k","k_2"],)"
         R"("label":{"k":"x","k_2":"y"}}}},"extension":{"units":"tonnes"},"value":[1,2,3,4]})"
         "\n"},
        {"short-data", region_year + "DATA=\n1 2 3;\n", decoded(),
         "!the data section ends after 3 of 4 values (line 10) (after output)"},
        {"raw-reading", region_year + "DATA=\n1 2 3 4;\n", tabulo::options{},
         "!JSON-stat output needs the decoded reading"},
    };
    for (const json_case& c : cases) {
        const std::string actual = jsonstat_of(c.px, c.choices);
        check(actual == c.expected, c.name, "\n  got      " + actual + "\n  expected " + c.expected);
    }
}

void failing_write() {
    // Small enough to fail in the head, then in the values.
    for (const std::size_t limit : {std::size_t{10}, std::size_t{250}}) {
        const std::string actual =
            jsonstat_of(region_year + "DATA=\n1 2 3 4;\n", decoded(), limit);
        check(actual == "!Failed to write output file", "failing-write", actual);
    }
}

// Many cells: values flushed in pieces keep their order; the count returned.
void many_cells() {
    std::string px = "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=";
    constexpr int rows = 300;
    constexpr int columns = 100;
    for (int r = 0; r < rows; ++r) {
        px += (r != 0 ? ",\"" : "\"") + std::to_string(r) + "\"";
    }
    px += ";\nVALUES(\"c\")=";
    for (int c = 0; c < columns; ++c) {
        px += (c != 0 ? ",\"" : "\"") + std::to_string(c) + "\"";
    }
    px += ";\nDATA=\n";
    std::string values;
    for (int i = 0; i < rows * columns; ++i) {
        // Appended piece by piece: g++ 12 at -O3 warns of a bogus overlap in
        // "+" + std::to_string(i).
        if (i % 7 == 3) {
            px += "\"..\" ";
        } else {
            px += '+';
            px += std::to_string(i);
            px += ' ';
        }
        values += i != 0 ? "," : "";
        values += i % 7 == 3 ? std::string("null") : std::to_string(i);
    }
    std::stringbuf input(px);
    const tabulo::options choices = decoded(true);
    const tabulo::cube_metadata metadata = tabulo::read_metadata(input, choices);
    std::stringbuf output;
    const std::uint64_t written = tabulo::write_jsonstat(metadata, input, output, choices);
    check(written == rows * columns, "many-cells-count", std::to_string(written));
    const std::string text = output.str();
    check(text.find("\"value\":[" + values + "],\"status\":{\"3\":\"..\",\"10\":\"..\",") !=
              std::string::npos,
          "many-cells-values", text.substr(0, 200));
}

// With a path: writes that file's JSON-stat to standard output, for checks
// against real files.
int convert_file(const char* path, bool status) {
    std::ifstream file(path, std::ios::binary);
    const tabulo::options choices = decoded(status);
    try {
        const tabulo::cube_metadata metadata = tabulo::read_metadata(*file.rdbuf(), choices);
        tabulo::write_jsonstat(metadata, *file.rdbuf(), *std::cout.rdbuf(), choices);
    } catch (const tabulo::conversion_error& e) {
        std::fprintf(stderr, "%s\n", e.message().c_str());
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        return convert_file(argv[1], argc > 2);
    }
    tables();
    failing_write();
    many_cells();
    return test_support::finish("jsonstat_tests");
}
