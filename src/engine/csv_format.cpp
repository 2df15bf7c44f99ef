/*
 * Produces CSV text: it quotes single fields, writes a header row whose columns depend on whether
 * codes, labels or both are shown, and gathers each dimension's label and code lists along with
 * quoted versions. build_value_lists returns pointers into the table and into its own deque
 * storage, so the table must outlive the returned lists.
 */
#include "csv_format.hpp"

namespace tabulo {

std::string csv_quote(std::string_view field) {
    std::string quoted;
    append_csv_field(quoted, field);
    return quoted;
}

// With both flags each dimension gets two columns, so "region" gives region_code,region_label;
// with neither flag it gets no column.
void write_csv_header(std::streambuf& output, const std::vector<std::string>& dimension_order,
                      bool include_codes, bool include_labels) {
    std::string line;
    for (const std::string& name : dimension_order) {
        if (include_codes && include_labels) {
            append_csv_field(line, name + "_code");
            line.push_back(',');
            append_csv_field(line, name + "_label");
            line.push_back(',');
        } else if (include_codes || include_labels) {
            // One column bears the bare name, whichever of the two it holds.
            append_csv_field(line, name);
            line.push_back(',');
        }
    }
    // With no dimension columns written, the header becomes ",value", starting with an empty
    // column.
    if (line.empty()) {
        line.push_back(',');
    }
    append_csv_field(line, "value");
    line.push_back('\n');
    output.sputn(line.data(), static_cast<std::streamsize>(line.size()));
}

bool value_lists::has_empty_dimension() const noexcept {
    for (const string_list* labels : label_lists) {
        if (labels->empty()) {
            return true;
        }
    }
    return false;
}

namespace {

// Returns the input list itself when no item needs quoting, which avoids a copy. Otherwise it adds
// a quoted copy to storage, and because a deque is grown at the end, pointers returned earlier
// stay valid.
const string_list* quote_all(const string_list& items, std::deque<string_list>& storage) {
    bool any_quoted = false;
    for (std::size_t i = 0; i < items.size() && !any_quoted; ++i) {
        any_quoted = needs_quoting(items[i]);
    }
    if (!any_quoted) {
        return &items;
    }
    string_list& quoted = storage.emplace_back();
    std::string field;
    for (std::size_t i = 0; i < items.size(); ++i) {
        field.clear();
        append_csv_field(field, items[i]);
        quoted.push_back(field);
    }
    return &quoted;
}

}  // namespace

value_lists build_value_lists(dimension_table& table, bool include_codes, bool include_labels) {
    value_lists lists;
    const std::size_t count = table.dimension_order.size();
    lists.label_lists.reserve(count);
    lists.code_lists.reserve(count);
    for (const std::string& name : table.dimension_order) {
        // This changes the table: a dimension with no recorded values gets one entry, its own
        // name, so every dimension has at least one position.
        auto [values, added] = table.values_by_dimension.try_emplace(name);
        if (added) {
            values->second.push_back(name);
        }
        const string_list* labels = &values->second;
        const string_list* codes = labels;
        // Codes are used only when there are at least as many as labels, so every label position
        // has a code. Otherwise the labels also serve as codes.
        if (const auto found = table.codes_by_dimension.find(name);
            found != table.codes_by_dimension.end() && found->second.size() >= labels->size()) {
            // Longer only without VALUES: the single fallback position takes the first code.
            codes = &found->second;
        }
        lists.label_lists.push_back(labels);
        lists.code_lists.push_back(codes);
    }
    // quoted_labels and quoted_codes are filled only for enabled kinds, so each holds either count
    // entries or none.
    for (std::size_t d = 0; d < count; ++d) {
        if (include_labels) {
            lists.quoted_labels.push_back(quote_all(*lists.label_lists[d], lists.quoted_storage));
        }
        if (include_codes) {
            lists.quoted_codes.push_back(quote_all(*lists.code_lists[d], lists.quoted_storage));
        }
    }
    return lists;
}

}  // namespace tabulo
