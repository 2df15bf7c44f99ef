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

#include "base/errors.hpp"
#include "base/messages.hpp"
#include "base/number_text.hpp"
#include "sinks/px_statements.hpp"
#include "metadata/selection.hpp"
#include "base/transcoding.hpp"
#include "base/value_text.hpp"

namespace tabulo {

namespace {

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

language_view make_view(const cube_metadata& metadata, std::string_view language) {
    language_view view;
    std::vector<std::string> default_names;
    for (const char* keyword : {"STUB", "HEADING"}) {
        const statement* own = metadata.find_in(keyword, language, {});
        const statement* fallback = metadata.find_exact(keyword, "", {});
        // A translation that lists another count of names cannot be matched
        // to the dimensions by position: the default's names stand.
        const bool own_fits = own != nullptr && (fallback == nullptr || own->values.size() == fallback->values.size());
        const statement* names = own_fits ? own : fallback;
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
            if (const statement* s = metadata.find_in(keyword, language, {view.names[d]})) {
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
    if (const statement* content = metadata.find_in("CONTVARIABLE", language, {});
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
        // A name or value the cube does not hold (a translation's stray
        // statement) drops nothing.
        const auto kept = [&](std::size_t d, std::string_view value) {
            if (d >= allowed_.size()) {
                return true;
            }
            const std::optional<std::size_t> p = view.position(d, value);
            return !p || *p >= allowed_[d].size() || allowed_[d][*p] != 0;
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
        if (d >= allowed_.size()) {
            return true;
        }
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

class px_cells : public cell_sink {
public:
    px_cells(const cube_metadata& metadata, px_output& output, std::uint64_t row_cells)
        : metadata_(metadata), output_(output), row_cells_(row_cells) {}

    void on_cell(const std::uint64_t* position, std::string_view text, value_kind kind) override {
        std::string& out = output_.text();
        if (in_row_ != 0) {
            out.push_back(' ');
        }
        // Numbers as they stood; symbols, and text that is no number, quoted
        // as the format writes them.
        const number_form form = kind == value_kind::number ? number_form_of(text) : number_form::other;
        if (form == number_form::number) {
            out.append(text);
        } else if (form != number_form::other) {
            throw_not_a_number(metadata_, position, text, 0, form);
        } else if (text.find('"') != std::string_view::npos) {
            // Only an unclosed quote leaves one in a value: no token holds it.
            std::string message(messages::unwritable_value_head);
            message += text;
            message += messages::unwritable_statement_tail;
            throw content_error(std::move(message), error_kind::limit);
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
    const cube_metadata& metadata_;
    px_output& output_;
    const std::uint64_t row_cells_;
    std::uint64_t in_row_ = 0;
    std::uint64_t cells_ = 0;
};

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}


}  // namespace

namespace {

// Which languages the file written holds: the first one asked for becomes
// the default and takes the unsuffixed statements' place; the old default,
// when kept, has its own texts written under its code.
struct language_plan {
    std::string file_default;
    std::string new_default;
    bool choosing = false;
    bool promote = false;
    bool demoted_kept = false;
    std::optional<language_view> default_view;
    std::optional<language_view> promoted_view;
};

language_plan plan_languages(const cube_metadata& metadata, const px_options& choices) {
    language_plan plan;
    const statement* declared = metadata.find_exact("LANGUAGE", "", {});
    plan.file_default = declared != nullptr && !declared->values.empty()
                            ? std::string(declared->values[0])
                            : (metadata.languages.empty() ? std::string() : metadata.languages.front());
    plan.choosing = !choices.languages.empty();
    plan.new_default = plan.choosing ? choices.languages.front() : plan.file_default;
    plan.promote = plan.choosing && plan.new_default != plan.file_default;
    plan.demoted_kept = plan.promote && contains(choices.languages, plan.file_default);
    if (plan.promote) {
        plan.default_view.emplace(make_view(metadata, ""));
        plan.promoted_view.emplace(make_view(metadata, plan.new_default));
    }
    return plan;
}

// The statements written, in the languages kept, with the values a
// selection keeps.
std::vector<planned> plan_statements(const cube_metadata& metadata, const px_options& choices,
                                     const language_plan& languages, selection_filter& selection) {
    const std::string& file_default = languages.file_default;
    const std::string& new_default = languages.new_default;
    const bool choosing = languages.choosing;
    const bool promote = languages.promote;
    const bool demoted_kept = languages.demoted_kept;
    std::vector<planned> plan;
    plan.reserve(metadata.statements.size());
    std::vector<std::string_view> keywords;
    keywords.reserve(metadata.statements.size());
    for (const statement& s : metadata.statements) {
        keywords.emplace_back(s.keyword);
    }
    const std::vector<std::ptrdiff_t> ranks = statement_ranks(keywords);
    for (std::size_t i = 0; i < metadata.statements.size(); ++i) {
        const statement& s = metadata.statements[i];
        const std::ptrdiff_t rank = ranks[i];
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
                translate_subkeys(s, *languages.default_view, *languages.promoted_view);
            const bool translated_there = metadata.find_exact(s.keyword, new_default, translated) != nullptr;
            // The old default reads its text from its own statement where the
            // unsuffixed one becomes another's, or is found by other names.
            if (demoted_kept && (translated_there || translated != s.subkeys) &&
                s.keyword != "LANGUAGE" && s.keyword != "LANGUAGES" &&
                metadata.find_exact(s.keyword, file_default, s.subkeys) == nullptr) {
                planned own{&s, file_default, std::nullopt, std::nullopt, rank, 1};
                if (selection.filter(s, own.values)) {
                    plan.push_back(std::move(own));
                }
            }
            if (translated_there) {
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
    return plan;
}

// The cells of a line: one per stub row, the kept heading values' cells.
std::uint64_t cells_per_line(const cube_metadata& metadata, const std::vector<std::vector<std::uint8_t>>& allowed) {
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
    return row_cells;
}

}  // namespace

std::uint64_t write_px(const cube_metadata& metadata, std::streambuf& input,
                       std::streambuf& output, const px_options& choices) {
    const encoder text_encoder(choices.encoding);
    require_px_encoding(text_encoder);
    for (const std::string& language : choices.languages) {
        if (!contains(metadata.languages, language)) {
            throw_unknown_language(language, metadata.languages);
        }
    }
    export_choices wanted;
    wanted.select = choices.select;
    // The selection resolved here: a cube with an empty dimension has no
    // cell to read, and its reader is not made.
    const resolved_selection resolved = resolve_selection(choices.select, metadata);
    const std::vector<std::vector<std::uint8_t>>& allowed = resolved.allowed_positions;
    std::optional<cell_reader> cells;
    if (metadata.cells() != 0) {
        cells.emplace(metadata, input, wanted);
    }

    selection_filter selection(metadata, allowed);
    const language_plan languages = plan_languages(metadata, choices);
    const std::vector<planned> plan = plan_statements(metadata, choices, languages, selection);
    px_output out(output, text_encoder);
    std::vector<header_item> items;
    items.reserve(plan.size());
    for (const planned& item : plan) {
        const statement& s = *item.source;
        items.push_back({s.keyword, item.language, item.subkeys ? &*item.subkeys : &s.subkeys,
                         item.values ? &*item.values : &s.values, item.rank, item.tier});
    }
    write_px_header(out, items);
    std::string& text = out.text();

    const std::uint64_t row_cells = cells_per_line(metadata, allowed);
    px_cells sink(metadata, out, row_cells);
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
