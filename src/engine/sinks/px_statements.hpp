// Writing PX statements: the format's keyword order, quoting, line breaks,
// the character set, and the text handed out encoded. Shared by the writers
// of a cube read from a file and of a table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/engine.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

// A keyword's place in the order the format recommends, -1 when it has none.
std::ptrdiff_t rank_of(std::string_view keyword);

// Throws content_error for a character set in which a PX file cannot be
// written: one in which its ASCII syntax does not stand byte for byte.
void require_px_encoding(const encoder& text_encoder);

// Text composed in UTF-8, encoded and handed to the output in blocks.
class px_output {
public:
    px_output(std::streambuf& output, const encoder& text_encoder)
        : output_(output), encoder_(text_encoder) {}

    const encoder& text_encoder() const noexcept { return encoder_; }
    std::string& text() { return pending_; }
    void flush_if_full() {
        if (pending_.size() >= block) {
            flush();
        }
    }
    void flush();

private:
    static constexpr std::size_t block = std::size_t{64} * 1024;
    std::streambuf& output_;
    const encoder& encoder_;
    std::string pending_;
    std::string encoded_;
};

// One statement to write: KEYWORD[language](subkeys)=values.
struct header_item {
    std::string_view keyword;
    std::string_view language;
    const std::vector<std::string>* subkeys;
    const string_list* values;
    // rank_of(keyword) * 2 for a known keyword; odd for one that follows
    // the known keyword ranked just below.
    std::ptrdiff_t rank;
    int tier = 0;  // within a rank: lower first
};

// The header_item rank of each statement, in order: a keyword the format
// does not order keeps its place after the statement before it.
template <class Keywords>
std::vector<std::ptrdiff_t> statement_ranks(const Keywords& keywords) {
    std::vector<std::ptrdiff_t> ranks;
    std::ptrdiff_t previous = rank_of("CODEPAGE") * 2 + 1;
    for (const auto& keyword : keywords) {
        const std::ptrdiff_t known = rank_of(keyword);
        previous = known >= 0 ? known * 2 : previous | 1;
        ranks.push_back(previous);
    }
    return ranks;
}

// Writes CHARSET, CODEPAGE (the output's encoding), `items` in rank order
// (stable), each checked to read back alike, then "DATA=" and a line end.
// Throws content_error naming a statement that would not read back alike,
// and for a header that read_metadata() would refuse in one of its
// languages; nothing reaches the output before.
void write_px_header(px_output& out, std::vector<header_item>& items);

}  // namespace tabulo
