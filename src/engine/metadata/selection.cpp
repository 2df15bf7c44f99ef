#include "metadata/selection.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/messages.hpp"
#include "metadata/statement_reader.hpp"

namespace tabulo {

namespace {

using request_set = std::unordered_set<std::string_view>;

void append_joined(std::string& message, const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) {
            message += messages::select_item_join;
        }
        message += items[i];
    }
}

}  // namespace

namespace {

resolved_selection resolve(const select_map& select, const std::vector<dimension>& dimensions,
                           const cube_metadata* described) {
    resolved_selection result;
    result.filter_active = !select.empty();
    if (!result.filter_active) {
        return result;
    }
    result.allowed_positions.resize(dimensions.size());

    // Of two keys that trim to the same name, the first one met wins.
    std::unordered_map<std::string_view, request_set> select_sets;
    for (const auto& [key, requests] : select) {
        auto [entry, added] = select_sets.try_emplace(trim_item(key));
        if (added) {
            entry->second.insert(requests.begin(), requests.end());
        }
    }

    std::vector<std::string> unknown_values;
    std::vector<unknown_request> unknown_requests;
    request_set matched_requests;
    for (std::size_t d = 0; d < dimensions.size(); ++d) {
        // Names are matched after the trimming keys get: the decoded reading
        // keeps a quoted name's spaces, which no key could otherwise match.
        const std::string_view name = trim_item(dimensions[d].name);
        const string_list& labels = *dimensions[d].labels;
        const string_list& codes = *dimensions[d].codes;
        const std::size_t positions = labels.size();
        const auto entry = select_sets.find(name);
        if (entry == select_sets.end()) {
            result.allowed_positions[d].assign(positions, 1);
            continue;
        }
        const request_set& requested = entry->second;
        std::vector<std::uint8_t>& allowed = result.allowed_positions[d];
        allowed.assign(positions, 0);
        matched_requests.clear();
        for (std::size_t p = 0; p < positions; ++p) {
            // Code lists are never shorter than label lists.
            for (const std::string_view candidate : {codes[p], labels[p]}) {
                if (requested.contains(candidate)) {
                    allowed[p] = 1;
                    matched_requests.insert(candidate);
                }
            }
        }
        // Sorted within the dimension: the set's order follows hashing.
        const std::size_t group = unknown_values.size();
        for (const std::string_view request : requested) {
            if (!matched_requests.contains(request)) {
                std::string item(name);
                item.push_back('=');
                item.append(request);
                unknown_values.push_back(std::move(item));
                unknown_requests.push_back({d, std::string(request)});
            }
        }
        std::sort(unknown_values.begin() + static_cast<std::ptrdiff_t>(group), unknown_values.end());
    }

    std::unordered_set<std::string_view> known_names;
    for (const dimension& dim : dimensions) {
        known_names.insert(trim_item(dim.name));
    }
    std::vector<std::string> unknown_dimensions;
    for (const auto& [name, requested] : select_sets) {
        if (!known_names.contains(name)) {
            unknown_dimensions.emplace_back(name);
        }
    }
    std::sort(unknown_dimensions.begin(), unknown_dimensions.end());

    if (!unknown_dimensions.empty() || !unknown_values.empty()) {
        std::string message(messages::select_unknown_head);
        if (!unknown_dimensions.empty()) {
            message += messages::select_unknown_dimensions;
            append_joined(message, unknown_dimensions);
        }
        if (!unknown_values.empty()) {
            if (!unknown_dimensions.empty()) {
                message += messages::select_unknown_join;
            }
            message += messages::select_unknown_values;
            append_joined(message, unknown_values);
        }
        if (described != nullptr && described->reading == reading::decoded) {
            std::sort(unknown_requests.begin(), unknown_requests.end(),
                      [](const unknown_request& a, const unknown_request& b) {
                          return a.dimension != b.dimension ? a.dimension < b.dimension : a.request < b.request;
                      });
            message += selection_hint(*described, unknown_dimensions, unknown_requests);
        }
        throw content_error(std::move(message), error_kind::selection);
    }
    return result;
}

}  // namespace

resolved_selection resolve_selection(const select_map& select,
                                     const std::vector<dimension>& dimensions) {
    return resolve(select, dimensions, nullptr);
}

resolved_selection resolve_selection(const select_map& select, const cube_metadata& metadata) {
    return resolve(select, metadata.dimensions, &metadata);
}

void check_selection(const cube_metadata& metadata, const select_map& select) {
    static_cast<void>(resolve_selection(select, metadata));
}

}  // namespace tabulo
