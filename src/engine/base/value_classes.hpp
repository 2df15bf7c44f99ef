// What a data token means: a number, a missing value or an exact zero.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo {

class value_classifier {
public:
    value_classifier(const cube_metadata& metadata, reading mode)
        : raw_(mode == reading::raw),
          missing_(metadata.missing_symbols),
          nil_(metadata.nil_symbols) {}

    value_kind classify(std::string_view token) const noexcept {
        // Most tokens are numbers, decided here inline: in either reading no
        // missing or nil symbol starts with a digit.
        if (!token.empty() && token[0] >= '0' && token[0] <= '9') {
            return value_kind::number;
        }
        return classify_rest(token);
    }

private:
    value_kind classify_rest(std::string_view token) const noexcept {
        if (raw_) {
            // "." and "\".\"" exactly; "..", "-" and the like are values.
            const bool missing = token.size() == 1 ? token[0] == '.' : token == "\".\"";
            return missing ? value_kind::missing : value_kind::number;
        }
        if (token.empty() || is_in(missing_, token) || is_all_dots(token)) {
            return value_kind::missing;
        }
        return is_in(nil_, token) ? value_kind::nil : value_kind::number;
    }

    // The format counts one to six dots; longer runs are written too and can
    // only mean the same.
    static bool is_all_dots(std::string_view token) noexcept {
        return token.find_first_not_of('.') == std::string_view::npos;
    }

    static bool is_in(const std::vector<std::string>& symbols, std::string_view token) noexcept {
        return std::find(symbols.begin(), symbols.end(), token) != symbols.end();
    }

    const bool raw_;
    const std::vector<std::string>& missing_;
    const std::vector<std::string>& nil_;
};

// The status of a cell, the same in CSV and Arrow: the symbol that stood in
// the file (quotes removed, decoded), none for a number.
inline std::optional<std::string_view> status_of(std::string_view token, value_kind kind) noexcept {
    if (kind == value_kind::number) {
        return std::nullopt;
    }
    return token;
}

}  // namespace tabulo
