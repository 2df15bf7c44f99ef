#include "formats.hpp"

#include <array>

#include "tabulo/formats.hpp"
#include "tabulo/px_writer.hpp"

namespace tabulo::cli {

namespace {

// JSON-stat keeps the symbols that stood in the file as its status.
std::uint64_t write_jsonstat_with_status(const cube_metadata& metadata, std::streambuf& input,
                                         std::streambuf& output, const options& choices) {
    export_choices with_status = choices;
    with_status.status = true;
    return write_jsonstat(metadata, input, output, with_status);
}

// PX in UTF-8: every language of the file, or the one --language names.
std::uint64_t write_px_of_language(const cube_metadata& metadata, std::streambuf& input,
                                   std::streambuf& output, const options& choices) {
    px_options px;
    px.select = choices.select;
    if (!choices.language.empty()) {
        px.languages.push_back(choices.language);
    }
    return write_px(metadata, input, output, px);
}

std::uint64_t write_csv_rows(const cube_metadata& metadata, std::streambuf& input,
                             std::streambuf& output, const options& choices) {
    return write_csv(metadata, input, output, choices);
}

const std::array<output_format, 3> formats = {{
    {"csv", ".csv", false, &write_csv_rows},
    {"json-stat", ".json", true, &write_jsonstat_with_status},
    {"px", ".px", true, &write_px_of_language},
}};

}  // namespace

std::span<const output_format> output_formats() { return formats; }

const output_format* find_format(std::string_view name) {
    for (const output_format& format : formats) {
        if (format.name == name) {
            return &format;
        }
    }
    return nullptr;
}

}  // namespace tabulo::cli
