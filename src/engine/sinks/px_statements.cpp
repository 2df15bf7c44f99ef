#include "sinks/px_statements.hpp"

#include <algorithm>
#include <string>

#include "sinks/csv_writer.hpp"
#include "metadata/keyword_table.hpp"
#include "base/text_buffer.hpp"
#include "base/messages.hpp"
#include "base/number_text.hpp"
#include "metadata/statement_reader.hpp"

namespace tabulo {

namespace {

// The keywords in the order the format recommends; others keep their place
// after the statement they followed in the source.
constexpr std::string_view keyword_order[] = {
    "CHARSET", "AXIS-VERSION", "CODEPAGE", "LANGUAGE", "LANGUAGES", "CREATION-DATE",
    "NEXT-UPDATE", "PX-SERVER", "DIRECTORY-PATH", "UPDATE-FREQUENCY", "TABLEID", "SYNONYMS",
    "DEFAULT-GRAPH", "DECIMALS", "SHOWDECIMALS", "ROUNDING", "MATRIX", "AGGREGALLOWED",
    "AUTOPEN", "SUBJECT-CODE", "SUBJECT-AREA", "CONFIDENTIAL", "COPYRIGHT", "DESCRIPTION",
    "TITLE", "DESCRIPTIONDEFAULT", "CONTENTS", "UNITS", "STUB", "HEADING", "CONTVARIABLE",
    "VALUES", "TIMEVAL", "CODES", "DOUBLECOLUMN", "PRESTEXT", "DOMAIN", "VARIABLE-TYPE",
    "VARIABLECODE", "HIERARCHIES", "HIERARCHYLEVELS", "HIERARCHYLEVELSOPEN", "HIERARCHYNAMES",
    "MAP", "PARTITIONED", "ELIMINATION", "PRECISION", "LAST-UPDATED", "STOCKFA", "CFPRICES",
    "DAYADJ", "SEASADJ", "CONTACT", "REFPERIOD", "BASEPERIOD", "DATABASE", "SOURCE", "SURVEY",
    "LINK", "INFOFILE", "FIRST-PUBLISHED", "META-ID", "OFFICIAL-STATISTICS", "INFO", "NOTEX",
    "NOTE", "VALUENOTEX", "VALUENOTE", "CELLNOTEX", "CELLNOTE", "DATASYMBOL1", "DATASYMBOL2",
    "DATASYMBOL3", "DATASYMBOL4", "DATASYMBOL5", "DATASYMBOL6", "DATASYMBOLSUM",
    "DATASYMBOLNIL", "DATANOTECELL", "DATANOTESUM", "DATANOTE", "KEYS", "ATTRIBUTE-ID",
    "ATTRIBUTE-TEXT", "ATTRIBUTES"};

}  // namespace

std::ptrdiff_t rank_of(std::string_view keyword) {
    const auto* found = std::find(std::begin(keyword_order), std::end(keyword_order), keyword);
    return found == std::end(keyword_order) ? -1 : found - std::begin(keyword_order);
}

namespace {

// Keywords whose values count numbers, written bare as the format shows them.
bool is_numeric_keyword(std::string_view keyword) {
    return keyword == "DECIMALS" || keyword == "SHOWDECIMALS" || keyword == "PRECISION" ||
           keyword == "ROUNDING";
}

}  // namespace

namespace {

// A TLIST(...) item is written bare, its periods quoted inside it.
bool is_time_list(std::string_view item) { return item.starts_with("TLIST("); }

// Items written as they stand, quotes inside: a TLIST and a hierarchy's pair.
bool is_written_whole(std::string_view keyword, std::string_view item) {
    return is_time_list(item) || (keyword == "HIERARCHIES" && is_hierarchy_pair(item));
}

// An item as the format writes it: bare where it is a keyword's number,
// YES, NO or a TLIST, else quoted. A quoted string cannot hold a double
// quote: an item with one is refused (check_reads_back).
// Lines of a statement break past this width, as the format's 256-byte
// lines allow.
constexpr std::size_t line_width = 200;

// A long text is written as quoted strings on lines of their own, cut
// after a space, which readers join back into the one text.
void append_item(std::string& out, std::size_t& line_start, std::string_view keyword, std::string_view item,
                 bool may_wrap) {
    const bool bare = is_written_whole(keyword, item) || item == "YES" || item == "NO" ||
                      (is_numeric_keyword(keyword) && number_form_of(item) == number_form::number);
    if (bare && !item.empty()) {
        out.append(item);
        return;
    }
    out.push_back('"');
    while (may_wrap && out.size() - line_start + item.size() + 1 > line_width) {
        const std::size_t room = line_width > out.size() - line_start + 1 ? line_width - (out.size() - line_start) - 1 : 0;
        std::size_t cut = room == 0 ? std::string_view::npos : item.rfind(' ', room - 1);
        if (cut == std::string_view::npos || cut == 0) {
            cut = item.find(' ', room);  // a word longer than the room left
            if (cut == std::string_view::npos || cut + 1 == item.size()) {
                break;
            }
        }
        out.append(item.substr(0, cut + 1));
        out.append("\"\n\"");
        line_start = out.size() - 1;
        item.remove_prefix(cut + 1);
    }
    out.append(item);
    out.push_back('"');
}

void append_statement(std::string& out, std::string_view keyword, std::string_view language,
                      const std::vector<std::string>& subkeys, const string_list& values) {
    const std::size_t line_start = out.size();
    out.append(keyword);
    if (!language.empty()) {
        out.push_back('[');
        out.append(language);
        out.push_back(']');
    }
    if (!subkeys.empty()) {
        out.push_back('(');
        for (std::size_t i = 0; i < subkeys.size(); ++i) {
            out.append(i == 0 ? "\"" : ",\"");
            out.append(subkeys[i]);
            out.push_back('"');
        }
        out.push_back(')');
    }
    out.push_back('=');
    // Long lists break after a comma, as the format allows.
    std::size_t last_break = line_start;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) {
            out.push_back(',');
            if (out.size() - last_break > line_width) {
                out.push_back('\n');
                last_break = out.size();
            }
        }
        append_item(out, last_break, keyword, values[i], values.size() == 1);
    }
    out.append(";\n");
}

// Text that no PX statement can carry (a keyword holding a quote, a bare
// item with an odd quote) would change what follows it: refused, named.
void check_reads_back(std::string_view written, std::string_view keyword,
                      std::string_view language, const std::vector<std::string>& subkeys,
                      const string_list& values) {
    // Without its ";\n": one statement to the reader's splitter, which ends
    // it at the first ';' outside quotes.
    const std::string_view body = written.substr(0, written.size() - 2);
    bool quoted = false;
    bool alike = true;
    for (const char c : body) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ';' && !quoted) {
            alike = false;
        }
    }
    alike = alike && !quoted && keyword != "DATA";
    for (std::size_t i = 0; alike && i < values.size(); ++i) {
        alike = is_written_whole(keyword, values[i]) || values[i].find('"') == std::string_view::npos;
    }
    if (alike) {
        const statement back = parse_statement(body);
        alike = back.keyword == keyword && back.language == language && back.subkeys == subkeys &&
                back.values.size() == values.size();
        for (std::size_t i = 0; alike && i < values.size(); ++i) {
            alike = back.values[i] == values[i];
        }
    }
    if (!alike) {
        std::string message(messages::unwritable_statement_head);
        message += keyword;
        message += messages::unwritable_statement_tail;
        // A quote inside an item is the usual cause: name the item.
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (!is_written_whole(keyword, values[i]) && values[i].find('"') != std::string_view::npos) {
                message += messages::unwritable_item_head;
                message += values[i];
                message += messages::unwritable_item_tail;
                break;
            }
        }
        throw content_error(std::move(message), error_kind::limit);
    }
}


// The header read back in every language it declares, as open() reads it:
// a file our own reader refuses is not written.
void check_header_reads_back(std::string_view header) {
    read_choices choices{.reading = reading::decoded, .encoding = "utf-8", .language = ""};
    try {
        text_buffer first(header);
        const cube_metadata metadata = read_metadata(first, choices);
        for (const std::string& language : metadata.languages) {
            if (language != metadata.language) {
                choices.language = language;
                text_buffer again(header);
                read_metadata(again, choices);
            }
        }
    } catch (const content_error& failure) {
        std::string message(messages::unreadable_output_head);
        message += failure.message();
        throw content_error(std::move(message), failure.kind());
    }
}

}  // namespace

void require_px_encoding(const encoder& text_encoder) {
    if (!text_encoder.keeps_ascii_syntax()) {
        std::string message(messages::no_ascii_syntax_head);
        message += text_encoder.encoding();
        message += messages::no_ascii_syntax_tail;
        throw content_error(std::move(message), error_kind::encoding);
    }
}

void px_output::flush() {
    encoded_.clear();
    if (const std::size_t bad = encoder_.try_encode(pending_, encoded_);
        bad != std::string_view::npos) {
        // Named by the quoted text that holds it, else by its line.
        const std::string_view all(pending_);
        const bool quoted =
            std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(bad), '"') % 2 == 1;
        const char edge = quoted ? '"' : '\n';
        const std::size_t before = all.rfind(edge, bad);
        const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
        const std::size_t to = std::min(all.find(edge, bad), all.size());
        encoder_.encode(all.substr(from, to - from), encoded_);
    }
    write_checked(output_, encoded_);
    pending_.clear();
}

void write_px_header(px_output& out, std::vector<header_item>& items) {
    std::stable_sort(items.begin(), items.end(), [](const header_item& a, const header_item& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.tier < b.tier;
    });
    std::string& text = out.text();
    text += "CHARSET=\"ANSI\";\n";
    bool codepage_written = false;
    const std::ptrdiff_t codepage_rank = rank_of("CODEPAGE") * 2;
    const auto write_codepage = [&] {
        text += "CODEPAGE=\"";
        text += out.text_encoder().encoding();
        text += "\";\n";
        codepage_written = true;
    };
    for (const header_item& item : items) {
        if (!codepage_written && item.rank > codepage_rank) {
            write_codepage();
        }
        const std::size_t start = text.size();
        append_statement(text, item.keyword, item.language, *item.subkeys, *item.values);
        check_reads_back(std::string_view(text).substr(start), item.keyword, item.language,
                         *item.subkeys, *item.values);
    }
    if (!codepage_written) {
        write_codepage();
    }
    text += "DATA=\n";
    check_header_reads_back(text);
    out.flush_if_full();
}

}  // namespace tabulo
