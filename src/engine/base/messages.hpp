// The engine's error messages, in one place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tabulo::messages {

inline constexpr std::string_view data_not_found = "DATA= section not found in PX file";

// "VALUES and CODES count mismatch for dimension '<name>': <n> values vs <m> codes"
inline constexpr std::string_view count_mismatch_head =
    "VALUES and CODES count mismatch for dimension '";
inline constexpr std::string_view count_mismatch_values = "': ";
inline constexpr std::string_view count_mismatch_codes = " values vs ";
inline constexpr std::string_view count_mismatch_tail = " codes";

// "select filter references unknown dimension(s): a, b; value(s): d=x, d=y"
inline constexpr std::string_view select_unknown_head = "select filter references unknown ";
inline constexpr std::string_view select_unknown_dimensions = "dimension(s): ";
inline constexpr std::string_view select_unknown_values = "value(s): ";
inline constexpr std::string_view select_unknown_join = "; ";
inline constexpr std::string_view select_item_join = ", ";

// "the CSV delimiter is one ASCII character other than '\"', CR and LF, not ';;'"
inline constexpr std::string_view csv_delimiter =
    "the CSV delimiter is one ASCII character other than '\"', CR and LF, not ";

// A range of the data section that could not be read again where it was
// found (the input changed or stopped seeking).
inline constexpr std::string_view range_seek_failed = "the data section could not be read again at a range";

// "DATA section holds <n> values for <m> cells"
inline constexpr std::string_view value_count_head = "DATA section holds ";
inline constexpr std::string_view value_count_middle = " values for ";
inline constexpr std::string_view value_count_tail = " cells";
// Decoded reading: "the data section ends after 8 of 8064 values (line 14)"
// and "values beyond the cube's 8064 cells start at line 90".
inline constexpr std::string_view data_ends_head = "the data section ends after ";
inline constexpr std::string_view data_ends_of = " of ";
inline constexpr std::string_view data_ends_values = " values (line ";
inline constexpr std::string_view data_beyond_head = "values beyond the cube's ";
inline constexpr std::string_view data_beyond_start = " cells start at line ";
// In place of the count of a cube whose cells UINT64_MAX cannot count.
inline constexpr std::string_view more_cells_than_counted = "more than 18446744073709551615";

// "metadata statement at byte offset <n> is longer than <m> bytes"
inline constexpr std::string_view statement_too_long_head = "metadata statement at byte offset ";
inline constexpr std::string_view statement_too_long_tail = " is longer than ";
inline constexpr std::string_view bytes_unit = " bytes";
// "metadata past <m> bytes without a DATA= line"
inline constexpr std::string_view metadata_too_long_head = "metadata past ";
inline constexpr std::string_view metadata_too_long_tail = " bytes without a DATA= line";

// Decoded reading: 'a quote closes "regi" and "on" follows; a list item must
// be one quoted string', placed where the quote stands.
inline constexpr std::string_view stray_quote_head = "a quote closes \"";
inline constexpr std::string_view stray_quote_middle = "\" and \"";
inline constexpr std::string_view stray_quote_tail =
    "\" follows; a list item must be one quoted string";
// For a value that is one text: 'a quote closes "persons" and "UNITS[sv]"
// follows; a ';' is missing before it' when a statement seems to follow,
// else '...; a text is quoted strings only'.
inline constexpr std::string_view stray_quote_text_tail = "\" follows; a text is quoted strings only";
inline constexpr std::string_view stray_quote_statement_tail = "\" follows; a ';' is missing before it";
// check: 'the item say "hi" is not quoted; a text item must be one quoted string'
inline constexpr std::string_view unquoted_item_head = "the item ";
inline constexpr std::string_view unquoted_item_tail =
    " is not quoted; a text item must be one quoted string";
inline constexpr std::string_view quote_never_closed = "a quote opened here is never closed";
inline constexpr std::string_view quote_not_closed_on_line =
    "a quote opened here is not closed on its line";

inline constexpr std::string_view write_failed = "Failed to write output file";

// get_last_error of an Arrow stream stopped by an interrupt.
inline constexpr const char* interrupted = "interrupted";

// Decoded reading.
inline constexpr std::string_view unknown_encoding = "unknown encoding '";
// "encoding 'utf-16' cannot write a PX file: ..."
inline constexpr std::string_view no_ascii_syntax_head = "encoding '";
inline constexpr std::string_view no_ascii_syntax_tail =
    "' cannot write a PX file: the format's ASCII syntax does not stand in it byte for byte";
inline constexpr std::string_view invalid_bytes_head = "bytes not valid in ";
inline constexpr std::string_view invalid_bytes_offset = " at byte offset ";
// "bytes not valid in utf-8 at byte offset 17"
inline std::string invalid_bytes_at(std::string_view encoding, std::uint64_t offset) {
    std::string message(invalid_bytes_head);
    message += encoding;
    message += invalid_bytes_offset;
    message += std::to_string(offset);
    return message;
}
inline constexpr std::string_view invalid_bytes_in_value = " in the data value '";
inline constexpr std::string_view invalid_bytes_hint =
    "; the text is in another encoding: name it (encoding=, --encoding)";
// "bytes not valid in utf-8 on data line 3 in the data value '...'"; and
// "value '\x1a' on data line 3 is neither a number nor a data symbol"
inline constexpr std::string_view on_data_line = " on data line ";
inline constexpr std::string_view unknown_language_head = "unknown language '";
inline constexpr std::string_view unknown_language_available = "'; available: ";
inline constexpr std::string_view no_languages = "(none declared)";
inline constexpr std::string_view translated_stub_mismatch =
    "STUB/HEADING in language '";
inline constexpr std::string_view translated_stub_mismatch_tail =
    "' do not list as many dimensions as the default language";
// "language 'sv' names 2 dimensions 'x' but gives 1 VALUES statement(s) for them"
inline constexpr std::string_view name_clash_head = "language '";
inline constexpr std::string_view name_clash_names = "' names ";
inline constexpr std::string_view name_clash_dimensions = " dimensions '";
inline constexpr std::string_view name_clash_gives = "' but gives ";
inline constexpr std::string_view name_clash_tail = " statement(s) for them";
// "no STUB or HEADING statement names a dimension"
inline constexpr std::string_view no_dimensions = "no STUB or HEADING statement names a dimension";
// "'region' has no VALUES statement"
inline constexpr std::string_view no_values_head = "'";
inline constexpr std::string_view no_values_tail = "' has no VALUES statement";
// "'regionx' is not a dimension: no STUB or HEADING names it"
inline constexpr std::string_view not_a_dimension_head = "'";
inline constexpr std::string_view not_a_dimension_tail =
    "' is not a dimension: no STUB or HEADING names it";
// "the translation lists 3 values where the default language lists 4"
inline constexpr std::string_view translated_values_head = "the translation lists ";
inline constexpr std::string_view translated_values_middle = " values where the default language lists ";
inline constexpr std::string_view translated_values_tail = "";
inline constexpr std::string_view too_many_cells =
    "cube has more than 18446744073709551615 cells";
inline constexpr std::string_view not_a_number_head = "value '";
inline constexpr std::string_view not_a_number_cell = "' of cell ";
inline constexpr std::string_view not_a_number_tail = " is neither a number nor a data symbol";
// "value '1e400' of cell a, b is a number too large for float64"
inline constexpr std::string_view number_overflow_tail = " is a number too large for float64";
inline constexpr std::string_view number_underflow_tail =
    " is a number too small for float64: not 0, it would read as 0";
// values as decimals of DECIMALS' scale
inline constexpr std::string_view number_beyond_scale_tail =
    " has more decimals than DECIMALS declares";
inline constexpr std::string_view number_too_many_digits_tail =
    " has more digits than decimal128 holds (38)";
// check: past a hundred such values, one warning counts the rest
// "123 more values from line 90 on are neither numbers nor data symbols"
inline constexpr std::string_view more_not_numbers_from = " more values from line ";
inline constexpr std::string_view more_not_numbers_tail = " on are neither numbers nor data symbols";
// check: past a hundred problems of one family, one problem counts the rest:
// "3999900 more statements given again from line 102 on".
inline constexpr std::string_view more_problems_middle = " more ";
inline constexpr std::string_view more_problems_from = " from line ";
inline constexpr std::string_view more_problems_tail = " on";
// The families, in the plural.
inline constexpr std::string_view family_stray_quotes = "texts that go on after their closing quote";
inline constexpr std::string_view family_unquoted_items = "text items not quoted";
inline constexpr std::string_view family_unclosed_quotes = "quotes never closed";
inline constexpr std::string_view family_unknown_keywords = "statements of keywords the format does not list";
inline constexpr std::string_view family_given_again = "statements given again";
inline constexpr std::string_view family_forms = "values not in their keyword's form";
inline constexpr std::string_view family_stand_ins = "translations missing, the default language's standing in";
inline constexpr std::string_view family_untranslated = "languages without a statement of their own";
inline constexpr std::string_view family_structure = "statements that do not make one cube";
inline constexpr std::string_view family_timeval = "TIMEVAL statements that count other than their VALUES";
inline constexpr std::string_view family_long_lines = "lines longer than the format's lines";
inline constexpr std::string_view family_other = "other problems";
inline constexpr std::string_view jsonstat_needs_decoded =
    "JSON-stat output needs the decoded reading";

// "text 'Å' cannot be written in iso-8859-7"
inline constexpr std::string_view unencodable_head = "text '";
inline constexpr std::string_view unencodable_tail = "' cannot be written in ";

// "statement 'X' cannot be written in a PX file that reads back alike"
inline constexpr std::string_view unwritable_statement_head = "statement '";
inline constexpr std::string_view unwritable_statement_tail =
    "' cannot be written in a PX file that reads back alike";

// "...; the item 'a"b' holds a quote"
inline constexpr std::string_view unwritable_item_head = "; the item '";
inline constexpr std::string_view unwritable_item_tail = "' holds a quote";

// "the PX file written would not read back: line 19, VALUES: ..."
inline constexpr std::string_view unreadable_output_head = "the PX file written would not read back: ";
// "data value 'x"y' cannot be written in a PX file that reads back alike"
inline constexpr std::string_view unwritable_value_head = "data value '";

// KEYS.
inline constexpr std::string_view keys_not_in_stub_head = "KEYS names '";
inline constexpr std::string_view keys_not_in_stub_tail = "', which is not a stub dimension";
inline std::string keys_not_in_stub(std::string_view name) {
    std::string message(keys_not_in_stub_head);
    message += name;
    message += keys_not_in_stub_tail;
    return message;
}
inline constexpr std::string_view keys_row_head = "KEYS row on data line ";
inline constexpr std::string_view keys_reread_failed =
    "Failed to read input file: cannot seek back to a KEYS row";
inline constexpr std::string_view keys_unknown_key = ": unknown key '";
inline constexpr std::string_view keys_unknown_key_for = "' for dimension '";
inline constexpr std::string_view keys_duplicate_row = ": row given twice";
inline constexpr std::string_view keys_short_row = ": too few keys";
inline constexpr std::string_view keys_value_count_head = ": ";
inline constexpr std::string_view keys_value_count_middle = " values where the heading has ";
inline constexpr std::string_view keys_value_count_tail = " cells";
inline constexpr std::string_view keys_too_many_cells =
    "KEYS file whose cube has more cells than can be counted";

// PX files written from a table.
inline constexpr std::string_view table_no_dimension = "no dimension: stub and heading are both empty, and the table carries no tabulo metadata";
// "dimension 'x' is named twice in stub and heading"
inline constexpr std::string_view table_named_twice_head = "dimension '";
inline constexpr std::string_view table_named_twice_tail = "' is named twice in stub and heading";
// "column 'x' not found; the data has columns: a, b"
// "the data has two columns named 'region'"
inline constexpr std::string_view table_column_twice_head = "the data has two columns named '";
inline constexpr std::string_view table_column_twice_tail = "'";
inline constexpr std::string_view table_no_column_head = "column '";
inline constexpr std::string_view table_no_column_tail = "' not found; the data has columns: ";
// "column 'year' holds float64; dimension columns must be text or integers"
inline constexpr std::string_view table_column_type_head = "column '";
inline constexpr std::string_view table_column_type_middle = "' holds ";
inline constexpr std::string_view table_dimension_type_tail =
    "; dimension columns must be text, categoricals of text or integers";
inline constexpr std::string_view table_value_type_tail =
    "; the value column must hold numbers (integers, floats, decimals) or text holding them";
inline constexpr std::string_view table_status_type_tail = "; the status column must hold text";
// "column 'sex' is used by no dimension, nor as the value or the status"
inline constexpr std::string_view table_unused_column_head = "column '";
inline constexpr std::string_view table_unused_column_tail =
    "' is used by no dimension, nor as the value or the status";
// "the times of 'month' are in no scale's form ('2023-01'): A1 CCYY, ..."
inline constexpr std::string_view table_time_form_head = "the times of '";
inline constexpr std::string_view table_time_form_middle = "' are in no scale's form ('";
inline constexpr std::string_view table_time_form_tail =
    "'): A1 CCYY, H1 CCYYH, Q1 CCYYQ, M1 CCYYMM, W1 CCYYWW; give the scale";
inline constexpr std::string_view table_bad_time_scale =
    "the time scale must be one of A1, H1, Q1, M1, W1";
// "the time dimension 'x' is not a dimension"
inline constexpr std::string_view table_time_not_dimension_head = "the time dimension '";
inline constexpr std::string_view table_time_not_dimension_tail = "' is not in stub or heading";
// "LAST-UPDATED '2024' is not a date CCYYMMDD hh:mm"
inline constexpr std::string_view table_bad_date_tail = " is not a date written CCYYMMDD hh:mm";
// "dimension column 'x' holds a null"
inline constexpr std::string_view table_null_key_head = "dimension column '";
inline constexpr std::string_view table_null_key_tail = "' holds a null";
// "column 'x' holds an index that names no dictionary entry"
inline constexpr std::string_view table_bad_entry_tail = "' holds an index that names no dictionary entry";
// "value 'abc' of column 'value' is not a number"
inline constexpr std::string_view table_not_number_head = "value '";
inline constexpr std::string_view table_not_number_middle = "' of column '";
inline constexpr std::string_view table_not_number_tail = "' is not a number";
inline constexpr std::string_view table_number_overflow_tail = "' is a number too large for float64";
inline constexpr std::string_view table_number_underflow_tail =
    "' is a number too small for float64: not 0, it would read as 0";
// "cell region=North, year=2020 is given twice"
inline constexpr std::string_view table_duplicate_head = "cell ";
inline constexpr std::string_view table_duplicate_tail = " is given twice";
// "code 'N' of dimension 'region' comes with two labels: 'North' and 'Nord'"
inline constexpr std::string_view table_two_labels_head = "code '";
inline constexpr std::string_view table_two_labels_dimension = "' of dimension '";
inline constexpr std::string_view table_two_labels_middle = "' comes with two labels: '";
inline constexpr std::string_view table_two_labels_and = "' and '";
// "value 'x' of dimension 'd' is not among the values given for it"
inline constexpr std::string_view table_unlisted_head = "value '";
inline constexpr std::string_view table_unlisted_middle = "' of dimension '";
inline constexpr std::string_view table_unlisted_tail = "' is not among the values given for it";
// "values given for 'x', which is not a dimension"
inline constexpr std::string_view table_not_dimension_head = "values given for '";
inline constexpr std::string_view table_not_dimension_tail = "', which is not a dimension";
inline constexpr std::string_view table_listed_twice_tail = "' is listed twice in the values given for it";
// "dimension 'x' has no values"
inline constexpr std::string_view table_empty_dimension_head = "dimension '";
inline constexpr std::string_view table_empty_dimension_tail = "' has no values";
// "cell region=North has the value 5 and the status 'p': a PX cell holds one"
inline constexpr std::string_view table_value_and_status_middle = " has both a value and the status '";
inline constexpr std::string_view table_value_and_status_tail = "': a PX cell holds one or the other";
inline constexpr std::string_view table_too_many_symbols = "more than 250 different status symbols";
inline constexpr std::string_view table_bad_missing =
    "the missing symbol must be one to six dots";
inline constexpr std::string_view table_bad_decimals = "decimals must be from 0 to 15";
inline constexpr std::string_view table_too_many_cells = "the table has more cells than memory can index";
// "the data stream failed: reason"
inline constexpr std::string_view table_stream_failed = "the data stream failed: ";
// CSV tables.
inline constexpr std::string_view csv_no_header = "no header row";
// "3 fields where the header has 4"
inline constexpr std::string_view csv_field_count_middle = " fields where the header has ";
inline constexpr std::string_view csv_unclosed_quote = "a quoted field is not closed";
inline constexpr std::string_view csv_bad_quote = "a quote inside a field that is not quoted";
inline constexpr std::string_view csv_not_utf8 =
    "bytes that are not UTF-8; the text is in another encoding: name it (--encoding)";
inline constexpr std::string_view csv_header_twice_head = "column '";
inline constexpr std::string_view csv_header_twice_tail = "' appears twice in the header row";
// Statements given as text.
inline constexpr std::string_view statements_bad_json =
    "the JSON statements are not a list of objects with \"keyword\" and \"value\"";
inline constexpr std::string_view statements_no_keyword = "a statement without a keyword";

}  // namespace tabulo::messages
