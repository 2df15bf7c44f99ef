// `tabulo info`: what a file holds, to choose a selection from.
#pragma once

#include <string>
#include <vector>

#include "tabulo/engine.hpp"

namespace tabulo::cli {

// text: the first values of each dimension; all: every value; json: the whole model.
enum class info_form { text, all, json };

// Prints the metadata of `input`; returns the exit status.
int run_info(const std::string& input, const std::string& member, const options& choices, info_form form);

enum class check_format { text, json, sarif };

struct check_settings {
    std::string encoding;
    check_format format = check_format::text;
    rule_filter filter;
    bool strict = false;  // warnings fail too
    bool folder = false;  // the inputs came from a folder: compare them, sum up on stderr
    unsigned jobs = 1;    // files checked at a time; the report keeps the inputs' order
};

// `tabulo check`: every problem of each input, as text, one JSON object per
// input and line, or one SARIF log; 0 when no input has an error (with
// `strict`, no problem), 1 when one has.
int run_check(const std::vector<std::string>& inputs, const check_settings& settings);

// The rules as a Markdown table, the README's list.
std::string rules_table();

}  // namespace tabulo::cli
