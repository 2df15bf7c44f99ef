// The input opener without Python: plain, gzip and zip sources, from memory
// and through a stream that serves a byte or a few at a time and cannot
// seek, as a pipe does. Run under AddressSanitizer by make engine-test.
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "tabulo/inputs.hpp"
#include "test_support.hpp"

namespace {

using test_support::check;
using test_support::failures;

class bytes_buf : public tabulo::memory_input_buf {
public:
    explicit bytes_buf(std::string bytes) : bytes_(std::move(bytes)) {
        set_bytes(bytes_.data(), bytes_.size());
    }

private:
    std::string bytes_;
};

std::string gzip(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A zip archive of (name, content) members, deflated or stored.
std::string zip(const std::vector<std::pair<std::string, std::string>>& members, bool stored = false) {
    std::vector<char> out(1 << 22);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (stored) {
        archive_write_set_format_option(a, "zip", "compression", "store");
    }
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, out.data(), out.size(), &used);
    for (const auto& [name, content] : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_write_header(a, entry);
        archive_write_data(a, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return {out.data(), used};
}

std::string read_all(std::streambuf& in) {
    std::string text;
    char block[5000];
    for (std::streamsize n; (n = in.sgetn(block, sizeof block)) > 0;) {
        text.append(block, static_cast<std::size_t>(n));
    }
    return text;
}

// Text of several blocks, compressible but not trivially.
std::string sample(std::size_t rows) {
    std::string text = "TITLE=\"x\";\nDATA=\n";
    for (std::size_t i = 0; i < rows; ++i) {
        text += std::to_string(i * 7919 % 100003) + (i % 13 == 0 ? "\n" : " ");
    }
    return text + ";\n";
}

struct outcome {
    std::string text;
    std::string error;
    tabulo::input_format format = tabulo::input_format::plain;
    std::string member;
};

// Opens `bytes` from memory (step 0) or through a trickle of `step` bytes.
outcome open_bytes(const std::string& bytes, std::size_t step, const std::string& member = {}) {
    outcome result;
    std::unique_ptr<std::streambuf> base;
    if (step == 0) {
        base = std::make_unique<bytes_buf>(bytes);
    } else {
        base = std::make_unique<test_support::trickle_buf>(bytes, step, false);
    }
    try {
        auto source = tabulo::open_input(std::move(base), "t.px", member);
        result.format = source.format;
        result.member = source.member;
        result.text = read_all(*source.stream);
    } catch (const tabulo::content_error& e) {
        result.error = e.message();
    }
    return result;
}

// `bytes` with its first `from` made `to`.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    const std::size_t at = bytes.find(from);
    check(at != std::string::npos, "replaced", from);
    return at == std::string::npos ? bytes : bytes.replace(at, from.size(), to);
}

std::string tar_header() {
    std::string header(512, '\0');
    header.replace(0, 4, "a.px");
    header.replace(257, 6, std::string("ustar\0", 6));
    return header;
}

void test_formats() {
    const std::string text = sample(200000);
    const std::string other = sample(3);
    const std::string gz = gzip(text);
    const std::string stored = zip({{"a.px", other}}, true);
    struct case_ {
        std::string name;
        std::string bytes;
        std::string member;
        std::string text;    // expected, when no error
        std::string error;   // expected start of the message after the file's name
        tabulo::input_format format;
    };
    const std::vector<case_> cases = {
        {"plain", text, "", text, "", tabulo::input_format::plain},
        {"empty", "", "", "", "", tabulo::input_format::plain},
        {"short plain", "A", "", "A", "", tabulo::input_format::plain},
        {"gzip", gz, "", text, "", tabulo::input_format::gzip},
        {"two gzip members", gzip(other) + gzip(text), "", other + text, "", tabulo::input_format::gzip},
        {"truncated gzip", gz.substr(0, gz.size() / 2), "", "", "the gzip data ends early", {}},
        {"gzip without its trailer", gz.substr(0, gz.size() - 4), "", "", "the gzip data ends early", {}},
        {"corrupt gzip", gz.substr(0, 20) + std::string(400, '\xff') + gz.substr(420), "", "",
         "the gzip data is corrupt", {}},
        {"zip of one", zip({{"dir/a.px", text}}), "", text, "", tabulo::input_format::zip},
        {"zip with notes", zip({{"readme.txt", "x"}, {"a.PX", other}}), "", other, "",
         tabulo::input_format::zip},
        {"zip of several", zip({{"a.px", other}, {"b.px", text}}), "", "",
         "the zip archive holds several PX files", {}},
        {"zip member named", zip({{"a.px", other}, {"b.px", text}}), "b.px", text, "",
         tabulo::input_format::zip},
        {"zip member unknown", zip({{"a.px", other}}), "c.px", "", "no such member in the zip archive", {}},
        {"zip of none", zip({{"a.txt", other}, {"b.txt", text}}), "", "", "the zip archive holds no PX file",
         {}},
        {"member of a plain file", text, "a.px", "", "a member was named", {}},
        {"truncated zip", zip({{"a.px", text}}).substr(0, 3000), "", "", "the zip archive", {}},
        // Its data descriptor is found by its CRC: stored, a wrong one leaves
        // the member without an end.
        {"zip member with a wrong CRC", replaced(stored, "TITLE", "TITLF"), "", "",
         "the zip archive's member 'a.px' ", {}},
        {"two zip archives", stored + zip({{"b.px", text}}), "", "",
         "other data follows the end of the zip archive", {}},
        {"tar", tar_header() + text, "", "", "unsupported archive: tar (", {}},
        {"tar in gzip", gzip(tar_header() + text), "", "", "unsupported archive: tar inside gzip (", {}},
        {"xz", std::string("\xfd" "7zXZ\0", 6) + text, "", "", "unsupported compression: xz (", {}},
        {"short bzip2", "BZh9", "", "", "unsupported compression: bzip2 (", {}},
    };
    for (const case_& c : cases) {
        // From memory, then through pipes of one and of 3 bytes a read.
        for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
            const std::string name = c.name + " step " + std::to_string(step);
            const outcome got = open_bytes(c.bytes, step, c.member);
            if (c.error.empty()) {
                check(got.error.empty(), name, "failed: " + got.error);
                check(got.text == c.text, name,
                      "read " + std::to_string(got.text.size()) + " bytes, not " + std::to_string(c.text.size()));
                check(got.format == c.format, name, "format");
            } else {
                const std::string head = "Failed to read input file 't.px': " + c.error;
                check(got.error.starts_with(head), name, "error '" + got.error + "', wanted '" + head + "'");
            }
        }
    }
}

// The member read is reported, and a pipe that holds a second PX file after
// the first fails at the end rather than passing it over. An archive of one
// member by another name is read as the file where it can be listed first;
// from a pipe only by naming it.
void test_zip_details() {
    const std::string archive = zip({{"x/y.px", "a"}, {"notes.txt", "b"}});
    check(open_bytes(archive, 0).member == "x/y.px", "member reported", open_bytes(archive, 0).member);
    const std::string lone = zip({{"table", "T"}});
    check(open_bytes(lone, 0).text == "T", "lone member", open_bytes(lone, 0).error);
    check(open_bytes(lone, 5).error.find("holds no PX file") != std::string::npos, "lone member piped",
          open_bytes(lone, 5).error);
    check(open_bytes(lone, 5, "table").text == "T", "lone member piped and named",
          open_bytes(lone, 5, "table").error);
    const outcome piped = open_bytes(zip({{"a.px", "A"}, {"b.px", "B"}}), 7);
    check(piped.error.find("'a.px', 'b.px'") != std::string::npos, "piped several",
          "error: " + piped.error);
}

// An interrupt hook that throws stops inflating a stream that grows far
// beyond its input.
void test_hook_stops_inflating() {
    const std::string gz = gzip(std::string(std::size_t{64} << 20, '0'));
    int calls = 0;
    auto source = tabulo::open_input(std::make_unique<bytes_buf>(gz), "t.px", {}, [&calls](tabulo::io_pause) {
        if (++calls == 10) {
            throw std::runtime_error("interrupted");
        }
    });
    std::string error;
    try {
        read_all(*source.stream);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    check(error == "interrupted" && calls == 10, "hook stops inflating",
          "calls " + std::to_string(calls) + ", error '" + error + "'");
}

}  // namespace

int main() {
    test_formats();
    test_zip_details();
    test_hook_stops_inflating();
    return test_support::finish("input_tests");
}
