// libFuzzer target: the data tokenizer and cell reading, behind a small fixed
// header read once. The cells read from all the bytes at once and through a
// trickle must be the same, or fail alike; the CSV has a row per cell; a
// dense cube read whole has every cell once, in cube order; the section read
// on two threads gives the same CSV and error as on one.
//
// Input layout: one flag byte, then the data section.
//   bits 0-1: the header (below), bit 2: decoded reading,
//   bit 3: skip_empty, bit 4: status column, bits 5-7: chunk_sizes[n].
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"

namespace {

using fuzz::check;

constexpr std::array<std::string_view, 4> headers = {
    "STUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=\"a\",\"b\";\nVALUES(\"c\")=\"x\",\"y\",\"z\";\nDATA=",
    "STUB=\"r\";\nVALUES(\"r\")=\"a\",\"b\",\"c\",\"d\";\nDATA=",
    "CHARSET=\"ANSI\";\nDATASYMBOL1=\"..\";\nDATASYMBOL2=\":\";\nDATASYMBOLNIL=\"-\";\n"
    "STUB=\"r\",\"s\";\nHEADING=\"c\";\nVALUES(\"r\")=\"a\",\"b\";\nVALUES(\"s\")=\"p\",\"q\";\n"
    "VALUES(\"c\")=\"x\",\"y\";\nDATA=",
    "CHARSET=\"ANSI\";\nSTUB=\"r\";\nHEADING=\"c\";\nVALUES(\"r\")=\"a\";\nCODES(\"r\")=\"A\";\n"
    "VALUES(\"c\")=\"x\",\"y\",\"z\",\"w\",\"v\";\nDATA=",
};

const tabulo::cube_metadata& header_metadata(std::size_t which, tabulo::reading how) {
    static std::array<std::array<std::optional<tabulo::cube_metadata>, 2>, headers.size()> cache;
    auto& slot = cache[which][how == tabulo::reading::decoded ? 1 : 0];
    if (!slot) {
        std::stringbuf input{std::string(headers[which])};
        tabulo::read_choices choices;
        choices.reading = how;
        slot = tabulo::read_metadata(input, choices);
        check(slot->data_offset == headers[which].size(), "a fixed header not read whole");
    }
    return *slot;
}

struct written {
    std::string text;
    std::string message;
};

written csv(const tabulo::cube_metadata& m, std::string_view data, const tabulo::export_choices& choices,
            const tabulo::reading_threads& threads) {
    written result;
    std::stringbuf input{std::string(data)};
    std::stringbuf output;
    try {
        const std::string copy(data);
        tabulo::write_csv(m, input, output, choices, threads,
                          [&copy] { return std::make_unique<std::stringbuf>(copy); });
    } catch (const tabulo::conversion_error& e) {
        result.message = e.message();
    } catch (const std::exception& e) {
        fuzz::fail("unexpected exception", e.what());
    }
    result.text = output.str();
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = bytes[0];
    const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
    const auto how = (flags & 4U) != 0 ? tabulo::reading::decoded : tabulo::reading::raw;
    const tabulo::cube_metadata& m = header_metadata(flags & 3U, how);
    tabulo::export_choices choices;
    choices.include_codes = true;
    choices.skip_empty = (flags & 8U) != 0;
    choices.status = (flags & 16U) != 0;

    std::stringbuf whole{std::string(data)};
    const fuzz::cells first = fuzz::collect(m, whole, choices);
    fuzz::trickle_buf trickle(data, fuzz::chunk_sizes[flags >> 5]);
    const fuzz::cells second = fuzz::collect(m, trickle, choices);
    check(fuzz::same(first, second), "whole and trickled cells differ", first.message);

    if (first.threw) {
        check(first.kind == tabulo::error_kind::data || first.kind == tabulo::error_kind::encoding,
              "a data section fails with another kind", first.message);
    } else if (!choices.skip_empty) {
        check(first.list.size() == m.cells(), "not one value per cell");
    }
    // Cube order, the last dimension fastest, each cell once.
    for (std::size_t i = 0; i < first.list.size(); ++i) {
        std::uint64_t index = 0;
        for (std::size_t d = 0; d < m.dimensions.size(); ++d) {
            index = index * m.dimensions[d].size() + first.list[i].position[d];
        }
        check(choices.skip_empty ? i == 0 || first.list[i - 1].position < first.list[i].position
                                 : index == i,
              "cells out of cube order");
    }

    const written one = csv(m, data, choices, {});
    check(one.message == first.message, "CSV fails unlike the cells", one.message);
    std::vector<std::vector<std::string>> records;
    check(fuzz::parse_csv(one.text, records), "CSV output is no CSV", one.text);
    // The cells come with missing values; the CSV drops them with skip_empty.
    const auto rows = static_cast<std::size_t>(std::count_if(first.list.begin(), first.list.end(), [&](const fuzz::cell& c) {
        return !choices.skip_empty || c.kind != tabulo::value_kind::missing;
    }));
    check(first.threw || records.size() == rows + 1, "CSV rows unlike the cells");
    if (how == tabulo::reading::decoded) {
        const unsigned range = (flags >> 5) * 7U + 1U;
        const written two = csv(m, data, choices, {2, range});
        check(two.message == one.message && two.text == one.text, "two threads read unlike one",
              two.message);
    }
    return 0;
}
