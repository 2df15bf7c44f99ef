// JSON-stat 2.0: the metadata first, then the values streamed as the cells
// come, then the sparse status. Only the symbols' cells are held in memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sinks/csv_writer.hpp"
#include "base/unique_names.hpp"
#include "base/messages.hpp"
#include "base/value_text.hpp"
#include "tabulo/formats.hpp"
#include "tabulo/text.hpp"

namespace tabulo {

namespace {

constexpr std::size_t flush_threshold = std::size_t{64} * 1024;

// The PX number `token` as a JSON number of the same value, appended to
// `out`; else what it is (no number, or one float64 cannot hold). The
// digits are kept as written, so no precision is lost: only a '+', leading
// zeros and a bare point change.
number_form append_json_number(std::string& out, std::string_view token) {
    double number = 0.0;
    if (parse_plain_decimal(token, number)) [[likely]] {
        // Already JSON but for a bare point or a leading zero.
        const std::size_t lead = token.front() == '-' ? 1 : 0;
        if (token[lead] != '.' && token.back() != '.' &&
            !(token[lead] == '0' && lead + 1 < token.size() && token[lead + 1] != '.')) {
            out.append(token);
            return number_form::number;
        }
    } else if (const number_form form = read_other_number(token, false, number);
               form != number_form::number) {
        return form;
    }
    const number_parts parts = split_number(token);
    std::string_view integer = parts.integer;
    while (integer.size() > 1 && integer.front() == '0') {
        integer.remove_prefix(1);
    }
    if (parts.negative) {
        out.push_back('-');
    }
    if (integer.empty()) {
        out.push_back('0');
    } else {
        out.append(integer);
    }
    if (!parts.fraction.empty()) {
        out.push_back('.');
        out.append(parts.fraction);
    }
    if (!parts.exponent.empty()) {
        out.push_back('e');
        out.append(parts.exponent_sign);
        out.append(parts.exponent);
    }
    return number_form::number;
}

// A non-negative integer written in digits alone (spaces around allowed).
std::optional<std::uint32_t> integer_of(std::string_view text) {
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), is_digit)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(std::string(text)));
}

int number_of(std::string_view digits) {
    int value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "CCYYMMDD hh:mm[:ss]" as "CCYY-MM-DDThh:mm:ss", "CCYYMMDD" as "CCYY-MM-DD".
std::optional<std::string> iso_time(std::string_view text) {
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    const auto digits = [&text](std::size_t at, std::size_t count) {
        return text.size() >= at + count &&
               std::all_of(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(at + count), is_digit);
    };
    if (!digits(0, 8)) {
        return std::nullopt;
    }
    const int month = number_of(text.substr(4, 2));
    const int day = number_of(text.substr(6, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) {
        return std::nullopt;
    }
    std::string iso;
    iso.append(text.substr(0, 4)).push_back('-');
    iso.append(text.substr(4, 2)).push_back('-');
    iso.append(text.substr(6, 2));
    if (text.size() == 8) {
        return iso;
    }
    std::size_t at = 8;
    while (at < text.size() && text[at] == ' ') {
        ++at;
    }
    const bool seconds = text.size() == at + 8;
    if (at == 8 || !(text.size() == at + 5 || seconds) || !digits(at, 2) || text[at + 2] != ':' ||
        !digits(at + 3, 2) || (seconds && (text[at + 5] != ':' || !digits(at + 6, 2)))) {
        return std::nullopt;
    }
    if (number_of(text.substr(at, 2)) > 23 || number_of(text.substr(at + 3, 2)) > 59 ||
        (seconds && number_of(text.substr(at + 6, 2)) > 59)) {
        return std::nullopt;
    }
    iso.push_back('T');
    iso.append(text.substr(at, 5));
    iso.append(seconds ? text.substr(at + 5, 3) : std::string_view(":00"));
    return iso;
}

std::string joined(const statement* found) {
    std::string text;
    if (found != nullptr) {
        for (std::size_t i = 0; i < found->values.size(); ++i) {
            text += found->values[i];
        }
    }
    return text;
}

std::optional<std::string> updated_of(const cube_metadata& metadata) {
    if (const statement* last = metadata.find("LAST-UPDATED")) {
        if (auto iso = iso_time(joined(last))) {
            return iso;
        }
    }
    // Files with a content dimension date each content value: the latest.
    if (metadata.content_dimension >= 0) {
        std::optional<std::string> latest;
        const dimension& dim =
            metadata.dimensions[static_cast<std::size_t>(metadata.content_dimension)];
        for (std::size_t p = 0; p < dim.size(); ++p) {
            const auto iso = iso_time(joined(metadata.find("LAST-UPDATED", {std::string((*dim.labels)[p])})));
            if (iso && (!latest || *iso > *latest)) {
                latest = iso;
            }
        }
        if (latest) {
            return latest;
        }
    }
    return iso_time(joined(metadata.find("CREATION-DATE")));
}

// The cube's own notes (no subkeys) in the language read; the unsuffixed
// ones stand in when that language has none, as find() does.
std::vector<std::string> notes_of(const cube_metadata& metadata) {
    std::vector<std::string> notes;
    const auto collect = [&](std::string_view language) {
        for (const statement& s : metadata.statements) {
            if ((s.keyword == "NOTEX" || s.keyword == "NOTE") && s.subkeys.empty() &&
                s.language == language) {
                std::string text;
                for (std::size_t i = 0; i < s.values.size(); ++i) {
                    text += s.values[i];
                }
                notes.push_back(std::move(text));
            }
        }
    };
    collect(metadata.language);
    if (notes.empty() && !metadata.language.empty()) {
        collect("");
    }
    return notes;
}

// A dimension's notes (NOTEX, NOTE) or a value's (VALUENOTEX, VALUENOTE) in
// the language read: the one shown first (X) first.
std::vector<std::string> notes_with(const cube_metadata& metadata, bool value, const std::vector<std::string>& subkeys) {
    static constexpr const char* value_keywords[] = {"VALUENOTEX", "VALUENOTE"};
    static constexpr const char* dimension_keywords[] = {"NOTEX", "NOTE"};
    std::vector<std::string> notes;
    for (const char* keyword : value ? value_keywords : dimension_keywords) {
        if (const statement* s = metadata.find(keyword, subkeys)) {
            notes.push_back(joined(s));
        }
    }
    return notes;
}

// The statements of a keyword in the language read, else the unsuffixed
// ones, as find() falls back.
std::vector<const statement*> statements_of(const cube_metadata& metadata, std::string_view keyword) {
    std::vector<const statement*> found;
    for (const std::string_view language : {std::string_view(metadata.language), std::string_view()}) {
        for (const statement& s : metadata.statements) {
            if (s.keyword == keyword && s.language == language) {
                found.push_back(&s);
            }
        }
        if (!found.empty() || metadata.language.empty()) {
            break;
        }
    }
    return found;
}

// CELLNOTE, CELLNOTEX and DATANOTECELL, for which JSON-stat has no place of
// its own: each with the cell it names, a dimension's id to a category's
// id, or "*" for every one. Notes on cells the selection drops are left out.
void append_cell_notes(std::string& items, const cube_metadata& metadata, const char* keyword,
                       const std::vector<std::string>& ids, const std::vector<std::vector<std::string>>& codes,
                       const std::function<bool(std::size_t, std::size_t)>& kept) {
    for (const statement* s : statements_of(metadata, keyword)) {
        if (s->subkeys.size() != metadata.dimensions.size()) {
            continue;
        }
        std::string cell;
        bool selected = true;
        for (std::size_t d = 0; d < s->subkeys.size() && selected; ++d) {
            const std::string& value = s->subkeys[d];
            cell.append(d == 0 ? "" : ",");
            append_json_string(cell, ids[d]);
            cell.push_back(':');
            if (value == "*") {
                cell.append("\"*\"");
                continue;
            }
            const dimension& dim = metadata.dimensions[d];
            std::size_t p = 0;
            while (p < dim.size() && (*dim.labels)[p] != value && (*dim.codes)[p] != value) {
                ++p;
            }
            selected = p < dim.size() && kept(d, p);
            if (selected) {
                append_json_string(cell, codes[d][p]);
            }
        }
        if (!selected) {
            continue;
        }
        items.append(items.empty() ? "{\"cell\":{" : ",{\"cell\":{");
        items.append(cell);
        items.append("},\"note\":");
        append_json_string(items, joined(s));
        if (std::string_view(keyword) != "DATANOTECELL") {
            items.append(std::string_view(keyword) == "CELLNOTEX" ? ",\"mandatory\":true" : ",\"mandatory\":false");
        }
        items.push_back('}');
    }
}

class jsonstat_sink : public cell_sink {
public:
    jsonstat_sink(const cube_metadata& metadata, std::streambuf& output, bool status)
        : metadata_(metadata), output_(output), status_(status) {
        buffer_.reserve(flush_threshold + 1024);
    }

    std::string& buffer() noexcept { return buffer_; }

    void on_cell(const std::uint64_t* position, std::string_view text, value_kind kind) override {
        if (cells_ != 0) {
            buffer_.push_back(',');
        }
        if (kind == value_kind::number) {
            if (const number_form form = append_json_number(buffer_, text);
                form != number_form::number) [[unlikely]] {
                tabulo::throw_not_a_number(metadata_, position, text, 0, form);
            }
        } else {
            buffer_.append(kind == value_kind::nil ? "0" : "null");
            // An absent KEYS row or an empty value has no symbol to show.
            if (status_ && !text.empty()) {
                symbols_.emplace_back(cells_, symbol_index(text));
            }
        }
        ++cells_;
        if (buffer_.size() >= flush_threshold) {
            flush();
        }
    }

    void write_status() {
        if (!status_ || symbols_.empty()) {
            return;
        }
        buffer_.append(",\"status\":{");
        for (std::size_t i = 0; i < symbols_.size(); ++i) {
            if (i != 0) {
                buffer_.push_back(',');
            }
            buffer_.push_back('"');
            buffer_.append(std::to_string(symbols_[i].first));
            buffer_.append("\":");
            append_json_string(buffer_, symbol_texts_[symbols_[i].second]);
            if (buffer_.size() >= flush_threshold) {
                flush();
            }
        }
        buffer_.push_back('}');
    }

    void flush() {
        write_checked(output_, buffer_);
        buffer_.clear();
    }

    std::uint64_t cells() const noexcept { return cells_; }

private:
    std::uint32_t symbol_index(std::string_view text) {
        // Files use a handful of symbols: a scan beats a map.
        for (std::size_t i = 0; i < symbol_texts_.size(); ++i) {
            if (symbol_texts_[i] == text) {
                return static_cast<std::uint32_t>(i);
            }
        }
        symbol_texts_.emplace_back(text);
        return static_cast<std::uint32_t>(symbol_texts_.size() - 1);
    }

    const cube_metadata& metadata_;
    std::streambuf& output_;
    const bool status_;
    std::string buffer_;
    std::uint64_t cells_ = 0;
    std::vector<std::string> symbol_texts_;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> symbols_;
};

void append_key(std::string& out, std::string_view key) {
    append_json_string(out, key);
    out.push_back(':');
}

// Everything before the values.
// The dataset's head, all but its values, in JSON-stat's order: the texts,
// "id", "size", "role", "dimension" and "extension", then the opening of
// "value".
class head_writer {
public:
    head_writer(const cube_metadata& metadata_, const std::vector<std::vector<std::uint8_t>>& allowed_,
                std::string& out_, jsonstat_sink& sink_)
        : metadata(metadata_),
          allowed(allowed_),
          out(out_),
          sink(sink_),
          count(metadata_.dimensions.size()),
          metric(metadata_.content_dimension >= 0),
          content(static_cast<std::size_t>(metadata_.content_dimension)) {}

    void write() {
        texts();
        ids_and_sizes();
        roles();
        name_categories();
        out.append(",\"dimension\":{");
        for (std::size_t d = 0; d < count; ++d) {
            dimension_entry(d);
        }
        out.push_back('}');
        extension_entry();
        out.append(",\"value\":[");
    }

private:
    bool kept(std::size_t d, std::size_t p) const {
        return allowed.empty() || allowed[d].empty() || allowed[d][p] != 0;
    }

    // "label", "source", "updated" and "note".
    void texts() {
        out.append("{\"version\":\"2.0\",\"class\":\"dataset\"");
        if (!metadata.title.empty()) {
            out.append(",\"label\":");
            append_json_string(out, metadata.title);
        }
        if (const statement* source = metadata.find("SOURCE")) {
            out.append(",\"source\":");
            append_json_string(out, joined(source));
        }
        if (const auto updated = updated_of(metadata)) {
            out.append(",\"updated\":");
            append_json_string(out, *updated);
        }
        if (const std::vector<std::string> notes = notes_of(metadata); !notes.empty()) {
            out.append(",\"note\":[");
            for (std::size_t i = 0; i < notes.size(); ++i) {
                if (i != 0) {
                    out.push_back(',');
                }
                append_json_string(out, notes[i]);
            }
            out.push_back(']');
        }
    }

    // "id": the dimensions' names made unique; "size": the kept positions.
    void ids_and_sizes() {
        std::vector<std::string> names;
        names.reserve(count);
        for (const dimension& dim : metadata.dimensions) {
            names.push_back(dim.name);
        }
        ids = unique_names(names);
        out.append(",\"id\":[");
        for (std::size_t d = 0; d < count; ++d) {
            if (d != 0) {
                out.push_back(',');
            }
            append_json_string(out, ids[d]);
        }
        out.append("],\"size\":[");
        for (std::size_t d = 0; d < count; ++d) {
            std::uint64_t size = 0;
            for (std::size_t p = 0; p < metadata.dimensions[d].size(); ++p) {
                size += kept(d, p) ? 1 : 0;
            }
            if (d != 0) {
                out.push_back(',');
            }
            out.append(std::to_string(size));
        }
        out.push_back(']');
    }

    void roles() {
        std::vector<std::size_t> time;
        for (std::size_t d = 0; d < count; ++d) {
            if (!metadata.dimensions[d].time_scale.empty()) {
                time.push_back(d);
            }
        }
        if (!time.empty() || metric) {
            out.append(",\"role\":{");
            if (!time.empty()) {
                out.append("\"time\":[");
                for (std::size_t i = 0; i < time.size(); ++i) {
                    if (i != 0) {
                        out.push_back(',');
                    }
                    append_json_string(out, ids[time[i]]);
                }
                out.push_back(']');
            }
            if (metric) {
                out.append(time.empty() ? "\"metric\":[" : ",\"metric\":[");
                append_json_string(out, ids[content]);
                out.push_back(']');
            }
            out.push_back('}');
        }
    }

    // The categories' ids: the codes made unique, over every position, so an
    // id does not hang on the selection; and the decimals shown.
    void name_categories() {
        category_ids.resize(count);
        for (std::size_t d = 0; d < count; ++d) {
            const dimension& dim = metadata.dimensions[d];
            category_ids[d].reserve(dim.size());
            for (std::size_t p = 0; p < dim.size(); ++p) {
                category_ids[d].emplace_back((*dim.codes)[p]);
            }
            category_ids[d] = unique_names(std::move(category_ids[d]));
        }
        if (const statement* show = metadata.find("SHOWDECIMALS"); show != nullptr && !show->values.empty()) {
            shown = integer_of(show->values[0]);
        }
    }

    // One dimension's entry: its label and notes, its categories with their
    // notes and, for the metric dimension, their units.
    void dimension_entry(std::size_t d) {
        const dimension& dim = metadata.dimensions[d];
        const std::vector<std::string>& codes = category_ids[d];
        if (d != 0) {
            out.push_back(',');
        }
        append_key(out, ids[d]);
        out.append("{\"label\":");
        append_json_string(out, dim.name);
        if (const std::vector<std::string> notes = notes_with(metadata, false, {dim.name}); !notes.empty()) {
            out.append(",\"note\":");
            append_json_strings(out, notes);
        }
        out.append(",\"category\":{\"index\":[");
        bool first = true;
        for (std::size_t p = 0; p < dim.size(); ++p) {
            if (kept(d, p)) {
                out.append(first ? "" : ",");
                append_json_string(out, codes[p]);
                first = false;
                if (out.size() >= flush_threshold) {
                    sink.flush();
                }
            }
        }
        out.append("],\"label\":{");
        first = true;
        for (std::size_t p = 0; p < dim.size(); ++p) {
            if (kept(d, p)) {
                out.append(first ? "" : ",");
                append_key(out, codes[p]);
                append_json_string(out, (*dim.labels)[p]);
                first = false;
                if (out.size() >= flush_threshold) {
                    sink.flush();
                }
            }
        }
        out.push_back('}');
        std::string value_notes;
        for (std::size_t p = 0; p < dim.size(); ++p) {
            if (!kept(d, p)) {
                continue;
            }
            const std::vector<std::string> notes = notes_with(metadata, true, {dim.name, std::string((*dim.labels)[p])});
            if (!notes.empty()) {
                value_notes.append(value_notes.empty() ? "" : ",");
                append_key(value_notes, codes[p]);
                append_json_strings(value_notes, notes);
            }
        }
        if (!value_notes.empty()) {
            out.append(",\"note\":{");
            out.append(value_notes);
            out.push_back('}');
        }
        if (metric && d == content) {
            // A unit needs its decimals, those shown: its PRECISION, else
            // SHOWDECIMALS, else DECIMALS (the figures' own), else 0.
            const std::optional<std::uint32_t> table_decimals =
                shown ? shown : integer_of(metadata.decimals);
            std::string units;
            for (std::size_t p = 0; p < dim.size(); ++p) {
                if (!kept(d, p)) {
                    continue;
                }
                const std::string& label = metadata.content_units[p];
                std::optional<std::uint32_t> decimals;
                if (const statement* precision = metadata.find("PRECISION", {dim.name, std::string((*dim.labels)[p])})) {
                    decimals = integer_of(joined(precision));
                }
                if (!decimals) {
                    decimals = table_decimals.value_or(0U);
                }
                units.append(units.empty() ? "" : ",");
                append_key(units, codes[p]);
                units.push_back('{');
                if (!label.empty()) {
                    units.append("\"label\":");
                    append_json_string(units, label);
                }
                units.append(label.empty() ? "\"decimals\":" : ",\"decimals\":");
                units.append(std::to_string(*decimals));
                units.push_back('}');
            }
            if (!units.empty()) {
                out.append(",\"unit\":{");
                out.append(units);
                out.push_back('}');
            }
        }
        out.append("}}");
    
    }

    void extension_entry() {
        const auto is_kept = [this](std::size_t d, std::size_t p) { return kept(d, p); };
        // What JSON-stat has no place for: a table's units without a metric
        // dimension, with its figures' decimals and those shown, and the notes
        // on cells.
        std::string extension;
        const auto add = [&extension](std::string_view key) -> std::string& {
            extension.append(extension.empty() ? "" : ",");
            append_key(extension, key);
            return extension;
        };
        if (!metric) {
            if (!metadata.units.empty()) {
                append_json_string(add("units"), metadata.units);
            }
            if (const auto decimals = integer_of(metadata.decimals)) {
                add("decimals").append(std::to_string(*decimals));
            }
            if (shown) {
                add("showdecimals").append(std::to_string(*shown));
            }
        }
        std::string notes;
        append_cell_notes(notes, metadata, "CELLNOTEX", ids, category_ids, is_kept);
        append_cell_notes(notes, metadata, "CELLNOTE", ids, category_ids, is_kept);
        if (!notes.empty()) {
            add("cell_notes").append("[" + notes + "]");
        }
        std::string data_notes;
        append_cell_notes(data_notes, metadata, "DATANOTECELL", ids, category_ids, is_kept);
        if (!data_notes.empty()) {
            add("cell_data_notes").append("[" + data_notes + "]");
        }
        if (!extension.empty()) {
            out.append(",\"extension\":{");
            out.append(extension);
            out.push_back('}');
        }
    }

    const cube_metadata& metadata;
    const std::vector<std::vector<std::uint8_t>>& allowed;
    std::string& out;
    jsonstat_sink& sink;
    const std::size_t count;
    const bool metric;
    const std::size_t content;
    std::vector<std::string> ids;
    std::vector<std::vector<std::string>> category_ids;
    // The decimals shown, where the file says: what a unit is shown with.
    std::optional<std::uint32_t> shown;
};

}  // namespace

std::uint64_t write_jsonstat(const cube_metadata& metadata, std::streambuf& input,
                             std::streambuf& output, const export_choices& choices) {
    if (metadata.reading != reading::decoded) {
        throw conversion_error(std::string(messages::jsonstat_needs_decoded), error_kind::usage);
    }
    // The selection is checked here, before anything is written.
    cell_reader reader(metadata, input, choices);
    jsonstat_sink sink(metadata, output, choices.status);
    head_writer(metadata, reader.allowed_positions(), sink.buffer(), sink).write();
    constexpr std::uint64_t batch = std::uint64_t{1} << 16;
    try {
        while (reader.next(sink, batch)) {
        }
    } catch (...) {
        // As write_csv: what came before a failure still goes out, unless
        // writing is what failed.
        try {
            sink.flush();
        } catch (...) {
        }
        throw;
    }
    sink.buffer().push_back(']');
    sink.write_status();
    sink.buffer().append("}\n");
    sink.flush();
    return sink.cells();
}

}  // namespace tabulo
