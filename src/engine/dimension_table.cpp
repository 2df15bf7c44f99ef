#include "dimension_table.hpp"

#include "messages.hpp"
#include "statement_reader.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

string_list split_list(std::string_view text) {
    string_list items;
    const auto add = [&items](std::string_view item) {
        const std::string_view trimmed = trim_item(item);
        if (!trimmed.empty()) {
            items.push_back(trimmed);
        }
    };
    bool inside_quotes = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '"') {
            inside_quotes = !inside_quotes;
        } else if (text[i] == ',' && !inside_quotes) {
            add(text.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    if (!text.empty()) {
        add(text.substr(begin));
    }
    return items;
}

std::optional<keyed_list> parse_keyed_list(std::string_view statement_text,
                                           std::string_view keyword) {
    // Matched on the untrimmed statement text: an indented VALUES statement,
    // or one with a language suffix, is not recognised.
    if (!statement_text.starts_with(keyword) ||
        !statement_text.substr(keyword.size()).starts_with("(\"")) {
        return std::nullopt;
    }
    const std::size_t name_begin = keyword.size() + 2;
    const std::size_t close = statement_text.find("\")=", name_begin);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view list_text = statement_text.substr(close + 3);
    if (const std::size_t last_semicolon = list_text.rfind(';');
        last_semicolon != std::string_view::npos) {
        list_text = list_text.substr(0, last_semicolon);
    }
    return keyed_list{trim_item(statement_text.substr(name_begin, close - name_begin)),
                      split_list(list_text)};
}

void add_statement(dimension_table& table, std::string_view statement_text,
                   std::string_view key, std::string_view value_text) {
    if (key == "STUB" || key == "HEADING") {
        const string_list names = split_list(value_text);
        for (std::size_t i = 0; i < names.size(); ++i) {
            table.dimension_order.emplace_back(names[i]);
        }
    }
    if (auto values = parse_keyed_list(statement_text, "VALUES")) {
        table.values_by_dimension.try_emplace(std::string(values->name), std::move(values->items));
        return;
    }
    if (auto codes = parse_keyed_list(statement_text, "CODES")) {
        table.codes_by_dimension.try_emplace(std::string(codes->name), std::move(codes->items));
    }
}

void check_counts(const dimension_table& table) {
    for (const std::string& name : table.dimension_order) {
        const auto values = table.values_by_dimension.find(name);
        const auto codes = table.codes_by_dimension.find(name);
        if (values == table.values_by_dimension.end() || codes == table.codes_by_dimension.end() ||
            values->second.size() == codes->second.size()) {
            continue;
        }
        std::string message(messages::count_mismatch_head);
        message += name;
        message += messages::count_mismatch_values;
        message += std::to_string(values->second.size());
        message += messages::count_mismatch_codes;
        message += std::to_string(codes->second.size());
        message += messages::count_mismatch_tail;
        throw conversion_error(std::move(message));
    }
}

}  // namespace tabulo
