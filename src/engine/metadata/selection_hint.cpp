// What a refused selection could have named: the dimensions, a dimension's
// values, and a name the file gives in another language than the one read.
#include <algorithm>
#include <string_view>

#include "metadata/selection.hpp"
#include "metadata/statement_reader.hpp"

namespace tabulo {

namespace {

// Values listed for a dimension before "...".
constexpr std::size_t listed_values = 10;

// The language the statements without [xx] are in.
std::string default_language(const cube_metadata& metadata) {
    for (const statement& st : metadata.statements) {
        if (st.keyword == "LANGUAGE" && st.language.empty() && !st.values.empty()) {
            return std::string(st.values[0]);
        }
    }
    return metadata.languages.empty() ? std::string() : metadata.languages[0];
}

// The language a statement is in.
std::string_view language_of(const statement& st, std::string_view fallback) {
    return st.language.empty() ? fallback : std::string_view(st.language);
}

// Dimension d's name in `language`, from that language's STUB and HEADING;
// "" when it has none.
std::string name_in(const cube_metadata& metadata, std::size_t d, std::string_view language,
                    std::string_view fallback) {
    std::size_t stub_size = 0;
    for (const dimension& dim : metadata.dimensions) {
        stub_size += dim.in_heading ? 0 : 1;
    }
    const bool in_heading = metadata.dimensions[d].in_heading;
    const std::size_t at = in_heading ? d - stub_size : d;
    for (const statement& st : metadata.statements) {
        if (st.keyword == (in_heading ? "HEADING" : "STUB") && language_of(st, fallback) == language &&
            at < st.values.size()) {
            return std::string(trim_item(st.values[at]));
        }
    }
    return {};
}

void append_list(std::string& out, const std::vector<std::string>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i == 0 ? "" : ", ";
        out += items[i];
    }
}

}  // namespace

std::string selection_hint(const cube_metadata& metadata, const std::vector<std::string>& unknown_dimensions,
                           const std::vector<unknown_request>& unknown_values) {
    const std::string fallback = default_language(metadata);
    const std::string read = metadata.language.empty() ? fallback : metadata.language;
    std::string out;
    if (!unknown_dimensions.empty()) {
        std::vector<std::string> names;
        for (const dimension& dim : metadata.dimensions) {
            names.emplace_back(trim_item(dim.name));
        }
        out += "; dimensions: ";
        append_list(out, names);
        for (const std::string& unknown : unknown_dimensions) {
            for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
                for (const std::string& language : metadata.languages) {
                    if (language != read && name_in(metadata, d, language, fallback) == unknown) {
                        out += "; '" + unknown + "' is dimension '" + names[d] + "' in language " + language;
                        d = metadata.dimensions.size() - 1;
                        break;
                    }
                }
            }
        }
    }
    for (std::size_t i = 0; i < unknown_values.size(); ++i) {
        const std::size_t d = unknown_values[i].dimension;
        const dimension& dim = metadata.dimensions[d];
        const std::string name(trim_item(dim.name));
        if (i == 0 || unknown_values[i - 1].dimension != d) {
            // Code beside label, where the code is not the label.
            std::vector<std::string> values;
            const std::size_t shown = std::min(dim.size(), listed_values);
            for (std::size_t p = 0; p < shown; ++p) {
                std::string value((*dim.labels)[p]);
                if (dim.has_codes && (*dim.codes)[p] != (*dim.labels)[p]) {
                    value = std::string((*dim.codes)[p]) + " (" + value + ")";
                }
                values.push_back(std::move(value));
            }
            out += "; values of " + name + ": ";
            append_list(out, values);
            if (dim.size() > shown) {
                out += ", ... (" + std::to_string(dim.size()) + " in all)";
            }
        }
        // The request as a label of another language, at a position of this dimension.
        const std::string& request = unknown_values[i].request;
        for (const std::string& language : metadata.languages) {
            if (language == read) {
                continue;
            }
            const std::string there = name_in(metadata, d, language, fallback);
            const auto found = std::find_if(metadata.statements.begin(), metadata.statements.end(),
                                            [&](const statement& st) {
                                                return st.keyword == "VALUES" &&
                                                       language_of(st, fallback) == language &&
                                                       st.subkeys.size() == 1 &&
                                                       trim_item(st.subkeys[0]) == there;
                                            });
            if (there.empty() || found == metadata.statements.end()) {
                continue;
            }
            std::size_t p = 0;
            while (p < found->values.size() && found->values[p] != request) {
                ++p;
            }
            if (p < found->values.size() && p < dim.size()) {
                out += "; '" + request + "' is " + name + " '" + std::string((*dim.labels)[p]) +
                       "' in language " + language;
                break;
            }
        }
    }
    return out;
}

}  // namespace tabulo
