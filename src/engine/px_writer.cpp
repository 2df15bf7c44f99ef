#include "tabulo/px_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csv_writer.hpp"
#include "messages.hpp"
#include "selection.hpp"
#include "statement_reader.hpp"
#include "transcoding.hpp"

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

std::ptrdiff_t rank_of(std::string_view keyword) {
    const auto* found = std::find(std::begin(keyword_order), std::end(keyword_order), keyword);
    return found == std::end(keyword_order) ? -1 : found - std::begin(keyword_order);
}

// Keywords whose values count numbers, written bare as the format shows them.
bool is_numeric_keyword(std::string_view keyword) {
    return keyword == "DECIMALS" || keyword == "SHOWDECIMALS" || keyword == "PRECISION" ||
           keyword == "ROUNDING";
}

bool is_plain_number(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        ++i;
    }
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point) {
            point = true;
        } else if ((c == 'e' || c == 'E') && digits) {
            std::size_t j = i + 1;
            if (j < text.size() && (text[j] == '-' || text[j] == '+')) {
                ++j;
            }
            if (j == text.size()) {
                return false;
            }
            for (; j < text.size(); ++j) {
                if (text[j] < '0' || text[j] > '9') {
                    return false;
                }
            }
            return true;
        } else {
            return false;
        }
    }
    return digits;
}

// An item as the source could have written it: bare where quotes would
// change it or where the format writes it bare, else quoted. A quoted
// string cannot hold a double quote, so an item with one was bare.
void append_item(std::string& out, std::string_view keyword, std::string_view item) {
    const bool bare = item.find('"') != std::string_view::npos || item.starts_with("TLIST(") ||
                      item == "YES" || item == "NO" ||
                      (is_numeric_keyword(keyword) && is_plain_number(item));
    if (bare && !item.empty()) {
        out.append(item);
    } else {
        out.push_back('"');
        out.append(item);
        out.push_back('"');
    }
}

// One language's view of the dimensions: names and value lists as that
// language's statements give them, by cube position.
struct language_view {
    std::vector<std::string> names;
    std::vector<string_list> labels;
    std::vector<string_list> codes;
    std::unordered_map<std::string, std::size_t> by_name;
    std::ptrdiff_t content = -1;
    // Per dimension, position by label, then by code.
    std::vector<std::unordered_map<std::string, std::size_t>> positions;

    std::optional<std::size_t> position(std::size_t d, std::string_view value) const {
        const auto found = positions[d].find(std::string(value));
        if (found == positions[d].end()) {
            return std::nullopt;
        }
        return found->second;
    }
};

const statement* in_language(const cube_metadata& metadata, std::string_view keyword,
                             std::string_view language, const std::vector<std::string>& subkeys) {
    if (const statement* own = metadata.find_exact(keyword, language, subkeys)) {
        return own;
    }
    return language.empty() ? nullptr : metadata.find_exact(keyword, "", subkeys);
}

language_view make_view(const cube_metadata& metadata, std::string_view language) {
    language_view view;
    std::vector<std::string> default_names;
    for (const char* keyword : {"STUB", "HEADING"}) {
        const statement* own = in_language(metadata, keyword, language, {});
        const statement* fallback = metadata.find_exact(keyword, "", {});
        const statement* names = own != nullptr ? own : fallback;
        for (std::size_t i = 0; names != nullptr && i < names->values.size(); ++i) {
            view.names.emplace_back(names->values[i]);
            default_names.emplace_back(fallback != nullptr && i < fallback->values.size()
                                           ? fallback->values[i]
                                           : names->values[i]);
        }
    }
    const std::size_t count = view.names.size();
    view.labels.resize(count);
    view.codes.resize(count);
    view.positions.resize(count);
    for (std::size_t d = 0; d < count; ++d) {
        view.by_name.try_emplace(view.names[d], d);
        const auto lists = [&](std::string_view keyword) -> const statement* {
            if (const statement* s = in_language(metadata, keyword, language, {view.names[d]})) {
                return s;
            }
            return metadata.find_exact(keyword, "", {default_names[d]});
        };
        if (const statement* values = lists("VALUES")) {
            view.labels[d] = values->values;
        } else {
            view.labels[d].push_back(view.names[d]);
        }
        if (const statement* codes = lists("CODES")) {
            view.codes[d] = codes->values;
        }
        for (std::size_t p = 0; p < view.labels[d].size(); ++p) {
            view.positions[d].try_emplace(std::string(view.labels[d][p]), p);
        }
        for (std::size_t p = 0; p < view.codes[d].size(); ++p) {
            view.positions[d].try_emplace(std::string(view.codes[d][p]), p);
        }
    }
    if (const statement* content = in_language(metadata, "CONTVARIABLE", language, {});
        content != nullptr && !content->values.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < content->values.size(); ++i) {
            joined += content->values[i];
        }
        if (const auto found = view.by_name.find(joined); found != view.by_name.end()) {
            view.content = static_cast<std::ptrdiff_t>(found->second);
        }
    }
    return view;
}

// What is written of one source statement.
struct planned {
    const statement* source;
    std::string language;                             // as written
    std::optional<string_list> values;                // when they differ from the source's
    std::optional<std::vector<std::string>> subkeys;  // likewise
    std::ptrdiff_t rank;
    int tier = 0;  // within a rank: the unsuffixed statements first
};

// The subkeys of a default-language statement in another language's names,
// matched by position: dimension names, then the values they name (a
// CELLNOTE's one per dimension, a content value's own).
std::vector<std::string> translate_subkeys(const statement& s, const language_view& from,
                                           const language_view& to) {
    std::vector<std::string> out = s.subkeys;
    const auto value_in = [&](std::size_t d, std::string& value) {
        if (d >= to.labels.size()) {
            return;
        }
        const std::optional<std::size_t> p = from.position(d, value);
        if (!p) {
            return;
        }
        const bool by_code = *p < from.codes[d].size() && from.codes[d][*p] == value &&
                             !(*p < from.labels[d].size() && from.labels[d][*p] == value);
        const string_list& names = by_code ? to.codes[d] : to.labels[d];
        if (*p < names.size()) {
            value = std::string(names[*p]);
        }
    };
    if (s.keyword == "CELLNOTE" || s.keyword == "CELLNOTEX" || s.keyword == "DATANOTECELL") {
        for (std::size_t d = 0; d < out.size(); ++d) {
            if (out[d] != "*") {
                value_in(d, out[d]);
            }
        }
        return out;
    }
    if (out.empty()) {
        return out;
    }
    const auto name = from.by_name.find(out[0]);
    if (name == from.by_name.end()) {
        if (out.size() == 1 && from.content >= 0) {
            value_in(static_cast<std::size_t>(from.content), out[0]);
        }
        return out;
    }
    const std::size_t d = name->second;
    if (d < to.names.size()) {
        out[0] = to.names[d];
    }
    if (out.size() >= 2) {
        value_in(d, out[1]);
    }
    return out;
}

class selection_filter {
public:
    selection_filter(const cube_metadata& metadata,
                     const std::vector<std::vector<std::uint8_t>>& allowed)
        : metadata_(metadata), allowed_(allowed) {}

    bool active() const noexcept { return !allowed_.empty(); }

    // Whether `s` is kept, and its values when some are dropped.
    bool filter(const statement& s, std::optional<string_list>& values) {
        if (!active() || s.subkeys.empty()) {
            return true;
        }
        const language_view& view = view_for(s.language);
        const auto kept = [&](std::size_t d, std::string_view value) {
            const std::optional<std::size_t> p = view.position(d, value);
            return !p || allowed_[d][*p] != 0;
        };
        const auto name = view.by_name.find(s.subkeys[0]);
        if (s.keyword == "CELLNOTE" || s.keyword == "CELLNOTEX" || s.keyword == "DATANOTECELL") {
            // One value per dimension, "*" for any.
            for (std::size_t d = 0; d < s.subkeys.size() && d < view.names.size(); ++d) {
                if (s.subkeys[d] != "*" && !kept(d, s.subkeys[d])) {
                    return false;
                }
            }
            return true;
        }
        if (name == view.by_name.end()) {
            // A content value's own statement: UNITS("value"), CONTACT("value")...
            if (s.subkeys.size() == 1 && view.content >= 0) {
                return kept(static_cast<std::size_t>(view.content), s.subkeys[0]);
            }
            return true;
        }
        const std::size_t d = name->second;
        if (s.subkeys.size() >= 2) {
            return kept(d, s.subkeys[1]);
        }
        if (s.keyword == "VALUES" || s.keyword == "CODES") {
            string_list items;
            for (std::size_t p = 0; p < s.values.size(); ++p) {
                if (p >= allowed_[d].size() || allowed_[d][p] != 0) {
                    items.push_back(s.values[p]);
                }
            }
            values = std::move(items);
            return true;
        }
        if (s.keyword == "TIMEVAL") {
            values = time_values(s, view, d);
            return true;
        }
        if (s.keyword == "ELIMINATION" && s.values.size() == 1 && s.values[0] != "YES" &&
            s.values[0] != "NO") {
            return kept(d, s.values[0]);
        }
        return true;
    }

private:
    // TLIST(scale),"t1","t2"... keeps the kept periods; the range form
    // TLIST(scale, "t1"-"tn") becomes the list of the kept codes.
    string_list time_values(const statement& s, const language_view& view, std::size_t d) {
        string_list items;
        if (s.values.empty()) {
            return items;
        }
        const std::string_view head = s.values[0];
        const bool range = s.values.size() == 1 && head.find('-') != std::string_view::npos;
        if (!range) {
            items.push_back(head);
            for (std::size_t p = 1; p < s.values.size(); ++p) {
                if (p - 1 >= allowed_[d].size() || allowed_[d][p - 1] != 0) {
                    items.push_back(s.values[p]);
                }
            }
            return items;
        }
        const std::size_t open = head.find('(');
        const std::size_t end = head.find_first_of(",)", open);
        std::string scale(head.substr(0, end));
        scale += ')';
        items.push_back(scale);
        const string_list& names = view.codes[d].empty() ? view.labels[d] : view.codes[d];
        for (std::size_t p = 0; p < names.size() && p < allowed_[d].size(); ++p) {
            if (allowed_[d][p] != 0) {
                items.push_back(names[p]);
            }
        }
        return items;
    }

    const language_view& view_for(const std::string& language) {
        auto found = views_.find(language);
        if (found == views_.end()) {
            found = views_.emplace(language, make_view(metadata_, language)).first;
        }
        return found->second;
    }

    const cube_metadata& metadata_;
    const std::vector<std::vector<std::uint8_t>>& allowed_;
    std::map<std::string, language_view> views_;
};

// Text composed in UTF-8, encoded and handed to the output in blocks.
class px_output {
public:
    px_output(std::streambuf& output, const encoder& text_encoder)
        : output_(output), encoder_(text_encoder) {}

    std::string& text() { return pending_; }
    void flush_if_full() {
        if (pending_.size() >= block) {
            flush();
        }
    }
    void flush() {
        encoded_.clear();
        if (const std::size_t bad = encoder_.try_encode(pending_, encoded_);
            bad != std::string_view::npos) {
            // Named by the quoted text that holds it, else by its line.
            const std::string_view all(pending_);
            const bool quoted = std::count(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(bad), '"') % 2 == 1;
            const char edge = quoted ? '"' : '\n';
            const std::size_t before = all.rfind(edge, bad);
            const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
            const std::size_t to = std::min(all.find(edge, bad), all.size());
            encoder_.encode(all.substr(from, to - from), encoded_);
        }
        write_checked(output_, encoded_);
        pending_.clear();
    }

private:
    static constexpr std::size_t block = std::size_t{64} * 1024;
    std::streambuf& output_;
    const encoder& encoder_;
    std::string pending_;
    std::string encoded_;
};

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
            if (out.size() - last_break > 200) {
                out.push_back('\n');
                last_break = out.size();
            }
        }
        append_item(out, keyword, values[i]);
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
        throw content_error(std::move(message));
    }
}

class px_cells : public cell_sink {
public:
    px_cells(px_output& output, std::uint64_t row_cells) : output_(output), row_cells_(row_cells) {}

    void on_cell(const std::uint64_t*, std::string_view text, value_kind kind) override {
        std::string& out = output_.text();
        if (in_row_ != 0) {
            out.push_back(' ');
        }
        // Numbers as they stood; symbols quoted, as the format writes them.
        if (kind == value_kind::number && is_plain_number(text)) {
            out.append(text);
        } else if (text.find('"') != std::string_view::npos) {
            // Only an unclosed quote leaves one in a value: no token holds it.
            std::string message(messages::unwritable_value_head);
            message += text;
            message += messages::unwritable_statement_tail;
            throw content_error(std::move(message));
        } else {
            out.push_back('"');
            out.append(text);
            out.push_back('"');
        }
        if (++in_row_ == row_cells_) {
            out.push_back('\n');
            in_row_ = 0;
        }
        ++cells_;
        output_.flush_if_full();
    }

    std::uint64_t cells() const noexcept { return cells_; }

private:
    px_output& output_;
    const std::uint64_t row_cells_;
    std::uint64_t in_row_ = 0;
    std::uint64_t cells_ = 0;
};

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

[[noreturn]] void throw_unknown_language(const std::string& language,
                                         const std::vector<std::string>& available) {
    std::string message(messages::unknown_language_head);
    message += language;
    message += messages::unknown_language_available;
    if (available.empty()) {
        message += messages::no_languages;
    }
    for (std::size_t i = 0; i < available.size(); ++i) {
        message += i == 0 ? "" : ", ";
        message += available[i];
    }
    throw content_error(std::move(message));
}

}  // namespace

std::uint64_t write_px(const cube_metadata& metadata, std::streambuf& input,
                       std::streambuf& output, const px_options& choices) {
    const encoder text_encoder(choices.encoding);
    for (const std::string& language : choices.languages) {
        if (!contains(metadata.languages, language)) {
            throw_unknown_language(language, metadata.languages);
        }
    }
    export_choices wanted;
    wanted.select = choices.select;
    // The selection resolved here: a cube with an empty dimension has no
    // cell to read, and its reader is not made.
    const resolved_selection resolved = resolve_selection(choices.select, metadata.dimensions);
    const std::vector<std::vector<std::uint8_t>>& allowed = resolved.allowed_positions;
    std::optional<cell_reader> cells;
    if (metadata.cells() != 0) {
        cells.emplace(metadata, input, wanted);
    }

    // Languages: the file's default stays unless it is dropped; then the
    // first language asked for takes the unsuffixed statements' place.
    const statement* declared = metadata.find_exact("LANGUAGE", "", {});
    const std::string file_default =
        declared != nullptr && !declared->values.empty()
            ? std::string(declared->values[0])
            : (metadata.languages.empty() ? std::string() : metadata.languages.front());
    const bool choosing = !choices.languages.empty();
    const bool promote = choosing && !contains(choices.languages, file_default);
    const std::string new_default = promote ? choices.languages.front() : file_default;
    std::optional<language_view> default_view;
    std::optional<language_view> promoted_view;
    if (promote) {
        default_view.emplace(make_view(metadata, ""));
        promoted_view.emplace(make_view(metadata, new_default));
    }

    selection_filter selection(metadata, allowed);
    std::vector<planned> plan;
    plan.reserve(metadata.statements.size());
    std::ptrdiff_t previous_rank = rank_of("CODEPAGE") * 2 + 1;
    for (const statement& s : metadata.statements) {
        const std::ptrdiff_t known = rank_of(s.keyword);
        const std::ptrdiff_t rank = known >= 0 ? known * 2 : previous_rank | 1;
        previous_rank = rank;
        if (s.keyword == "CHARSET" || s.keyword == "CODEPAGE" || s.keyword == "KEYS") {
            continue;
        }
        std::string language = s.language;
        if (choosing) {
            if (!language.empty() && !contains(choices.languages, language)) {
                continue;
            }
        }
        planned item{&s, language, std::nullopt, std::nullopt, rank};
        if (promote && language == new_default) {
            item.language.clear();
        } else if (promote && language.empty()) {
            // A statement the new default translates gives way to it; one
            // it does not is kept, in the new default's names, for readers
            // to fall back on as they did.
            std::vector<std::string> translated =
                translate_subkeys(s, *default_view, *promoted_view);
            if (metadata.find_exact(s.keyword, new_default, translated) != nullptr) {
                continue;
            }
            item.subkeys = std::move(translated);
        } else if (promote) {
            item.tier = 1;
        }
        if (choosing && s.language.empty() && s.subkeys.empty()) {
            if (s.keyword == "LANGUAGE") {
                item.values.emplace();
                item.values->push_back(new_default);
            } else if (s.keyword == "LANGUAGES") {
                // The default first: without LANGUAGE, readers take the first.
                item.values.emplace();
                item.values->push_back(new_default);
                for (const std::string& listed : metadata.languages) {
                    if (listed != new_default && contains(choices.languages, listed)) {
                        item.values->push_back(listed);
                    }
                }
            }
        }
        if (!selection.filter(s, item.values)) {
            continue;
        }
        plan.push_back(std::move(item));
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const planned& a, const planned& b) {
                         return a.rank != b.rank ? a.rank < b.rank : a.tier < b.tier;
                     });

    px_output out(output, text_encoder);
    std::string& text = out.text();
    text += "CHARSET=\"ANSI\";\n";
    bool codepage_written = false;
    const std::ptrdiff_t codepage_rank = rank_of("CODEPAGE") * 2;
    const auto write_codepage = [&] {
        text += "CODEPAGE=\"";
        text += text_encoder.encoding();
        text += "\";\n";
        codepage_written = true;
    };
    for (const planned& item : plan) {
        if (!codepage_written && item.rank > codepage_rank) {
            write_codepage();
        }
        const statement& s = *item.source;
        const std::vector<std::string>& subkeys = item.subkeys ? *item.subkeys : s.subkeys;
        const string_list& values = item.values ? *item.values : s.values;
        const std::size_t start = text.size();
        append_statement(text, s.keyword, item.language, subkeys, values);
        check_reads_back(std::string_view(text).substr(start), s.keyword, item.language, subkeys,
                         values);
        out.flush_if_full();
    }
    if (!codepage_written) {
        write_codepage();
    }
    text += "DATA=\n";

    // A line per stub row: the kept heading values' cells.
    std::uint64_t row_cells = 1;
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        if (!metadata.dimensions[d].in_heading) {
            continue;
        }
        const std::uint64_t kept =
            allowed.empty() ? metadata.dimensions[d].size()
                            : static_cast<std::uint64_t>(
                                  std::count(allowed[d].begin(), allowed[d].end(), 1));
        row_cells *= std::max<std::uint64_t>(kept, 1);
    }
    px_cells sink(out, row_cells);
    while (cells && cells->next(sink, std::uint64_t{1} << 16)) {
    }
    if (!text.empty() && text.back() != '\n') {
        text.push_back('\n');
    }
    text += ";\n";
    out.flush();
    return sink.cells();
}

}  // namespace tabulo
