/*
 * Renders catalog rows, one per table found, as CSV or JSON text built in a single string. Both
 * writers walk the rows in order and take the same fields from each row's path and member and from
 * its catalog_entry. The helpers in the anonymous namespace turn a list or the dimensions into one
 * CSV field or one JSON value. A table with no dimensions gets no cell count: an empty CSV field,
 * or a JSON null.
 */
#include "catalog.hpp"

#include "tabulo/text.hpp"

namespace tabulo::cli {

namespace {

// Quotes a field only when it holds a comma, a double quote, CR or LF, and doubles each quote
// inside it. So a"b is written "a""b", while plain text stays bare.
void append_csv_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out.push_back('"');
    for (const char c : field) {
        if (c == '"') {
            out.push_back('"');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// Puts ';' between items and nothing before the first: {"de", "en"} gives "de;en", and an empty
// list gives "".
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += out.empty() ? item : ";" + item;
    }
    return out;
}

// Writes each dimension as NAME:SIZE with ';' between them. Year with 3 values and Region with 2
// give "Year:3;Region:2".
std::string dimensions_text(const catalog_entry& entry) {
    std::string out;
    for (const catalog_entry::dimension_size& d : entry.dimensions) {
        out += out.empty() ? "" : ";";
        out += d.name + ":" + std::to_string(d.size);
    }
    return out;
}

// A JSON string, or null for "".
void append_json_text(std::string& out, std::string_view text) {
    if (text.empty()) {
        out += "null";
    } else {
        append_json_string(out, text);
    }
}

// Always an array, even with no items ("[]"), with ", " between the strings.
void append_json_list(std::string& out, const std::vector<std::string>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "" : ", ";
        append_json_string(out, items[i]);
    }
    out.push_back(']');
}

}  // namespace

std::string catalog_csv(const std::vector<catalog_row>& rows) {
    // The header's fourteen names match, in order, the fourteen fields that each row writes below.
    std::string out =
        "path,member,matrix,title,languages,dimensions,cells,time_first,time_last,last_updated,units,"
        "errors,warnings,rules\n";
    for (const catalog_row& row : rows) {
        const catalog_entry& e = row.entry;
        // A table without dimensions gets an empty cells field rather than a number. The lists
        // become single ';'-joined fields.
        const std::string fields[] = {row.path,
                                      row.member,
                                      e.matrix,
                                      e.title,
                                      joined(e.languages),
                                      dimensions_text(e),
                                      e.dimensions.empty() ? std::string() : std::to_string(e.cells),
                                      e.time_first,
                                      e.time_last,
                                      e.last_updated,
                                      e.units,
                                      std::to_string(e.errors),
                                      std::to_string(e.warnings),
                                      joined(e.rules)};
        for (std::size_t i = 0; i < std::size(fields); ++i) {
            if (i != 0) {
                out.push_back(',');
            }
            append_csv_field(out, fields[i]);
        }
        out.push_back('\n');
    }
    return out;
}

// Each object is on its own line, with ",\n" before every object but the first. path is always a
// string; the other text fields become null when empty. No rows give "[]\n".
std::string catalog_json(const std::vector<catalog_row>& rows) {
    std::string out = "[";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const catalog_row& row = rows[r];
        const catalog_entry& e = row.entry;
        out += r == 0 ? "\n" : ",\n";
        out += "{\"path\": ";
        append_json_string(out, row.path);
        out += ", \"member\": ";
        append_json_text(out, row.member);
        out += ", \"matrix\": ";
        append_json_text(out, e.matrix);
        out += ", \"title\": ";
        append_json_text(out, e.title);
        out += ", \"languages\": ";
        append_json_list(out, e.languages);
        out += ", \"dimensions\": [";
        for (std::size_t i = 0; i < e.dimensions.size(); ++i) {
            out += i == 0 ? "{\"name\": " : ", {\"name\": ";
            append_json_string(out, e.dimensions[i].name);
            out += ", \"size\": " + std::to_string(e.dimensions[i].size) + "}";
        }
        out += "], \"cells\": ";
        // As in the CSV, the cell count is omitted (null) when the entry has no dimensions.
        out += e.dimensions.empty() ? "null" : std::to_string(e.cells);
        out += ", \"time_first\": ";
        append_json_text(out, e.time_first);
        out += ", \"time_last\": ";
        append_json_text(out, e.time_last);
        out += ", \"last_updated\": ";
        append_json_text(out, e.last_updated);
        out += ", \"units\": ";
        append_json_text(out, e.units);
        out += ", \"errors\": " + std::to_string(e.errors);
        out += ", \"warnings\": " + std::to_string(e.warnings);
        out += ", \"rules\": ";
        append_json_list(out, e.rules);
        out += "}";
    }
    out += rows.empty() ? "]\n" : "\n]\n";
    return out;
}

}  // namespace tabulo::cli
