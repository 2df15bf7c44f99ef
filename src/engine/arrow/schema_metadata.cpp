#include "arrow/schema_metadata.hpp"

#include <string_view>
#include <vector>

#include "tabulo/text.hpp"

namespace tabulo {

namespace {

// A text split over several strings, joined as readers join it.
std::string joined(const statement* s) {
    std::string out;
    for (std::size_t i = 0; s != nullptr && i < s->values.size(); ++i) {
        out += s->values[i];
    }
    return out;
}

class json_object {
public:
    explicit json_object(std::string& out) : out_(out) { out_.push_back('{'); }
    ~json_object() { out_.push_back('}'); }
    json_object(const json_object&) = delete;
    json_object& operator=(const json_object&) = delete;

    std::string& key(std::string_view name) {
        if (!first_) {
            out_.push_back(',');
        }
        first_ = false;
        append_json_string(out_, name);
        out_.push_back(':');
        return out_;
    }
    void text(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
    // null when the statement is absent.
    void text_of(std::string_view name, const statement* s) {
        if (s == nullptr) {
            key(name) += "null";
        } else {
            text(name, joined(s));
        }
    }
    void integer(std::string_view name, long long value) { key(name) += std::to_string(value); }
    // A count of decimals as written, else null.
    void digits(std::string_view name, std::string_view written) {
        std::string& out = key(name);
        if (written.empty() || written.size() > 2 || written.find_first_not_of("0123456789") != std::string_view::npos) {
            out += "null";
        } else {
            out += std::to_string(std::stoi(std::string(written)));
        }
    }

private:
    std::string& out_;
    bool first_ = true;
};

// The joined texts of the statements KEYWORD(subkeys) in each of `keywords`
// that the metadata holds in the language read.
std::vector<std::string> notes_of(const cube_metadata& metadata, std::initializer_list<const char*> keywords,
                                  const std::vector<std::string>& subkeys) {
    std::vector<std::string> notes;
    for (const char* keyword : keywords) {
        if (const statement* s = metadata.find(keyword, subkeys)) {
            notes.push_back(joined(s));
        }
    }
    return notes;
}

}  // namespace

std::string table_metadata_json(const cube_metadata& metadata) {
    std::string out;
    {
        json_object table(out);
        table.integer("version", schema_layout_version);
        table.text("title", metadata.title);
        table.text("contents", metadata.contents);
        table.text_of("source", metadata.find("SOURCE"));
        if (metadata.language.empty()) {
            table.key("language") += "null";
        } else {
            table.text("language", metadata.language);
        }
        append_json_strings(table.key("languages"), metadata.languages);
        table.text("units", metadata.units);
        table.digits("decimals", metadata.decimals);
        table.digits("showdecimals", joined(metadata.find("SHOWDECIMALS")));
        append_json_strings(table.key("notes"), notes_of(metadata, {"NOTEX", "NOTE"}, {}));
        table.text_of("contact", metadata.find("CONTACT"));
        table.text_of("last_updated", metadata.find("LAST-UPDATED"));
        std::vector<std::string> stub;
        std::vector<std::string> heading;
        for (const dimension& d : metadata.dimensions) {
            (d.in_heading ? heading : stub).push_back(d.name);
        }
        append_json_strings(table.key("stub"), stub);
        append_json_strings(table.key("heading"), heading);
        // Per content value, by code: what holds for its figures.
        std::string& contents = table.key("content");
        if (metadata.content_dimension < 0) {
            contents += "null";
        } else {
            const dimension& d = metadata.dimensions[static_cast<std::size_t>(metadata.content_dimension)];
            json_object content(contents);
            content.text("dimension", d.name);
            std::string& values = content.key("values");
            json_object by_code(values);
            for (std::size_t p = 0; p < d.size(); ++p) {
                json_object one(by_code.key((*d.codes)[p]));
                const std::vector<std::string> subkey{std::string((*d.labels)[p])};
                one.text("units", p < metadata.content_units.size() ? metadata.content_units[p] : metadata.units);
                one.digits("decimals",
                           p < metadata.content_decimals.size() ? metadata.content_decimals[p] : metadata.decimals);
                one.text_of("contact", metadata.find("CONTACT", subkey));
                one.text_of("last_updated", metadata.find("LAST-UPDATED", subkey));
            }
        }
        std::string& time = table.key("time");
        const dimension* time_dimension = nullptr;
        for (const dimension& d : metadata.dimensions) {
            if (!d.time_scale.empty()) {
                time_dimension = &d;
                break;
            }
        }
        if (time_dimension == nullptr) {
            time += "null";
        } else {
            json_object t(time);
            t.text("dimension", time_dimension->name);
            t.text("scale", time_dimension->time_scale);
        }
        // Every statement as read, in file order: what writes the file back.
        std::string& statements = table.key("statements");
        statements.push_back('[');
        for (std::size_t i = 0; i < metadata.statements.size(); ++i) {
            const statement& s = metadata.statements[i];
            if (i != 0) {
                statements.push_back(',');
            }
            json_object item(statements);
            item.text("keyword", s.keyword);
            item.text("language", s.language);
            append_json_strings(item.key("subkeys"), s.subkeys);
            append_json_strings(item.key("values"), s.values);
        }
        statements.push_back(']');
    }
    return out;
}

std::string dimension_metadata_json(const cube_metadata& metadata, std::size_t index, bool codes) {
    const dimension& d = metadata.dimensions[index];
    const std::vector<std::string> subkey{d.name};
    std::string out;
    {
        json_object field(out);
        field.integer("version", schema_layout_version);
        field.text("dimension", d.name);
        field.text("role", codes ? "code" : "label");
        field.text("placement", d.in_heading ? "heading" : "stub");
        field.key("has_codes") += d.has_codes ? "true" : "false";
        field.text_of("variable_type", metadata.find("VARIABLE-TYPE", subkey));
        field.text_of("elimination", metadata.find("ELIMINATION", subkey));
        if (d.time_scale.empty()) {
            field.key("time_scale") += "null";
        } else {
            field.text("time_scale", d.time_scale);
        }
        append_json_strings(field.key("notes"), notes_of(metadata, {"NOTEX", "NOTE"}, subkey));
        // Per value with notes, by code.
        {
            json_object value_notes(field.key("value_notes"));
            for (std::size_t p = 0; p < d.size(); ++p) {
                const std::vector<std::string> subkeys{d.name, std::string((*d.labels)[p])};
                const std::vector<std::string> notes = notes_of(metadata, {"VALUENOTEX", "VALUENOTE"}, subkeys);
                if (!notes.empty()) {
                    append_json_strings(value_notes.key((*d.codes)[p]), notes);
                }
            }
        }
        append_json_strings(field.key("codes"), *d.codes);
        append_json_strings(field.key("labels"), *d.labels);
    }
    return out;
}

}  // namespace tabulo
