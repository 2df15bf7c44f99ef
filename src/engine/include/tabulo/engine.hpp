// Public interface of the PC-Axis conversion engine.
//
// The engine knows nothing of Python or files: it reads byte streams and
// writes to sinks. A conversion has two phases: read_metadata() reads the
// statements up to the data line into one cube_metadata, decoded once; an
// export then reads the data section, from the same stream position or from
// a fresh stream positioned at metadata.data_offset, and hands every cell to
// a sink (CSV text, or column batches for Arrow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tabulo {

// Dimension name -> requested codes or labels. Byte strings, compared byte
// for byte (UTF-8 in the decoded reading); an empty map means no selection.
using select_map = std::unordered_map<std::string, std::vector<std::string>>;

// What went wrong, for whoever reports it: each front-end maps a kind to
// its exception class, exit status and message prefix through one table
// (tabulo/error_table.hpp), never by the message's text.
enum class error_kind : std::uint8_t {
    file,         // reading or writing a file or stream failed
    encoding,     // unknown character set, or bytes not valid in it
    syntax,       // a statement that cannot be parsed as written
    structure,    // statements that do not make one cube
    data,         // the data section does not hold one value per cell
    selection,    // a selection names what the cube lacks
    usage,        // the caller asked for what cannot be done
    limit,        // past a bound of the reader or of an output format
    archive,      // compressed data or an archive that cannot be read
    interrupted,  // stopped at the user's request
};

// Where in the input an error stands: line 1-based, 0 when unknown; column
// 1-based, 0 when unknown; the statement's keyword, "" when none.
struct error_place {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string keyword;
};

// Every failure the engine reports. Messages can carry names taken from the
// file, which may hold NUL or bytes that are not UTF-8: what() stops at the
// first NUL like any C string, message() keeps every byte.
class conversion_error : public std::runtime_error {
public:
    // `place_length`: bytes at the start of `message` that say its place
    // ("line 15, STUB: ").
    explicit conversion_error(std::string message, error_kind kind = error_kind::file,
                              error_place place = {}, std::size_t place_length = 0);
    const std::string& message() const noexcept { return details_->message; }
    // The message without the place it starts with, for whoever shows the
    // place apart.
    std::string_view text() const noexcept {
        return std::string_view(details_->message).substr(details_->place_length);
    }
    error_kind kind() const noexcept { return kind_; }
    const error_place& place() const noexcept { return details_->place; }

private:
    struct details {
        std::string message;
        error_place place;
        std::size_t place_length;
    };
    static std::shared_ptr<const details> make_details(std::string message, error_place place,
                                                       std::size_t place_length);
    error_kind kind_;
    // Shared so that copying the exception cannot throw.
    std::shared_ptr<const details> details_;
};

// A problem with what the file says (as opposed to reading or writing it):
// bad data counts, unknown encodings, bytes invalid in the encoding, unknown
// languages, malformed KEYS rows, unknown select names.
class content_error : public conversion_error {
public:
    content_error(std::string message, error_kind kind, error_place place = {},
                  std::size_t place_length = 0)
        : conversion_error(std::move(message), kind, std::move(place), place_length) {}
};

// What a reading finds wrong with a file. An error means the file cannot be
// read as meant; a warning that it can, but something is off.
enum class severity : std::uint8_t { error, warning };

struct problem {
    problem() = default;
    // Out of line: g++ 12 at -O3 takes the place's text, built in the
    // caller's braces, for uninitialised where this is inlined.
    problem(tabulo::severity severity_, error_kind kind_, error_place place_, std::string message_,
            std::string_view rule_, std::vector<std::string> languages_ = {});

    tabulo::severity severity = severity::error;
    error_kind kind = error_kind::structure;
    error_place place;
    std::string message;  // without the place
    std::string_view rule;  // the id of the rule it breaks, "PX203": one of check_rules()
    // The languages whose cube shows it, when the file has several; empty
    // when it is the statements' own, whatever the language.
    std::vector<std::string> languages;
};

// A rule of a check. Its id never changes meaning; its severity follows the
// readers: an error is what makes opening or an export refuse the file or
// read it otherwise than written, a warning what every reader tolerates.
struct check_rule {
    std::string_view id;     // "PX203"
    tabulo::severity severity;
    std::string_view name;   // "duplicate-code"
    std::string_view checks;  // what it checks, one sentence
    std::string_view documented;  // where the format's documentation says so
};

// Every rule, sorted by id: the one table of them.
std::span<const check_rule> check_rules() noexcept;

// Which rules a check reports: ids or prefixes of ids ("PX2"). No
// selection keeps every rule; an ignored one is dropped all the same.
class rule_filter {
public:
    // `items`: ids or prefixes, comma-separated. Throws content_error
    // (usage) for one that no rule's id starts with.
    void select(std::string_view items);
    void ignore(std::string_view items);
    bool keeps(std::string_view rule) const noexcept;

private:
    std::vector<std::string> selected_;
    std::vector<std::string> ignored_;
};

// What names a file's table among the files of a folder: its MATRIX, and
// the text and languages it is published in.
struct table_identity {
    std::string matrix;                  // "" when none
    std::string encoding;                // what the text was decoded from
    std::vector<std::string> languages;  // LANGUAGES, else LANGUAGE, else none
};

// The rules across the files of a folder: each checked file's name and
// table handed in turn.
class files_check {
public:
    // The problem of the file just checked with the ones before, if any.
    std::optional<problem> add(const std::string& file, const table_identity& identity);

private:
    struct seen {
        std::string file;
        table_identity table;
    };
    std::unordered_map<std::string, std::vector<seen>> with_matrix_;
};

// The problem a failure that stops the reading makes, its rule chosen by
// its kind.
problem problem_of(const conversion_error& failure);

// Receives each problem of a check, in file order.
using problem_handler = std::function<void(const problem&)>;

// Thrown by whoever feeds the engine (an input's interrupt hook) to stop the
// work at the user's request. Not a conversion_error: nothing is wrong with
// the file. An Arrow stream answers EINTR for it.
class interrupted : public std::exception {
public:
    const char* what() const noexcept override;
};

// A list of byte strings stored back to back in one buffer. Dimensions may
// have millions of values; one buffer plus end offsets costs a fraction of a
// std::string per item and keeps the items of a row close.
class string_list {
public:
    void push_back(std::string_view item) {
        bytes_.append(item);
        ends_.push_back(bytes_.size());
    }

    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }

    // The view stays valid until the next push_back.
    std::string_view operator[](std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return {bytes_.data() + begin, ends_[i] - begin};
    }

private:
    std::string bytes_;
    std::vector<std::size_t> ends_;
};

// How the file is read.
enum class reading {
    // Bytes pass through undecoded; only "." and "\".\"" are missing; data
    // tokens are separated by white space and the first ';' ends the section;
    // statement keys are matched as the original converter matched them.
    raw,
    // The format as its publishers write it: character sets, languages,
    // subkeys, the missing-value and nil symbols, KEYS, and data values
    // separated by space, tab, line ends, ',' or ';'.
    decoded,
};

// What reading a file means: the cube's choices, fixed when its metadata is
// read. The defaults are convert()'s behaviour.
struct read_choices {
    tabulo::reading reading = reading::raw;
    std::string encoding;  // decoded: "" detects, else an iconv name
    std::string language;  // decoded: "" is the file's default language
};

// What one export of a cube writes.
struct export_choices {
    bool include_codes = false;
    bool include_labels = true;
    bool skip_empty = false;  // no row for a missing value (nil is a value)
    bool status = false;      // decoded: a column with the symbol that stood in the file
    select_map select;
    // CSV only: the field separator, one ASCII character other than '"',
    // CR and LF; and a UTF-8 byte order mark first, for spreadsheet programs.
    std::string delimiter = ",";
    bool bom = false;
    // Arrow only (decoded reading): the time dimension's columns as the
    // first day of each period, and the values as decimals of the scale of
    // DECIMALS, read exactly from their text.
    bool time_as_date = false;
    bool decimal_values = false;
};

// Every choice of convert(): how the file is read and what is written.
struct options : read_choices, export_choices {};

// One statement of the metadata: KEYWORD[language]("subkey",...)=values.
// In the decoded reading every text is UTF-8.
struct statement {
    std::string keyword;
    std::string language;              // "" when the keyword has no [xx]
    std::vector<std::string> subkeys;  // the quoted items in parentheses
    string_list values;                // list items, quotes removed; TLIST(...) kept whole
    std::uint64_t line = 0;            // where it starts in the file, 1-based; 0 when unknown
};

struct dimension {
    std::string name;
    // Shared: a name that appears several times in STUB/HEADING holds its
    // lists once.
    std::shared_ptr<const string_list> labels;
    std::shared_ptr<const string_list> codes;  // the labels when the file has no codes
    bool has_codes = false;
    bool in_heading = false;
    std::string time_scale;  // decoded: A1, H1, Q1, M1 or W1 from TIMEVAL, else ""
    // A stub dimension of a KEYS file read in another language than its
    // default: the labels and codes of the default language, which the
    // rows' keys name. Null otherwise.
    std::shared_ptr<const string_list> default_labels;
    std::shared_ptr<const string_list> default_codes;

    std::size_t size() const noexcept { return labels->size(); }
};

// How the data section names its rows when the file has KEYS.
enum class key_kind : std::uint8_t { none, codes, labels };

struct cube_metadata {
    std::vector<dimension> dimensions;  // cube order: the last varies fastest
    tabulo::reading reading = reading::raw;  // how the statements were read
    // Decoded reading only below.
    std::string encoding;                // what the text was decoded from
    std::string language;                // the language read, "" when none is declared
    std::vector<std::string> languages;  // LANGUAGES, else LANGUAGE, else none
    std::vector<statement> statements;   // every statement, in file order
    std::vector<std::string> missing_symbols;  // data tokens that mean "no value"
    std::vector<std::string> nil_symbols;      // data tokens that mean an exact zero
    std::vector<key_kind> keys;  // per dimension; empty without KEYS
    // Bytes from the start of the input to the first byte of the data section.
    std::uint64_t data_offset = 0;
    // The line of "DATA=", 1-based: data line N is file line data_line + N.
    std::uint64_t data_line = 0;

    // What the statements say of the cube as a whole, in the language read,
    // worked out once for every front-end (decoded reading): a text split
    // over several strings is joined; "" where the file says nothing.
    std::string title;     // TITLE
    std::string contents;  // CONTENTS
    std::string units;     // UNITS
    std::string decimals;  // DECIMALS, as written
    // The dimension CONTVARIABLE names, or -1. With one, per content value:
    // its UNITS("value"), else `units`; its PRECISION("dim","value"), else
    // `decimals`.
    std::ptrdiff_t content_dimension = -1;
    std::vector<std::string> content_units;
    std::vector<std::string> content_decimals;

    // Positions in `statements` by keyword, language and subkeys: the first
    // one of each such key, and per statement the next one with its key
    // (npos after the last). Built by index_statements().
    std::unordered_map<std::string, std::size_t> first_with_key;
    std::vector<std::size_t> next_with_key;

    // The product of the dimensions' sizes; saturates at UINT64_MAX.
    std::uint64_t cells() const noexcept;
    // Whether that product exceeds UINT64_MAX (and no dimension is empty).
    bool cells_overflow() const noexcept;
    // The first statement with this keyword in the language read (falling
    // back to the unsuffixed one) and these subkeys; null when absent.
    const statement* find(std::string_view keyword,
                          const std::vector<std::string>& subkeys = {}) const;
    // The same in `language`: KEYWORD[language](subkeys), else the
    // unsuffixed statement that readers of that language fall back on.
    const statement* find_in(std::string_view keyword, std::string_view language,
                             const std::vector<std::string>& subkeys = {}) const;
    // The first statement KEYWORD[suffix](subkeys), exactly; "" is the
    // unsuffixed form. Null when absent.
    const statement* find_exact(std::string_view keyword, std::string_view suffix,
                                const std::vector<std::string>& subkeys) const;
    // Fills first_with_key and next_with_key, in time linear in the
    // statements; read_metadata() does it. Without it the look-ups scan.
    // `poll`, when given, is called every few thousand statements.
    void index_statements(const std::function<void()>& poll = {});
};

// Bounds on the metadata that no real file reaches (the largest hold a few
// tens of megabytes): past them an input with no data line, such as a
// device that never ends, fails instead of filling memory. The metadata
// counts its bytes and, per statement, a fixed cost for what is kept of it,
// so that many tiny statements are bounded too.
struct metadata_bounds {
    std::size_t statement_bytes = std::size_t{256} << 20;  // one statement
    std::uint64_t metadata_bytes = std::uint64_t{1} << 30;  // everything before the data
    std::uint64_t statement_cost = 256;
};

// Reads the statements from the current position of `input` (its first
// byte) up to and including "DATA=". The input is left on the first byte of
// the data section. Reads byte by byte through the buffer, never seeks.
// `poll`, when given, is called every few thousand statements and
// dimensions: it may throw to stop a long reading (Ctrl-C).
//
// Throws content_error ("DATA= section not found in PX file", count
// mismatches, metadata past `bounds`, and in the decoded reading unknown
// encodings or languages, bytes invalid in the encoding and cubes of more
// than UINT64_MAX cells). Stream exceptions pass through.
cube_metadata read_metadata(std::streambuf& input, const read_choices& choices,
                            const std::function<void()>& poll = {},
                            const metadata_bounds& bounds = {});

// Reads the whole file in the decoded reading, every language, metadata and
// data, and hands each problem found to `on_problem` in file order instead
// of stopping at the first error. Memory stays flat in the data's size.
// Stream exceptions pass through; what stops the reading (no data line, an
// unknown encoding) is the last problem handed over.
// `table`, when given, receives what names the file's table (its MATRIX ""
// when none), for the checks that compare files.
void check_px(std::streambuf& input, const std::string& encoding,
              const problem_handler& on_problem, const std::function<void()>& poll = {},
              table_identity* table = nullptr);

// One table of a database, for a catalog: what names it, its shape and what
// a check finds, from the one reading a check makes. Texts are UTF-8, in
// the file's default language.
struct catalog_entry {
    std::string matrix;                  // "" when none
    std::string title;
    std::vector<std::string> languages;  // LANGUAGES, else LANGUAGE, else none
    struct dimension_size {
        std::string name;
        std::uint64_t size = 0;
    };
    std::vector<dimension_size> dimensions;
    std::uint64_t cells = 0;
    // The first and last code of the time dimension (the one TIMEVAL
    // names); "" without one.
    std::string time_first;
    std::string time_last;
    std::string last_updated;  // LAST-UPDATED, the latest of them per content
    std::string units;         // UNITS, or each content's, "; "-separated
    std::uint64_t errors = 0;
    std::uint64_t warnings = 0;
    std::vector<std::string> rules;  // of the problems, sorted, each once

    // Counts a problem found apart (across files, or opening the source).
    void add(const problem& found);
};

// check_px's reading, gathered into a catalog entry; `table` as for check_px.
catalog_entry catalog_px(std::streambuf& input, const std::string& encoding,
                         const std::function<void()>& poll = {}, table_identity* table = nullptr);

// How each cell's value reads, in the decoded reading.
enum class value_kind : std::uint8_t { number, missing, nil };

// The seam between the data reader and an output. A sink receives every
// selected cell in cube order; `position` holds one index per dimension.
// `text` is the value's text without quotes, valid only during the call.
class cell_sink {
public:
    virtual ~cell_sink() = default;
    virtual void on_cell(const std::uint64_t* position, std::string_view text, value_kind kind) = 0;
};

// Writes the cube as CSV: a header line, then one row per selected cell.
// `input` must stand on the first byte of the data section. Returns the
// number of rows written.
//
// Throws content_error when the select map names an unknown dimension or
// value (the header is written by then) and when the data section holds
// fewer or more values than the cube has cells (the rows before are written).
// A short write to `output` throws conversion_error "Failed to write
// output file". Stream exceptions pass through.
std::uint64_t write_csv(const cube_metadata& metadata, std::streambuf& input,
                        std::streambuf& output, const export_choices& choices);

// Opens a fresh input positioned on the first byte of the data section
// (metadata.data_offset bytes from the start of the file).
using data_opener = std::function<std::unique_ptr<std::streambuf>()>;

// How many threads read one data section, and the length of the ranges it is
// cut into (0: 1 MiB; a section of one range reads on one thread).
struct reading_threads {
    unsigned threads = 1;
    std::uint64_t range_bytes = 0;
};

// write_csv with `threads` above one: a dense data section (decoded reading,
// no KEYS) whose input seeks is cut into ranges at line ends, read on that
// many threads (`open_more` opening the inputs past `input`), and written in
// file order: the same bytes, rows and errors as on one thread. A section
// that cannot be cut so (a quoted value or control bytes across a cut, a
// count unlike the cells) reads on one thread.
std::uint64_t write_csv(const cube_metadata& metadata, std::streambuf& input,
                        std::streambuf& output, const export_choices& choices,
                        const reading_threads& threads, const data_opener& open_more);

// An output stream buffer that lets write_csv compose rows in its own put
// area, sparing a copy of every byte. room(count) returns where `count` free
// bytes begin, handing the put area's contents on first when they do not fit
// (which may throw as a write does); null when `count` exceeds what the
// area can ever hold. advance(count) takes that many composed bytes.
class composing_buf : public std::streambuf {
public:
    char* room(std::size_t count) {
        if (static_cast<std::size_t>(epptr() - pptr()) < count && !make_room(count)) {
            return nullptr;
        }
        return pptr();
    }
    void advance(std::size_t count) noexcept { pbump(static_cast<int>(count)); }
    // Free bytes in the put area now.
    std::size_t free_room() const noexcept { return static_cast<std::size_t>(epptr() - pptr()); }

protected:
    // Hands the put area on and answers whether `count` bytes fit now.
    virtual bool make_room(std::size_t count) = 0;
};

// Feeds the selected cells of the data section to `sink`, in batches: each
// call to next() reads on until `sink` has received at least `batch_cells`
// cells or the data is done. Errors as for write_csv.
class cell_reader {
public:
    cell_reader(const cube_metadata& metadata, std::streambuf& input, const export_choices& choices);
    ~cell_reader();
    cell_reader(const cell_reader&) = delete;
    cell_reader& operator=(const cell_reader&) = delete;

    // Answers false once every cell was handled; no cell is delivered then.
    bool next(cell_sink& sink, std::uint64_t batch_cells);
    // Per dimension, whether a position may appear in the output.
    const std::vector<std::vector<std::uint8_t>>& allowed_positions() const noexcept;

private:
    struct state;
    std::unique_ptr<state> state_;
};

// Throws content_error, as an export would, when `select` names an unknown
// dimension or a value that matches nothing: lets a caller refuse a
// selection before any data is read.
void check_selection(const cube_metadata& metadata, const select_map& select);

// The column names of an export, in order: per dimension its code and/or
// label column, then "value" (and "status"). In the decoded reading names
// are made unique with a "_2", "_3", ... suffix.
std::vector<std::string> column_names(const cube_metadata& metadata, const export_choices& choices);

// convert(): reads `input` from its first byte and writes CSV to `output`.
void run_conversion(std::istream& input, std::ostream& output, const options& choices);

}  // namespace tabulo
