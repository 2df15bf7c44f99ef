// A cube's own metadata read back from the schema of its Arrow export, so
// that a table made from it (or a Parquet file that kept it) writes the PX
// file again without being told its structure.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrow/schema_metadata.hpp"
#include "tabulo/table_px.hpp"

namespace tabulo {

namespace {

// The value of `key` in Arrow's encoding of key/value pairs; empty when
// absent or when the encoding is cut short.
std::string_view metadata_value(const char* metadata, std::string_view key) {
    if (metadata == nullptr) {
        return {};
    }
    const auto read = [&metadata](std::int32_t& n) {
        std::memcpy(&n, metadata, sizeof n);
        metadata += sizeof n;
        return n >= 0;
    };
    std::int32_t pairs = 0;
    if (!read(pairs)) {
        return {};
    }
    for (std::int32_t i = 0; i < pairs; ++i) {
        std::int32_t length = 0;
        if (!read(length)) {
            return {};
        }
        const std::string_view name(metadata, static_cast<std::size_t>(length));
        metadata += length;
        if (!read(length)) {
            return {};
        }
        const std::string_view value(metadata, static_cast<std::size_t>(length));
        metadata += length;
        if (name == key) {
            return value;
        }
    }
    return {};
}

using json = nlohmann::json;

// The member `name` of an object; null when absent or not an object.
const json* get(const json& object, const char* name) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(name);
    return found != object.end() ? &*found : nullptr;
}

// A text as it is, a number as JSON writes it; anything else is empty.
std::string text(const json* value) {
    if (value == nullptr) {
        return {};
    }
    if (value->is_string()) {
        return value->get<std::string>();
    }
    return value->is_number() ? value->dump() : std::string();
}

std::vector<std::string> texts(const json* list) {
    std::vector<std::string> out;
    if (list == nullptr || !list->is_array()) {
        return out;
    }
    for (const json& item : *list) {
        out.push_back(text(&item));
    }
    return out;
}

[[noreturn]] void bad_layout(std::string_view what) {
    throw content_error("the table's tabulo metadata is not of a known layout: " + std::string(what),
                        error_kind::structure);
}

json parse_json(std::string_view text) {
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::parse_error&) {
        bad_layout("no JSON");
    }
}

}  // namespace

bool table_px_options_from_schema(const ArrowSchema& schema, table_px_options& choices) {
    const std::string_view table_text = metadata_value(schema.metadata, schema_metadata_key);
    if (table_text.empty()) {
        return false;
    }
    const json table = parse_json(table_text);
    const json* version = get(table, "version");
    if (version == nullptr || text(version) != std::to_string(schema_layout_version)) {
        bad_layout("version " + text(version));
    }
    // The dimensions that have a column, by name.
    std::set<std::string> present;
    std::set<std::string> status_candidates;
    for (std::int64_t c = 0; c < schema.n_children; ++c) {
        const ArrowSchema& child = *schema.children[c];
        const std::string column = child.name != nullptr ? child.name : "";
        const std::string_view field_text = metadata_value(child.metadata, schema_metadata_key);
        if (field_text.empty()) {
            status_candidates.insert(column);
            continue;
        }
        const json field = parse_json(field_text);
        const std::string name = text(get(field, "dimension"));
        const std::string role = text(get(field, "role"));
        present.insert(name);
        if (role == "code") {
            choices.codes[name] = column;
            choices.values[name] = texts(get(field, "codes"));
        } else if (role == "label") {
            if (column != name) {
                choices.labels[name] = column;
            }
            // Labels tell positions apart only when no two are the same.
            if (!choices.codes.contains(name)) {
                std::vector<std::string> labels = texts(get(field, "labels"));
                const std::set<std::string> distinct(labels.begin(), labels.end());
                if (distinct.size() == labels.size()) {
                    choices.values[name] = std::move(labels);
                }
            }
        } else {
            bad_layout("role " + role);
        }
    }
    // Where both columns came, the codes tell positions apart.
    for (const auto& code_column : choices.codes) {
        const std::string& column = code_column.second;
        choices.values[code_column.first] = [&] {
            for (std::int64_t c = 0; c < schema.n_children; ++c) {
                if (schema.children[c]->name != nullptr && column == schema.children[c]->name) {
                    return texts(get(parse_json(metadata_value(schema.children[c]->metadata, schema_metadata_key)),
                                     "codes"));
                }
            }
            return std::vector<std::string>();
        }();
    }
    for (const char* part : {"stub", "heading"}) {
        std::vector<std::string>& names = std::string_view(part) == "stub" ? choices.stub : choices.heading;
        for (std::string& name : texts(get(table, part))) {
            if (present.contains(name)) {
                names.push_back(std::move(name));
            }
        }
    }
    if (status_candidates.contains("status") && choices.status.empty()) {
        choices.status = "status";
    }
    if (const json* statements = get(table, "statements"); statements != nullptr && statements->is_array()) {
        for (const json& item : *statements) {
            statement& s = choices.metadata.emplace_back();
            s.keyword = text(get(item, "keyword"));
            s.language = text(get(item, "language"));
            s.subkeys = texts(get(item, "subkeys"));
            for (const std::string& value : texts(get(item, "values"))) {
                s.values.push_back(value);
            }
        }
    }
    return true;
}

}  // namespace tabulo
