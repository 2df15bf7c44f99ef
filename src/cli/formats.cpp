#include "formats.hpp"

#include <array>

namespace tabulo::cli {

namespace {

const std::array<output_format, 1> formats = {{
    {"csv", ".csv", false, &write_csv},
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
