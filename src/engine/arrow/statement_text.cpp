// Statements given beside a table, for the PX file written from it: PX
// syntax as a file's header writes it, or a JSON list.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "base/line_ends.hpp"
#include "base/messages.hpp"
#include "base/text_buffer.hpp"
#include "metadata/statement_reader.hpp"
#include "tabulo/table_px.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

namespace {

// A JSON item as statement values: a text as it is, a number or a truth as
// JSON writes it, a list item by item; anything else is no statement.
template <class List>
bool append_texts(const nlohmann::json& item, List& out) {
    const auto one = [&](const nlohmann::json& value) {
        if (value.is_string()) {
            out.push_back(value.get<std::string>());
        } else if (value.is_number() || value.is_boolean()) {
            out.push_back(value.dump());
        } else {
            return false;
        }
        return true;
    };
    if (!item.is_array()) {
        return one(item);
    }
    return std::all_of(item.begin(), item.end(), one);
}

[[noreturn]] void throw_bad_json(std::string_view text, std::size_t at) {
    error_place place;
    place.line = 1 + count_line_ends(text.substr(0, std::min(at, text.size())), false);
    throw_placed(error_kind::syntax, place, std::string(messages::statements_bad_json));
}

// A JSON list of objects {"keyword", "language" (null or a text), "subkeys",
// "value" or "values"}, each a statement.
std::vector<statement> json_statements(std::string_view text) {
    nlohmann::json list;
    try {
        list = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        throw_bad_json(text, e.byte == 0 ? 0 : e.byte - 1);
    }
    std::vector<statement> out;
    if (!list.is_array()) {
        throw_bad_json(text, 0);
    }
    for (const nlohmann::json& item : list) {
        statement s;
        bool has_value = false;
        bool fits = item.is_object();
        for (auto field = fits ? item.begin() : item.end(); fits && field != item.end(); ++field) {
            const std::string& key = field.key();
            const nlohmann::json& value = field.value();
            if (key == "keyword" && value.is_string()) {
                s.keyword = value.get<std::string>();
            } else if (key == "language" && (value.is_string() || value.is_null())) {
                s.language = value.is_null() ? std::string() : value.get<std::string>();
            } else if (key == "subkeys") {
                fits = append_texts(value, s.subkeys);
            } else if (key == "value" || key == "values") {
                fits = append_texts(value, s.values);
                has_value = true;
            } else {
                fits = false;
            }
        }
        if (!fits || s.keyword.empty() || !has_value) {
            throw_bad_json(text, 0);
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::vector<statement> read_statement_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    bool has_multibyte = false;
    if (const std::size_t bad = first_invalid_utf8(text, has_multibyte); bad != std::string_view::npos) {
        throw content_error(messages::invalid_bytes_at("utf-8", bad), error_kind::encoding);
    }
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && text[first] == '[') {
        return json_statements(text);
    }
    // As a file's header, up to the data line that ends it.
    std::string header(text);
    header += "\nDATA=\n";
    text_buffer input(header);
    counting_reader reader(input);
    const metadata_bounds bounds;
    const std::function<void()> no_poll;
    poller progress(no_poll);
    std::uint64_t line = 1;
    std::vector<statement> out;
    for (const statement_text& item : read_statement_texts(reader, bounds, progress, reporter(), line)) {
        statement s = parse_statement(item.bytes, item.line);
        if (s.keyword.empty()) {
            error_place place;
            place.line = item.line;
            throw_placed(error_kind::syntax, place, std::string(messages::statements_no_keyword));
        }
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace tabulo
