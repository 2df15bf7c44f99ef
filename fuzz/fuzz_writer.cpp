// libFuzzer targets, one per writer (FUZZ_WRITER: 1 CSV, 2 JSON-stat, 3 PX):
// a cube read in the decoded reading, written, and the output read back
// must give the cells that were read. A section that fails to read fails to
// write.
//
// Input layout: one flag byte, then the PC-Axis bytes.
//   bit 0: keep only the first and last code of the first dimension,
//   bit 1: the status column (CSV).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.hpp"
#include "tabulo/formats.hpp"
#include "tabulo/px_writer.hpp"

#ifndef FUZZ_WRITER
#error "FUZZ_WRITER picks the writer: 1 CSV, 2 JSON-stat, 3 PX"
#endif

namespace {

using fuzz::check;
using tabulo::value_kind;

// Whether the write failed; the output is kept either way.
struct write_result {
    bool threw = false;
    tabulo::error_kind kind = tabulo::error_kind::file;
    std::string message;
};

template <class Write>
write_result guarded(Write&& write) {
    write_result result;
    try {
        write();
    } catch (const tabulo::conversion_error& e) {
        result.threw = true;
        result.kind = e.kind();
        result.message = e.message();
    } catch (const std::exception& e) {
        fuzz::fail("unexpected exception", e.what());
    }
    return result;
}

// The CSV's rows are the cells: code and label of each dimension, the value
// and its status.
[[maybe_unused]] void check_csv(const tabulo::cube_metadata& m, std::string_view data, const tabulo::export_choices& choices,
               const fuzz::cells& expected) {
    std::stringbuf input{std::string(data)};
    std::stringbuf output;
    const write_result w = guarded([&] { tabulo::write_csv(m, input, output, choices); });
    check(w.threw == expected.threw && w.message == expected.message, "CSV fails unlike the cells", w.message);
    if (w.threw) {
        return;
    }
    std::vector<std::vector<std::string>> records;
    check(fuzz::parse_csv(output.str(), records), "CSV output is no CSV", output.str());
    check(records.size() == expected.list.size() + 1, "CSV rows unlike the cells");
    const std::size_t fields = 2 * m.dimensions.size() + (choices.status ? 2 : 1);
    for (std::size_t r = 0; r < expected.list.size(); ++r) {
        const fuzz::cell& c = expected.list[r];
        const std::vector<std::string>& row = records[r + 1];
        check(row.size() == fields, "CSV row of another width");
        for (std::size_t d = 0; d < m.dimensions.size(); ++d) {
            check(row[2 * d] == (*m.dimensions[d].codes)[c.position[d]] &&
                      row[2 * d + 1] == (*m.dimensions[d].labels)[c.position[d]],
                  "CSV row names another cell", row[2 * d]);
        }
        const std::string_view value = c.kind == value_kind::number ? std::string_view(c.text)
                                       : c.kind == value_kind::nil  ? "0"
                                                                    : "";
        check(row[2 * m.dimensions.size()] == value, "CSV value differs", c.text);
        if (choices.status) {
            check(row.back() == (c.kind == value_kind::number ? "" : c.text), "CSV status differs", c.text);
        }
    }
}

// The number a token stands for, when all of it reads as one.
bool as_number(const std::string& text, double& out) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size();
}

// JSON-stat holds one value per cell: the same number, null for a missing
// value, 0 for nil. It may also refuse a token that is no number.
[[maybe_unused]] void check_jsonstat(const tabulo::cube_metadata& m, std::string_view data,
                    const tabulo::export_choices& choices, const fuzz::cells& expected) {
    std::stringbuf input{std::string(data)};
    std::stringbuf output;
    std::uint64_t written = 0;
    const write_result w = guarded([&] { written = tabulo::write_jsonstat(m, input, output, choices); });
    if (expected.threw) {
        check(w.threw, "JSON-stat written where the cells fail", expected.message);
        return;
    }
    if (w.threw) {
        check(w.kind == tabulo::error_kind::data, "JSON-stat fails where the cells do not", w.message);
        double ignored = 0;
        const bool no_number = std::any_of(expected.list.begin(), expected.list.end(), [&](const fuzz::cell& c) {
            return c.kind == value_kind::number && !as_number(c.text, ignored);
        });
        check(no_number, "JSON-stat refuses only numbers", w.message);
        return;
    }
    std::vector<std::string> values;
    check(fuzz::json_values(output.str()).read(values), "JSON-stat output is no JSON", output.str());
    check(values.size() == expected.list.size() && written == values.size(), "JSON-stat values unlike the cells");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const fuzz::cell& c = expected.list[i];
        if (c.kind == value_kind::missing) {
            check(values[i] == "null", "a missing value not null", values[i]);
            continue;
        }
        if (c.kind == value_kind::nil) {
            check(values[i] == "0", "nil not 0", values[i]);
            continue;
        }
        double want = 0;
        double got = 0;
        check(as_number(c.text, want), "JSON-stat took a token that is no number", c.text);
        check(as_number(values[i], got), "JSON-stat value no number", values[i]);
        check(got == want || (std::isnan(want) && std::isnan(got)), "JSON-stat number differs", c.text);
    }
}

// What a cell says, by names rather than positions: a selection renumbers.
struct named_cell {
    std::vector<std::string> names;
    std::string text;
    value_kind kind;
    bool operator==(const named_cell&) const = default;
};

std::vector<named_cell> named(const tabulo::cube_metadata& m, const std::vector<fuzz::cell>& list) {
    std::vector<named_cell> out;
    for (const fuzz::cell& c : list) {
        named_cell n{{}, c.text, c.kind};
        for (std::size_t d = 0; d < m.dimensions.size(); ++d) {
            n.names.emplace_back(m.dimensions[d].name);
            n.names.emplace_back((*m.dimensions[d].codes)[c.position[d]]);
            n.names.emplace_back((*m.dimensions[d].labels)[c.position[d]]);
        }
        out.push_back(std::move(n));
    }
    return out;
}

// Whether the file fails to read in one of its languages: its translation
// is broken, and a PX file written with it would not read back either.
bool some_language_fails(std::string_view px, const tabulo::cube_metadata& m) {
    for (const std::string& language : m.languages) {
        tabulo::read_choices how;
        how.reading = tabulo::reading::decoded;
        how.language = language;
        try {
            std::stringbuf input{std::string(px)};
            tabulo::read_metadata(input, how);
        } catch (const tabulo::conversion_error&) {
            return true;
        }
    }
    return false;
}

// The PX file written holds the selected cells, read back alike.
[[maybe_unused]] void check_px(std::string_view px_text, const tabulo::cube_metadata& m, std::string_view data,
              const tabulo::export_choices& choices, const fuzz::cells& expected) {
    std::stringbuf input{std::string(data)};
    std::stringbuf output;
    tabulo::px_options px;
    px.select = choices.select;
    const write_result w = guarded([&] { tabulo::write_px(m, input, output, px); });
    if (expected.threw) {
        check(w.threw, "PX written where the cells fail", expected.message);
        return;
    }
    if (w.threw) {
        // A statement or value a PX file cannot carry is refused by name; a
        // translation the reader refuses is not written.
        check(w.kind == tabulo::error_kind::limit || some_language_fails(px_text, m),
              "PX writer fails where the cells do not", w.message);
        return;
    }
    tabulo::read_choices how;
    how.reading = tabulo::reading::decoded;
    tabulo::cube_metadata back;
    try {
        back = tabulo::read_metadata(output, how);
    } catch (const tabulo::conversion_error& e) {
        fuzz::fail("PX written is not read back", e.message());
    }
    const fuzz::cells again = fuzz::collect(back, output, {});
    check(!again.threw, "PX written fails to read back", again.message);
    check(named(back, again.list) == named(m, expected.list), "PX round trip differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = bytes[0];
    const std::string_view px(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    tabulo::read_choices how;
    how.reading = tabulo::reading::decoded;
    tabulo::cube_metadata m;
    try {
        std::stringbuf input{std::string(px)};
        m = tabulo::read_metadata(input, how);
    } catch (const tabulo::conversion_error&) {
        return 0;
    }
    // Many cells without many bytes is output, not reading.
    if (m.cells() > (std::uint64_t{1} << 14)) {
        return 0;
    }
    tabulo::export_choices choices;
    choices.include_codes = true;
    choices.include_labels = true;
    choices.status = (flags & 2U) != 0;
    if ((flags & 1U) != 0 && !m.dimensions.empty() && m.dimensions[0].size() > 0) {
        const tabulo::dimension& d = m.dimensions[0];
        choices.select[d.name] = {std::string((*d.codes)[0]), std::string((*d.codes)[d.size() - 1])};
    }
    const std::string_view data = px.substr(m.data_offset);
    std::stringbuf input{std::string(data)};
    const fuzz::cells expected = fuzz::collect(m, input, choices);
#if FUZZ_WRITER == 1
    check_csv(m, data, choices, expected);
#elif FUZZ_WRITER == 2
    check_jsonstat(m, data, choices, expected);
#else
    check_px(px, m, data, choices, expected);
#endif
    return 0;
}
