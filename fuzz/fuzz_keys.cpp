// libFuzzer target: the rows of a KEYS file, behind a small fixed header, in
// the decoded reading. The rows give the same cells, or fail alike, read all
// at once, through a trickle that seeks, and in one other form: through a
// source that cannot seek back, from a stream handed over past its start,
// with CR or CRLF line ends, or with a ';' after each row.
//
// Input layout: one flag byte, then the rows.
//   bits 0-1: the header (below), bit 2: include_codes, bit 3: skip_empty,
//   bits 4-7: the other form (n % 5) and the trickle's chunk_sizes[n / 2].
#include <array>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"

namespace {

using fuzz::check;

constexpr std::array<std::string_view, 4> headers = {
    "STUB=\"r\",\"s\";\nHEADING=\"h\";\nVALUES(\"r\")=\"a\",\"b\",\"c\";\nCODES(\"r\")=\"A\",\"B\",\"C\";\n"
    "VALUES(\"s\")=\"p\",\"q\";\nVALUES(\"h\")=\"x\",\"y\";\nKEYS(\"r\")=CODES;\nKEYS(\"s\")=VALUES;\nDATA=\n",
    "STUB=\"r\";\nHEADING=\"h\";\nVALUES(\"r\")=\"a\",\"b\",\"c\";\nVALUES(\"h\")=\"x\",\"y\";\n"
    "KEYS(\"r\")=VALUES;\nDATA=\n",
    "DATASYMBOL1=\"..\";\nDATASYMBOLNIL=\"-\";\nSTUB=\"r\",\"s\";\nHEADING=\"h\";\n"
    "VALUES(\"r\")=\"a\",\"b\";\nCODES(\"r\")=\"1\",\"2\";\nVALUES(\"s\")=\"p\",\"q\",\"r\";\n"
    "VALUES(\"h\")=\"x\";\nKEYS(\"r\")=CODES;\nKEYS(\"s\")=CODES;\nDATA=\n",
    "CHARSET=\"ANSI\";\nSTUB=\"r\";\nHEADING=\"h\",\"g\";\nVALUES(\"r\")=\"a b\",\"c,d\";\n"
    "VALUES(\"h\")=\"x\",\"y\";\nVALUES(\"g\")=\"1\",\"2\";\nKEYS(\"r\")=VALUES;\nDATA=",
};

struct reading {
    fuzz::cells got;
    std::uint64_t cells = 0;
};

reading read(std::streambuf& input, const tabulo::export_choices& choices) {
    tabulo::read_choices how;
    how.reading = tabulo::reading::decoded;
    reading result;
    try {
        const tabulo::cube_metadata m = tabulo::read_metadata(input, how);
        check(!m.keys.empty(), "a fixed header without KEYS");
        result.cells = m.cells();
        result.got = fuzz::collect(m, input, choices);
    } catch (const tabulo::conversion_error& e) {
        fuzz::fail("a fixed header refused", e.message());
    }
    return result;
}

void check_same(const reading& expected, std::streambuf& input, const tabulo::export_choices& choices,
                const char* what) {
    const reading got = read(input, choices);
    // Text invalid in the encoding may be told at another offset.
    const bool same_message = expected.got.kind == tabulo::error_kind::encoding
                                  ? got.got.kind == tabulo::error_kind::encoding
                                  : got.got.message == expected.got.message;
    check(got.got.threw == expected.got.threw && same_message && got.got.list == expected.got.list,
          what, got.got.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = bytes[0];
    const std::string_view head = headers[flags & 3U];
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    const std::string px = std::string(head) + std::string(data);
    tabulo::export_choices choices;
    choices.include_codes = (flags & 4U) != 0;
    choices.skip_empty = (flags & 8U) != 0;

    std::stringbuf whole{px};
    const reading expected = read(whole, choices);
    if (expected.got.threw) {
        check(expected.got.kind == tabulo::error_kind::data ||
                  expected.got.kind == tabulo::error_kind::encoding,
              "KEYS rows fail with another kind", expected.got.message);
    } else if (!choices.skip_empty) {
        check(expected.got.list.size() == expected.cells, "not one value per cell");
    }

    fuzz::trickle_buf seekable(px, fuzz::chunk_sizes[flags >> 5], true);
    check_same(expected, seekable, choices, "seekable trickle differs");
    // One other form per run: each reads the whole file again.
    const unsigned form = (flags >> 4) % 5U;
    if (form == 0) {
        fuzz::trickle_buf at_once(px, px.size() + 1, false);
        check_same(expected, at_once, choices, "input that cannot seek differs");
        return 0;
    }
    if (form == 1) {
        constexpr std::string_view first_line = "CHARSET=\"ANSI\";\n";
        std::istringstream prefixed{std::string(first_line) + px};
        prefixed.ignore(static_cast<std::streamsize>(first_line.size()));
        check_same(expected, *prefixed.rdbuf(), choices, "input past its start differs");
        return 0;
    }
    if (data.find('\r') != std::string_view::npos) {
        return 0;
    }
    if (form != 4) {
        std::string ends;
        for (const char c : data) {
            ends += c != '\n' ? std::string_view(&c, 1) : form == 2 ? std::string_view("\r") : std::string_view("\r\n");
        }
        std::stringbuf input{std::string(head) + ends};
        check_same(expected, input, choices, form == 2 ? "CR line ends differ" : "CRLF line ends differ");
        return 0;
    }
    // A ';' after every line, where no ';' stands yet and every line's
    // quotes pair up.
    if (data.find(';') != std::string_view::npos) {
        return 0;
    }
    std::string semicolons;
    std::size_t quotes = 0;
    for (const char c : data) {
        if (c == '\n') {
            if (quotes % 2 != 0) {
                return 0;
            }
            semicolons.push_back(';');
        }
        quotes += c == '"' ? 1 : 0;
        semicolons.push_back(c);
    }
    if (quotes % 2 != 0) {
        return 0;
    }
    semicolons.push_back(';');
    std::stringbuf semicolon_input{std::string(head) + semicolons};
    check_same(expected, semicolon_input, choices, "a ';' after each row differs");
    return 0;
}
