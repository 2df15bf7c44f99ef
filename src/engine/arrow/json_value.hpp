// A JSON document read whole into a tree: what the engine's own JSON (the
// metadata of an Arrow schema) needs read back, strictly.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabulo {

struct json_value {
    enum class type : unsigned char { null, boolean, number, string, array, object };
    type kind = type::null;
    bool boolean = false;
    std::string text;  // a string's UTF-8, a number as written
    std::vector<json_value> items;
    std::vector<std::pair<std::string, json_value>> members;

    // The member `name` of an object; null when absent or not an object.
    const json_value* get(std::string_view name) const;
    bool is_string() const noexcept { return kind == type::string; }
};

// Throws content_error (syntax) for text that is not one JSON value.
json_value parse_json(std::string_view text);

}  // namespace tabulo
