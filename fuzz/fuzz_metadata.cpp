// libFuzzer target: the statement reader, the keyword table and the cube
// model built from them, in both readings, and the check of the same bytes.
// The metadata read from all the bytes at once and through a trickle must be
// the same, or fail alike; a cube read leaves its input on the data section.
//
// Input layout: one flag byte, then the PC-Axis bytes.
//   bits 0-2: the trickle serves chunk_sizes[n] bytes per read,
//   bit 3: the check runs too, bit 4: the decoded reading, else the raw one.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_common.hpp"

namespace {

using fuzz::check;

// What a reading gives, as text to compare.
std::string summary(const tabulo::cube_metadata& m) {
    std::ostringstream out;
    out << m.data_offset << ' ' << m.data_line << ' ' << m.encoding << ' ' << m.language << ' '
        << m.statements.size() << ' ' << m.keys.size() << ' ' << m.title << '\n';
    for (const tabulo::dimension& d : m.dimensions) {
        out << d.name << ' ' << d.size() << ' ' << d.has_codes << d.in_heading << ' ' << d.time_scale;
        for (std::size_t i = 0; i < d.size(); ++i) {
            out << '|' << (*d.labels)[i] << '=' << (*d.codes)[i];
        }
        out << '\n';
    }
    for (const std::string& s : m.missing_symbols) {
        out << s << ' ';
    }
    return out.str();
}

struct reading_result {
    bool threw = false;
    std::string text;  // the message, else the summary
};

reading_result read(std::streambuf& input, tabulo::reading how, std::string_view px) {
    tabulo::read_choices choices;
    choices.reading = how;
    reading_result result;
    try {
        const tabulo::cube_metadata m = tabulo::read_metadata(input, choices);
        result.text = summary(m);
        check(m.data_offset <= px.size(), "data offset past the input");
        check(m.data_offset >= 5 && px[m.data_offset - 1] == '=', "data offset not after DATA=");
        // The input stands on the data section's first byte.
        const auto next = input.sgetc();
        check(m.data_offset == px.size() ? next == std::char_traits<char>::eof()
                                         : next == static_cast<unsigned char>(px[m.data_offset]),
              "input not left on the data section");
        for (const tabulo::dimension& d : m.dimensions) {
            check(d.codes->size() >= d.labels->size(), "fewer codes than labels", d.name);
        }
        if (how == tabulo::reading::decoded) {
            check(m.keys.empty() || m.keys.size() == m.dimensions.size(), "KEYS not one per dimension");
            // The index answers with a statement of the key asked for, never a later one.
            for (std::size_t i = 0; i < m.statements.size(); ++i) {
                const tabulo::statement& s = m.statements[i];
                const tabulo::statement* found = m.find_exact(s.keyword, s.language, s.subkeys);
                check(found != nullptr && found <= &s && found->keyword == s.keyword &&
                          found->language == s.language && found->subkeys == s.subkeys,
                      "index misses a statement", s.keyword);
            }
        }
    } catch (const tabulo::conversion_error& e) {
        result.threw = true;
        result.text = e.message();
    } catch (const std::exception& e) {
        fuzz::fail("unexpected exception", e.what());
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t flags = data[0];
    const std::string_view px(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t chunk = fuzz::chunk_sizes[flags & 7U];
    const auto how = (flags & 16U) != 0 ? tabulo::reading::decoded : tabulo::reading::raw;
    std::stringbuf whole{std::string(px)};
    const reading_result first = read(whole, how, px);
    fuzz::trickle_buf trickle(px, chunk);
    const reading_result second = read(trickle, how, px);
    check(first.threw == second.threw && first.text == second.text,
          "whole and trickled metadata differ", first.text);
    if ((flags & 8U) != 0) {
        std::stringbuf input{std::string(px)};
        try {
            tabulo::check_px(input, "", [](const tabulo::problem&) {});
        } catch (const std::exception& e) {
            fuzz::fail("check threw", e.what());
        }
    }
    return 0;
}
