// A PX file from a table in long form read through the Arrow C stream
// interface. The batches are held as they came (the data once); every
// dimension's values are known only at the end, as VALUES come before DATA.
// A first pass learns the values and checks the rows; a second writes the
// cells: straight from the batches when the rows came in cube order, else
// through one 8-byte slot and one state byte per cell placed in cube order.
#include "tabulo/table_px.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/messages.hpp"
#include "base/number_text.hpp"
#include "base/period_text.hpp"
#include "sinks/px_statements.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

namespace {

namespace msg = messages;

// ---- Columns

enum class kind : std::uint8_t {
    utf8, large_utf8, string_view, dictionary,
    i8, u8, i16, u16, i32, u32, i64, u64,
    f32, f64, decimal, null, other
};

bool is_integer(kind k) { return k >= kind::i8 && k <= kind::u64; }
bool is_string(kind k) { return k == kind::utf8 || k == kind::large_utf8 || k == kind::string_view; }

kind plain_kind(std::string_view format) {
    if (format == "u") return kind::utf8;
    if (format == "U") return kind::large_utf8;
    if (format == "vu") return kind::string_view;
    if (format == "c") return kind::i8;
    if (format == "C") return kind::u8;
    if (format == "s") return kind::i16;
    if (format == "S") return kind::u16;
    if (format == "i") return kind::i32;
    if (format == "I") return kind::u32;
    if (format == "l") return kind::i64;
    if (format == "L") return kind::u64;
    if (format == "f") return kind::f32;
    if (format == "g") return kind::f64;
    if (format == "n") return kind::null;
    return kind::other;
}

// An Arrow format string in the words dataframe libraries print ("g" ->
// float64, "tsu:UTC" -> timestamp[us, UTC]).
std::string type_words(const ArrowSchema& schema) {
    const std::string_view format = schema.format != nullptr ? schema.format : "";
    if (schema.dictionary != nullptr) {
        return "a categorical of " + type_words(*schema.dictionary);
    }
    static constexpr std::pair<std::string_view, std::string_view> plain[] = {
        {"n", "null"}, {"b", "bool"}, {"c", "int8"}, {"C", "uint8"}, {"s", "int16"}, {"S", "uint16"},
        {"i", "int32"}, {"I", "uint32"}, {"l", "int64"}, {"L", "uint64"}, {"e", "float16"},
        {"f", "float32"}, {"g", "float64"}, {"z", "binary"}, {"Z", "large binary"}, {"vz", "binary view"},
        {"u", "string"}, {"U", "large string"}, {"vu", "string view"}, {"tdD", "date32"},
        {"tdm", "date64"}, {"tts", "time32[s]"}, {"ttm", "time32[ms]"}, {"ttu", "time64[us]"},
        {"ttn", "time64[ns]"}, {"tDs", "duration[s]"}, {"tDm", "duration[ms]"}, {"tDu", "duration[us]"},
        {"tDn", "duration[ns]"}, {"tiM", "interval[months]"}, {"tiD", "interval[days, ms]"},
        {"tin", "interval[months, days, ns]"}, {"+l", "list"}, {"+L", "large list"}, {"+vl", "list view"},
        {"+vL", "large list view"}, {"+s", "struct"}, {"+m", "map"}, {"+r", "run-end encoded"}};
    for (const auto& [code, words] : plain) {
        if (format == code) {
            return std::string(words);
        }
    }
    if (format.starts_with("ts") && format.size() >= 4 && format[3] == ':') {
        const std::string_view unit = format[2] == 's' ? "s" : format[2] == 'm' ? "ms" : format[2] == 'u' ? "us" : "ns";
        const std::string_view zone = format.substr(4);
        return "timestamp[" + std::string(unit) + (zone.empty() ? "" : ", " + std::string(zone)) + "]";
    }
    if (format.starts_with("d:")) {
        return "decimal(" + std::string(format.substr(2)) + ")";
    }
    if (format.starts_with("w:")) {
        return "fixed-size binary(" + std::string(format.substr(2)) + ")";
    }
    if (format.starts_with("+w:")) {
        return "fixed-size list(" + std::string(format.substr(3)) + ")";
    }
    if (format.starts_with("+u")) {
        return "union";
    }
    return "the Arrow type '" + std::string(format) + "'";
}

// A column's type from its schema: a dictionary keeps its index kind and
// the kind of its values.
struct column_type {
    kind k = kind::other;
    kind index = kind::other;   // dictionary
    kind values = kind::other;  // dictionary
    int scale = 0;              // decimal
    int bits = 128;             // decimal
    std::string format;
    std::string words;          // for messages
};

column_type type_of(const ArrowSchema& schema) {
    column_type type;
    type.format = schema.format != nullptr ? schema.format : "";
    type.words = type_words(schema);
    if (schema.dictionary != nullptr) {
        type.k = kind::dictionary;
        type.index = plain_kind(type.format);
        type.values = plain_kind(schema.dictionary->format != nullptr ? schema.dictionary->format : "");
        if (!is_integer(type.index) || !is_string(type.values)) {
            type.k = kind::other;
        }
        return type;
    }
    type.k = plain_kind(type.format);
    // "d:precision,scale[,bit width]"
    if (type.format.starts_with("d:")) {
        const std::string_view rest = std::string_view(type.format).substr(2);
        const std::size_t comma = rest.find(',');
        const std::size_t second = comma == std::string_view::npos ? comma : rest.find(',', comma + 1);
        const std::string_view scale_text =
            comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1, second - comma - 1);
        const std::string_view bits_text =
            second == std::string_view::npos ? std::string_view("128") : rest.substr(second + 1);
        const auto [stop, error] = std::from_chars(scale_text.data(), scale_text.data() + scale_text.size(), type.scale);
        const auto [bits_stop, bits_error] =
            std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), type.bits);
        if (error == std::errc() && stop == scale_text.data() + scale_text.size() && bits_error == std::errc() &&
            (type.bits == 32 || type.bits == 64 || type.bits == 128) && type.scale >= 0 && type.scale <= 38) {
            type.k = kind::decimal;
        }
    }
    return type;
}

bool is_null(const ArrowArray& a, std::int64_t i) {
    if (a.null_count == 0 || a.n_buffers == 0 || a.buffers[0] == nullptr) {
        return false;
    }
    const std::int64_t bit = a.offset + i;
    return (static_cast<const std::uint8_t*>(a.buffers[0])[bit >> 3] >> (bit & 7) & 1) == 0;
}

template <class T>
T fixed_at(const ArrowArray& a, std::int64_t i) {
    T value;
    std::memcpy(&value, static_cast<const char*>(a.buffers[1]) + (a.offset + i) * static_cast<std::int64_t>(sizeof(T)),
                sizeof(T));
    return value;
}

std::int64_t signed_at(kind k, const ArrowArray& a, std::int64_t i) {
    switch (k) {
        case kind::i8: return fixed_at<std::int8_t>(a, i);
        case kind::u8: return fixed_at<std::uint8_t>(a, i);
        case kind::i16: return fixed_at<std::int16_t>(a, i);
        case kind::u16: return fixed_at<std::uint16_t>(a, i);
        case kind::i32: return fixed_at<std::int32_t>(a, i);
        case kind::u32: return fixed_at<std::uint32_t>(a, i);
        default: return fixed_at<std::int64_t>(a, i);
    }
}

std::string_view string_at(kind k, const ArrowArray& a, std::int64_t i) {
    const std::int64_t j = a.offset + i;
    if (a.length == 0 && a.n_buffers > 2 && a.buffers[1] == nullptr) {
        return {};
    }
    if (k == kind::utf8) {
        const auto* offsets = static_cast<const std::int32_t*>(a.buffers[1]);
        const auto* data = static_cast<const char*>(a.buffers[2]);
        return {data + offsets[j], static_cast<std::size_t>(offsets[j + 1] - offsets[j])};
    }
    if (k == kind::large_utf8) {
        const auto* offsets = static_cast<const std::int64_t*>(a.buffers[1]);
        const auto* data = static_cast<const char*>(a.buffers[2]);
        return {data + offsets[j], static_cast<std::size_t>(offsets[j + 1] - offsets[j])};
    }
    // A view: its length, then the text inline up to 12 bytes, else a
    // prefix, the data buffer's number and the offset in it.
    const char* view = static_cast<const char*>(a.buffers[1]) + j * 16;
    std::int32_t length = 0;
    std::memcpy(&length, view, 4);
    if (length <= 12) {
        return {view + 4, static_cast<std::size_t>(length)};
    }
    std::int32_t buffer = 0;
    std::int32_t offset = 0;
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    return {static_cast<const char*>(a.buffers[2 + buffer]) + offset, static_cast<std::size_t>(length)};
}

// ---- Cells

// A cell's state: which of the slot's forms it holds, or a symbol.
enum cell_state : std::uint8_t {
    absent = 0, f64 = 1, i64 = 2, u64 = 3, f32 = 4, null_value = 5,
    decimal = 6,  // unscaled, in the value column's scale
    first_symbol = 7
};
constexpr std::size_t max_symbols = 250;

struct cell {
    std::uint8_t state;
    std::uint64_t bits;
};

// `length` digits written with a point before the last `places` of them,
// padded with zeros after "0." when they are fewer.
char* place_point(char* end, const char* digits, std::size_t length, std::size_t places) {
    if (length <= places) {
        *end++ = '0';
        *end++ = '.';
        end = std::fill_n(end, places - length, '0');
        return std::copy(digits, digits + length, end);
    }
    end = std::copy(digits, digits + length - places, end);
    if (places != 0) {
        *end++ = '.';
        end = std::copy(digits + length - places, digits + length, end);
    }
    return end;
}

// Most statistics hold few decimals: a value that is m / 10^k for the
// smallest k up to 4 is written as m with k decimals, which is its shortest
// exact form (below 2^49 / 10^k, numbers of k decimals are further apart than
// doubles, so no shorter text reads back as it). Parsing m / 10^k rounds the
// exact quotient once, as the division does. 0 when the value is not such.
std::size_t format_few_decimals(double v, char* out) {
    constexpr double powers[] = {1, 10, 100, 1000, 10000};
    constexpr double limit = 562949953421312.0;  // 2^49
    for (int k = 0; k < 5; ++k) {
        const double p = powers[k];
        const double scaled = v * p;
        if (!(scaled > -limit && scaled < limit)) {
            return 0;
        }
        // Rounded to the nearest integer, ties to even, as nearbyint does in
        // the default mode, without a call: exact below 2^51.
        constexpr double shifter = 6755399441055744.0;  // 1.5 * 2^52
        const double rounded = (scaled + shifter) - shifter;
        if (rounded / p != v) {
            continue;
        }
        const auto m = static_cast<std::int64_t>(rounded);
        std::uint64_t magnitude = m < 0 ? static_cast<std::uint64_t>(-m) : static_cast<std::uint64_t>(m);
        // Digits from the last, the point after k of them ("0.05" for 5 and k 2).
        // Built backwards to the middle of the buffer, copied whole: a fixed
        // copy costs no call. `out` has room for it.
        char digits[48];
        char* const last = digits + 24;
        char* first = last;
        if (k != 0) {
            for (int j = 0; j < k; ++j) {
                *--first = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            }
            *--first = '.';
        }
        do {
            *--first = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (m < 0 || (m == 0 && std::signbit(v))) {
            *--first = '-';
        }
        std::memcpy(out, first, 24);
        return static_cast<std::size_t>(last - first);
    }
    return 0;
}

// Shortest text that reads back as the same number, without an exponent;
// a decimal with the digits of its scale.
std::size_t format_number(const cell& c, char* out, std::size_t room, int scale = 0) {
    char* end = out;
    switch (c.state) {
        case decimal: {
            const auto unscaled = static_cast<std::int64_t>(c.bits);
            char digits[32];
            // The magnitude as unsigned: INT64_MIN has no positive int64.
            const std::uint64_t magnitude =
                unscaled < 0 ? ~static_cast<std::uint64_t>(unscaled) + 1 : static_cast<std::uint64_t>(unscaled);
            const std::size_t length =
                static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
            if (unscaled < 0) {
                *end++ = '-';
            }
            end = place_point(end, digits, length, static_cast<std::size_t>(scale));
            (void)room;
            break;
        }
        case f64: {
            double v;
            std::memcpy(&v, &c.bits, sizeof v);
            if (const std::size_t n = format_few_decimals(v, out); n != 0) {
                return n;
            }
            end = std::to_chars(out, out + room, v, std::chars_format::fixed).ptr;
            break;
        }
        case f32: {
            float v;
            const auto narrow = static_cast<std::uint32_t>(c.bits);
            std::memcpy(&v, &narrow, sizeof v);
            end = std::to_chars(out, out + room, v, std::chars_format::fixed).ptr;
            break;
        }
        case i64:
            end = std::to_chars(out, out + room, static_cast<std::int64_t>(c.bits)).ptr;
            break;
        default:
            end = std::to_chars(out, out + room, c.bits).ptr;
            break;
    }
    return static_cast<std::size_t>(end - out);
}

int decimals_of(std::string_view text) {
    const std::size_t point = text.find('.');
    return point == std::string_view::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

bool is_dots(std::string_view text) {
    return !text.empty() && text.size() <= 6 && text.find_first_not_of('.') == std::string_view::npos;
}

// ---- Dimensions

// A dictionary told by its buffers: batches that share one are looked up once.
struct dictionary_id {
    const void* offsets = nullptr;
    const void* data = nullptr;
    std::int64_t offset = -1;
    std::int64_t length = -1;
    bool operator==(const dictionary_id&) const = default;
};

dictionary_id identity(const ArrowArray& a) {
    return {a.n_buffers > 1 ? a.buffers[1] : nullptr, a.n_buffers > 2 ? a.buffers[2] : nullptr,
            a.offset, a.length};
}

// Look-ups by string_view, without making a string per row.
struct text_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};
template <class T>
using text_map = std::unordered_map<std::string, T, text_hash, std::equal_to<>>;

struct dimension_state {
    std::string name;
    int key_column = -1;    // codes when has_codes, else labels
    int label_column = -1;  // with codes: the labels, when a column holds them
    bool has_codes = false;
    bool fixed = false;     // values given: no other may appear
    bool seen = false;      // a batch was read: a dictionary's order is taken once
    text_map<std::uint32_t> index;
    string_list keys;
    std::vector<std::string> labels;         // with codes
    std::vector<std::uint8_t> label_known;   // with codes
    std::uint64_t stride = 0;
    // Per batch: a dictionary's index -> position (or -1), and with a
    // dictionary of labels the label index already checked per position.
    dictionary_id cached_dictionary;
    std::vector<std::int64_t> dictionary_positions;
    dictionary_id checked_dictionary;
    std::vector<std::int64_t> checked_label;

    std::size_t size() const noexcept { return keys.size(); }
    std::string_view label(std::size_t p) const {
        return has_codes ? std::string_view(labels[p]) : keys[p];
    }
};

// The current local time as the format writes its dates.
std::string now_as_px_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d %H:%M", &local);
    return text;
}

bool is_px_date(std::string_view text) {
    if (text.size() != 14 || text[8] != ' ' || text[11] != ':') {
        return false;
    }
    for (const std::size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 13}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// The scale in which every time reads as a period: CCYY, CCYYMM, CCYYQ (or
// with the period's letter: 2024Q1, 2024K1, 2024M01, 2024H1, 2024W05); ""
// when none does, or when halves and quarters both do (20241, 20242).
std::string scale_of_times(const string_list& times) {
    const auto fits = [&](std::string_view scale) {
        for (std::size_t i = 0; i < times.size(); ++i) {
            if (!read_period(times[i], scale)) {
                return false;
            }
        }
        return times.size() != 0;
    };
    for (const char* scale : {"A1", "M1"}) {
        if (fits(scale)) {
            return scale;
        }
    }
    const bool quarters = fits("Q1");
    const bool halves = fits("H1");
    if (quarters != halves) {
        return quarters ? "Q1" : "H1";
    }
    return !quarters && fits("W1") ? "W1" : "";
}

struct held_batch {
    ArrowArray array{};
    std::uint64_t first_row = 0;
    held_batch() = default;
    held_batch(const held_batch&) = delete;
    held_batch& operator=(const held_batch&) = delete;
    ~held_batch() {
        if (array.release != nullptr) {
            array.release(&array);
        }
    }
};

// The statements of the file written: those kept from the metadata, and
// those made here with their texts held.
struct header_items {
    std::deque<std::vector<std::string>> subkey_store;
    std::deque<string_list> value_store;
    std::vector<header_item> items;

    void add(std::string_view keyword, std::string_view language, std::vector<std::string> subkeys,
             string_list values) {
        subkey_store.push_back(std::move(subkeys));
        value_store.push_back(std::move(values));
        items.push_back({keyword, language, &subkey_store.back(), &value_store.back(),
                         rank_of(keyword) * 2, language.empty() ? 0 : 2});
    }
};

string_list one(std::string_view text) {
    string_list list;
    list.push_back(text);
    return list;
}

// The first statement KEYWORD[language](subkeys) of the metadata given.
const statement* find_given(const std::vector<statement>& metadata, std::string_view keyword,
                            std::string_view language, const std::vector<std::string>& subkeys) {
    for (const statement& s : metadata) {
        if (s.keyword == keyword && s.language == language && s.subkeys == subkeys) {
            return &s;
        }
    }
    return nullptr;
}

// A decimal value column's entry, held as its 64-bit unscaled integer;
// `text` says so when it does not fit.
cell decimal_at(const column_type& type, const ArrowArray& values, std::int64_t i, std::string_view& text) {
    // Little-endian words: the low one holds the value when the
    // high ones only extend its sign.
    const char* at = static_cast<const char*>(values.buffers[1]) +
                     (values.offset + i) * (type.bits / 8);
    std::int64_t low = 0;
    if (type.bits == 32) {
        std::int32_t narrow = 0;
        std::memcpy(&narrow, at, 4);
        low = narrow;
    } else {
        std::memcpy(&low, at, 8);
    }
    bool fits = true;
    for (int word = 1; word < type.bits / 64; ++word) {
        std::int64_t high = 0;
        std::memcpy(&high, at + word * 8, 8);
        fits = fits && high == (low < 0 ? -1 : 0);
    }
    cell c{decimal, static_cast<std::uint64_t>(low)};
    if (!fits) {
        text = "(a decimal of more than 18 digits)";
    }
    return c;
}

// A value given as text (spaces around it dropped): a whole number as an
// integer, else a float; a data symbol stays in `text`, and so does what is
// no number, with why in `out_of_range`.
cell parsed_text(std::string_view& text, number_form& out_of_range) {
    cell c{null_value, 0};
    double real = 0;
    if (text.empty()) {
        text = {};
        return c;
    }
    const number_form form = read_number(text, real);
    if (form == number_form::number) {
        // Whole numbers as integers, exact past 2^53.
        const std::string_view digits = text.front() == '+' ? text.substr(1) : text;
        const char* end = digits.data() + digits.size();
        std::int64_t whole = 0;
        if (auto [stop, error] = std::from_chars(digits.data(), end, whole);
            error == std::errc() && stop == end) {
            c = {i64, static_cast<std::uint64_t>(whole)};
        } else {
            c = {f64, 0};
            std::memcpy(&c.bits, &real, sizeof real);
        }
        text = {};
    } else if (form == number_form::other && (is_dots(text) || text == "-")) {
        // A data symbol where a number would stand, kept.
    } else {
        c.state = f64;  // the caller reports it
        out_of_range = form;
    }
    return c;
}

class table_writer {
public:
    table_writer(ArrowArrayStream& stream, const table_px_options& choices,
                 const std::function<void()>& poll)
        : stream_(stream), choices_(choices), poll_(poll) {}

    ~table_writer() {
        if (schema_.release != nullptr) {
            schema_.release(&schema_);
        }
    }

    std::uint64_t write(std::streambuf& output);

private:
    [[noreturn]] void fail_stream(int code) {
        if (code == EINTR) {
            throw interrupted();
        }
        const char* reason = stream_.get_last_error != nullptr ? stream_.get_last_error(&stream_) : nullptr;
        std::string message(msg::table_stream_failed);
        message += reason != nullptr ? reason : std::strerror(code);
        throw conversion_error(std::move(message), error_kind::data);
    }

    void resolve_columns();
    int column(const std::string& name) const;
    void read_batches();
    void learn(const held_batch& batch);
    std::uint32_t position(dimension_state& d, const ArrowArray& batch, std::int64_t i,
                           std::uint64_t row, std::string& scratch, bool learning);
    std::string_view key_text(const column_type& type, const ArrowArray& a, std::int64_t i,
                              std::string& scratch) const;
    cell value_at(const ArrowArray& batch, std::int64_t i, std::uint64_t row);
    cell symbol_cell(const cell& c, std::string_view symbol, const ArrowArray& batch, std::int64_t i,
                     std::uint64_t row);
    std::string cell_name(const std::vector<std::uint32_t>& positions) const;
    // Fills columns_: per dimension, the position of `rows` rows of `batch`
    // from `first` on.
    // Rows are placed a chunk at a time, whatever the batches' size.
    static constexpr std::int64_t chunk_rows = 65536;
    void batch_positions(const held_batch& batch, std::int64_t first, std::int64_t rows, bool learning);
    std::int64_t dictionary_entry(const column_type& type, const ArrowArray& a, std::int64_t i,
                                  std::uint64_t row, int c) const;
    std::string time_scale(const dimension_state& d) const;
    struct names_plan;
    names_plan plan_names() const;
    std::optional<string_list> translated_values(names_plan& plan, const statement& s, std::size_t d) const;
    void write_statements(px_output& out);
    std::set<std::string> keep_given(names_plan& plan, header_items& header) const;
    void add_structure(names_plan& plan, header_items& header) const;
    void add_required(const std::set<std::string>& present, header_items& header) const;
    std::uint64_t write_data(px_output& out);
    struct float_text;
    void format_floats(const ArrowArray& values, std::int64_t from, std::int64_t to, std::uint64_t cell,
                       std::uint64_t row_cells, float_text& text) const;
    void write_floats(px_output& out, std::uint64_t row_cells);

    ArrowArrayStream& stream_;
    const table_px_options& choices_;
    const std::function<void()>& poll_;
    ArrowSchema schema_{};
    std::vector<std::string> column_names_;
    std::vector<column_type> column_types_;
    std::vector<dimension_state> dims_;
    std::size_t heading_start_ = 0;
    int value_column_ = -1;
    int status_column_ = -1;
    std::deque<held_batch> batches_;
    std::uint64_t rows_ = 0;
    std::vector<std::string> symbols_;
    text_map<std::uint8_t> symbol_index_;
    int decimals_ = 0;
    int value_scale_ = 0;  // a decimal value column's
    bool count_decimals_ = false;
    // The value column is float64 or float32 and no status column gives symbols.
    bool plain_floats_ = false;
    kind values_kind_ = kind::other;
    // Cube order: each row the next cell, where a dimension wraps at the size
    // it has in the end.
    bool ordered_ = true;
    std::vector<std::uint32_t> previous_;
    std::vector<std::int64_t> wrap_;
    std::vector<std::uint32_t> positions_;
    std::vector<std::vector<std::uint32_t>> columns_;  // one batch's positions
    std::string comma_scratch_;  // a decimal comma's number, with a point
};

int table_writer::column(const std::string& name) const {
    for (std::size_t c = 0; c < column_names_.size(); ++c) {
        if (column_names_[c] == name) {
            // Two columns of the name: which one is meant cannot be told.
            if (std::find(column_names_.begin() + static_cast<std::ptrdiff_t>(c) + 1, column_names_.end(), name) !=
                column_names_.end()) {
                std::string message(msg::table_column_twice_head);
                message += name;
                message += msg::table_column_twice_tail;
                throw table_error(std::move(message), table_error::no_row);
            }
            return static_cast<int>(c);
        }
    }
    std::string message(msg::table_no_column_head);
    message += name;
    message += msg::table_no_column_tail;
    for (std::size_t c = 0; c < column_names_.size(); ++c) {
        message += c == 0 ? "" : ", ";
        message += column_names_[c];
    }
    throw table_error(std::move(message), table_error::no_row);
}

void table_writer::resolve_columns() {
    if (const int code = stream_.get_schema(&stream_, &schema_); code != 0) {
        fail_stream(code);
    }
    for (std::int64_t c = 0; c < schema_.n_children; ++c) {
        const ArrowSchema& child = *schema_.children[c];
        column_names_.emplace_back(child.name != nullptr ? child.name : "");
        column_types_.push_back(type_of(child));
    }
    const auto type_error = [&](int c, std::string_view tail) {
        std::string message(msg::table_column_type_head);
        message += column_names_[static_cast<std::size_t>(c)];
        message += msg::table_column_type_middle;
        message += column_types_[static_cast<std::size_t>(c)].words;
        message += tail;
        throw table_error(std::move(message), table_error::no_row);
    };
    std::set<std::string> named;
    for (const auto* list : {&choices_.stub, &choices_.heading}) {
        if (list == &choices_.heading) {
            heading_start_ = dims_.size();
        }
        for (const std::string& name : *list) {
            if (!named.insert(name).second) {
                std::string message(msg::table_named_twice_head);
                message += name;
                message += msg::table_named_twice_tail;
                throw table_error(std::move(message), table_error::no_row);
            }
            dimension_state& d = dims_.emplace_back();
            d.name = name;
            const auto code = choices_.codes.find(name);
            const auto label = choices_.labels.find(name);
            d.has_codes = code != choices_.codes.end();
            if (d.has_codes) {
                d.key_column = column(code->second);
                if (label != choices_.labels.end()) {
                    d.label_column = column(label->second);
                } else if (std::find(column_names_.begin(), column_names_.end(), name) !=
                           column_names_.end()) {
                    d.label_column = column(name);
                }
            } else {
                d.key_column = column(label != choices_.labels.end() ? label->second : name);
            }
            for (const int c : {d.key_column, d.label_column}) {
                if (c < 0) {
                    continue;
                }
                const kind k = column_types_[static_cast<std::size_t>(c)].k;
                if (!is_string(k) && !is_integer(k) && k != kind::dictionary) {
                    type_error(c, msg::table_dimension_type_tail);
                }
            }
        }
    }
    if (dims_.empty()) {
        throw table_error(std::string(msg::table_no_dimension), table_error::no_row);
    }
    for (const auto& fixed_order : choices_.values) {
        // Named, not bound: clang 14 cannot capture a structured binding in a lambda.
        const std::string& name = fixed_order.first;
        const auto& order = fixed_order.second;
        const auto found = std::find_if(dims_.begin(), dims_.end(),
                                        [&](const dimension_state& d) { return d.name == name; });
        if (found == dims_.end()) {
            std::string message(msg::table_not_dimension_head);
            message += name;
            message += msg::table_not_dimension_tail;
            throw table_error(std::move(message), table_error::no_row);
        }
        found->fixed = true;
        for (const std::string& key : order) {
            if (!found->index.try_emplace(key, static_cast<std::uint32_t>(found->keys.size())).second) {
                std::string message(msg::table_unlisted_head);
                message += key;
                message += msg::table_listed_twice_tail;
                throw table_error(std::move(message), table_error::no_row);
            }
            found->keys.push_back(key);
            if (found->has_codes) {
                found->labels.push_back(key);
                found->label_known.push_back(0);
            }
        }
    }
    value_column_ = column(choices_.value);
    value_scale_ = column_types_[static_cast<std::size_t>(value_column_)].scale;
    {
        const kind k = column_types_[static_cast<std::size_t>(value_column_)].k;
        if (!is_string(k) && !is_integer(k) && k != kind::f32 && k != kind::f64 && k != kind::decimal &&
            k != kind::null) {
            type_error(value_column_, msg::table_value_type_tail);
        }
    }
    if (!choices_.status.empty()) {
        status_column_ = column(choices_.status);
        const kind k = column_types_[static_cast<std::size_t>(status_column_)].k;
        if (!is_string(k) && k != kind::dictionary && k != kind::null) {
            type_error(status_column_, msg::table_status_type_tail);
        }
    }
    if (choices_.refuse_unused_columns) {
        std::vector<std::uint8_t> used(column_names_.size(), 0);
        for (const dimension_state& d : dims_) {
            for (const int c : {d.key_column, d.label_column}) {
                if (c >= 0) {
                    used[static_cast<std::size_t>(c)] = 1;
                }
            }
        }
        used[static_cast<std::size_t>(value_column_)] = 1;
        if (status_column_ >= 0) {
            used[static_cast<std::size_t>(status_column_)] = 1;
        }
        for (std::size_t c = 0; c < used.size(); ++c) {
            if (used[c] == 0) {
                std::string message(msg::table_unused_column_head);
                message += column_names_[c];
                message += msg::table_unused_column_tail;
                throw table_error(std::move(message), table_error::no_row);
            }
        }
    }
    if (!choices_.time.empty() && std::none_of(dims_.begin(), dims_.end(), [&](const dimension_state& d) {
            return d.name == choices_.time;
        })) {
        std::string message(msg::table_time_not_dimension_head);
        message += choices_.time;
        message += msg::table_time_not_dimension_tail;
        throw table_error(std::move(message), table_error::no_row);
    }
    previous_.assign(dims_.size(), 0);
    wrap_.assign(dims_.size(), -1);
    positions_.assign(dims_.size(), 0);
}

// The dictionary index at row `i`, checked: a producer's fault must not
// read past the dictionary.
std::int64_t table_writer::dictionary_entry(const column_type& type, const ArrowArray& a, std::int64_t i,
                                            std::uint64_t row, int c) const {
    const std::int64_t entry = signed_at(type.index, a, i);
    if (entry < 0 || entry >= a.dictionary->length || is_null(*a.dictionary, entry)) {
        std::string message(msg::table_no_column_head);
        message += column_names_[static_cast<std::size_t>(c)];
        message += msg::table_bad_entry_tail;
        throw table_error(std::move(message), row);
    }
    return entry;
}

std::string_view table_writer::key_text(const column_type& type, const ArrowArray& a,
                                        std::int64_t i, std::string& scratch) const {
    if (is_string(type.k)) {
        return string_at(type.k, a, i);
    }
    if (type.k == kind::u64) {
        scratch = std::to_string(fixed_at<std::uint64_t>(a, i));
    } else {
        scratch = std::to_string(signed_at(type.k, a, i));
    }
    return scratch;
}

std::uint32_t table_writer::position(dimension_state& d, const ArrowArray& batch, std::int64_t i,
                                     std::uint64_t row, std::string& scratch, bool learning) {
    const ArrowArray& keys = *batch.children[d.key_column];
    const column_type& type = column_types_[static_cast<std::size_t>(d.key_column)];
    const auto refuse_null = [&](std::int64_t column) {
        std::string message(msg::table_null_key_head);
        message += column_names_[static_cast<std::size_t>(column)];
        message += msg::table_null_key_tail;
        throw table_error(std::move(message), row);
    };
    if (is_null(keys, i)) {
        refuse_null(d.key_column);
    }
    const auto find_or_add = [&](std::string_view key) -> std::uint32_t {
        const auto found = d.index.find(key);
        if (found != d.index.end()) {
            return found->second;
        }
        if (d.fixed || !learning) {
            std::string message(msg::table_unlisted_head);
            message += key;
            message += msg::table_unlisted_middle;
            message += d.name;
            message += msg::table_unlisted_tail;
            throw table_error(std::move(message), row);
        }
        const auto p = static_cast<std::uint32_t>(d.keys.size());
        d.index.emplace(key, p);
        d.keys.push_back(key);
        if (d.has_codes) {
            d.labels.emplace_back(key);
            d.label_known.push_back(0);
        }
        return p;
    };
    std::uint32_t p = 0;
    if (type.k == kind::dictionary) {
        const ArrowArray& dictionary = *keys.dictionary;
        const std::int64_t entry = dictionary_entry(type, keys, i, row, d.key_column);
        if (const dictionary_id id = identity(dictionary); !(id == d.cached_dictionary)) {
            d.cached_dictionary = id;
            d.dictionary_positions.assign(static_cast<std::size_t>(dictionary.length), -1);
            // The first dictionary sets the order of a dimension not given one.
            if (learning && !d.seen && !d.fixed) {
                for (std::int64_t e = 0; e < dictionary.length; ++e) {
                    if (!is_null(dictionary, e)) {
                        d.dictionary_positions[static_cast<std::size_t>(e)] =
                            find_or_add(string_at(type.values, dictionary, e));
                    }
                }
            }
        }
        std::int64_t& cached = d.dictionary_positions[static_cast<std::size_t>(entry)];
        if (cached < 0) {
            cached = find_or_add(string_at(type.values, dictionary, entry));
        }
        p = static_cast<std::uint32_t>(cached);
    } else {
        p = find_or_add(key_text(type, keys, i, scratch));
    }
    d.seen = true;
    if (!learning || d.label_column < 0) {
        return p;
    }
    // A code keeps the label it came with first.
    const ArrowArray& labels = *batch.children[d.label_column];
    const column_type& label_type = column_types_[static_cast<std::size_t>(d.label_column)];
    if (is_null(labels, i)) {
        refuse_null(d.label_column);
    }
    std::int64_t label_entry = -1;
    std::string_view label;
    std::string label_scratch;
    if (label_type.k == kind::dictionary) {
        label_entry = dictionary_entry(label_type, labels, i, row, d.label_column);
        const dictionary_id id = identity(*labels.dictionary);
        if (!(id == d.checked_dictionary)) {
            d.checked_dictionary = id;
            d.checked_label.assign(d.size(), -1);
        }
        if (p >= d.checked_label.size()) {
            d.checked_label.resize(d.size(), -1);
        }
        if (d.checked_label[p] == label_entry) {
            return p;
        }
        label = string_at(label_type.values, *labels.dictionary, label_entry);
    } else {
        label = key_text(label_type, labels, i, label_scratch);
    }
    if (d.label_known[p] == 0) {
        d.labels[p] = label;
        d.label_known[p] = 1;
    } else if (d.labels[p] != label) {
        std::string message(msg::table_two_labels_head);
        message += d.keys[p];
        message += msg::table_two_labels_dimension;
        message += d.name;
        message += msg::table_two_labels_middle;
        message += d.labels[p];
        message += msg::table_two_labels_and;
        message += label;
        message += '\'';
        throw table_error(std::move(message), row);
    }
    if (label_entry >= 0) {
        d.checked_label[p] = label_entry;
    }
    return p;
}

cell table_writer::value_at(const ArrowArray& batch, std::int64_t i, std::uint64_t row) {
    cell c{null_value, 0};
    const ArrowArray& values = *batch.children[value_column_];
    const column_type& type = column_types_[static_cast<std::size_t>(value_column_)];
    std::string_view text;  // a number or symbol given as text
    number_form out_of_range = number_form::other;  // why `text` is refused
    if (type.k != kind::null && !is_null(values, i)) {
        switch (type.k) {
            case kind::f64: {
                const double v = fixed_at<double>(values, i);
                if (!std::isnan(v)) {
                    c = {f64, 0};
                    std::memcpy(&c.bits, &v, sizeof v);
                    if (std::isinf(v)) {
                        text = v > 0 ? "inf" : "-inf";
                    }
                }
                break;
            }
            case kind::f32: {
                const float v = fixed_at<float>(values, i);
                if (!std::isnan(v)) {
                    std::uint32_t narrow;
                    std::memcpy(&narrow, &v, sizeof v);
                    c = {f32, narrow};
                    if (std::isinf(v)) {
                        text = v > 0 ? "inf" : "-inf";
                    }
                }
                break;
            }
            case kind::u64:
                c = {u64, fixed_at<std::uint64_t>(values, i)};
                break;
            case kind::decimal:
                c = decimal_at(type, values, i, text);
                break;
            case kind::utf8:
            case kind::large_utf8:
            case kind::string_view: {
                text = string_at(type.k, values, i);
                while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
                while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
                if (choices_.decimal_comma && text.find(',') != std::string_view::npos &&
                    text.find('.') == std::string_view::npos) {
                    comma_scratch_.assign(text);
                    std::replace(comma_scratch_.begin(), comma_scratch_.end(), ',', '.');
                    text = comma_scratch_;
                }
                c = parsed_text(text, out_of_range);
                break;
            }
            default:
                c = {i64, static_cast<std::uint64_t>(signed_at(type.k, values, i))};
                break;
        }
    }
    if (!text.empty() && c.state != null_value) {
        std::string message(msg::table_not_number_head);
        message += text;
        message += msg::table_not_number_middle;
        message += choices_.value;
        message += out_of_range == number_form::overflow    ? msg::table_number_overflow_tail
                   : out_of_range == number_form::underflow ? msg::table_number_underflow_tail
                                                            : msg::table_not_number_tail;
        throw table_error(std::move(message), row);
    }
    std::string_view symbol = text;  // a symbol from a text value column
    bool has_symbol = !text.empty();
    if (status_column_ >= 0) {
        const ArrowArray& status = *batch.children[status_column_];
        const column_type& status_type = column_types_[static_cast<std::size_t>(status_column_)];
        if (status_type.k != kind::null && !is_null(status, i)) {
            if (status_type.k == kind::dictionary) {
                symbol = string_at(status_type.values, *status.dictionary,
                                   dictionary_entry(status_type, status, i, row, status_column_));
            } else {
                symbol = string_at(status_type.k, status, i);
            }
            has_symbol = true;
        }
    }
    if (!has_symbol) {
        return c;
    }
    return symbol_cell(c, symbol, batch, i, row);
}

// The cell of a data symbol: its index among the symbols met, the first
// time it is met given one.
cell table_writer::symbol_cell(const cell& c, std::string_view symbol, const ArrowArray& batch, std::int64_t i,
                               std::uint64_t row) {
    // The symbol stands in the file; a value beside it must be the zero a
    // nil symbol means.
    if (c.state != null_value && c.bits != 0 && !(c.state == f64 && c.bits == (std::uint64_t{1} << 63))) {
        std::vector<std::uint32_t> where(dims_.size());
        std::string scratch;
        for (std::size_t d = 0; d < dims_.size(); ++d) {
            where[d] = position(dims_[d], batch, i, row, scratch, false);
        }
        std::string message(msg::table_duplicate_head);
        message += cell_name(where);
        message += msg::table_value_and_status_middle;
        message += symbol;
        message += msg::table_value_and_status_tail;
        throw table_error(std::move(message), row);
    }
    auto found = symbol_index_.find(symbol);
    if (found == symbol_index_.end()) {
        if (symbols_.size() == max_symbols) {
            throw table_error(std::string(msg::table_too_many_symbols), row);
        }
        if (symbol.find('"') != std::string_view::npos) {
            std::string message(msg::unwritable_value_head);
            message += symbol;
            message += msg::unwritable_statement_tail;
            throw table_error(std::move(message), row);
        }
        found = symbol_index_.emplace(symbol, static_cast<std::uint8_t>(first_symbol + symbols_.size())).first;
        symbols_.emplace_back(symbol);
    }
    return {found->second, 0};
}

std::string table_writer::cell_name(const std::vector<std::uint32_t>& positions) const {
    std::string name;
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        name += d == 0 ? "" : ", ";
        name += dims_[d].name;
        name += '=';
        name += dims_[d].label(positions[d]);
    }
    return name;
}

// Positions of a dictionary column's rows from the cache of its entries;
// `slow` for a row whose entry is not cached yet (or is out of range).
template <class Index, class Slow>
void cached_positions(const Index* indices, std::int64_t count, const std::vector<std::int64_t>& cache,
                      std::uint32_t* out, Slow&& slow) {
    const auto entries = static_cast<std::int64_t>(cache.size());
    for (std::int64_t i = 0; i < count; ++i) {
        const auto entry = static_cast<std::int64_t>(indices[i]);
        if (entry >= 0 && entry < entries && cache[static_cast<std::size_t>(entry)] >= 0) {
            out[i] = static_cast<std::uint32_t>(cache[static_cast<std::size_t>(entry)]);
        } else {
            out[i] = slow(i);
        }
    }
}

void table_writer::batch_positions(const held_batch& batch, std::int64_t first, std::int64_t rows_wanted,
                                   bool learning) {
    const ArrowArray& array = batch.array;
    const auto rows = static_cast<std::size_t>(rows_wanted);
    std::string scratch;
    columns_.resize(dims_.size());
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        dimension_state& dim = dims_[d];
        std::vector<std::uint32_t>& out = columns_[d];
        out.resize(rows);
        // i counts from `first`.
        const auto slow = [&](std::int64_t i) {
            return position(dim, array, first + i, batch.first_row + static_cast<std::uint64_t>(first + i), scratch,
                            learning);
        };
        const ArrowArray& keys = *array.children[dim.key_column];
        const column_type& type = column_types_[static_cast<std::size_t>(dim.key_column)];
        // A dictionary column without labels beside it: one look-up per row
        // in the cache of its entries, which the first row sets up.
        if (type.k != kind::dictionary || dim.label_column >= 0 || keys.null_count != 0) {
            for (std::size_t i = 0; i < rows; ++i) {
                out[i] = slow(static_cast<std::int64_t>(i));
            }
            continue;
        }
        out[0] = slow(0);
        const void* base = keys.buffers[1];
        const std::int64_t from = keys.offset + first + 1;
        const std::int64_t count = rows_wanted - 1;
        switch (type.index) {
            case kind::i8: cached_positions(static_cast<const std::int8_t*>(base) + from, count, dim.dictionary_positions, &out[1], [&](std::int64_t i) { return slow(i + 1); }); break;
            case kind::u8: cached_positions(static_cast<const std::uint8_t*>(base) + from, count, dim.dictionary_positions, &out[1], [&](std::int64_t i) { return slow(i + 1); }); break;
            case kind::i16: cached_positions(static_cast<const std::int16_t*>(base) + from, count, dim.dictionary_positions, &out[1], [&](std::int64_t i) { return slow(i + 1); }); break;
            case kind::u16: cached_positions(static_cast<const std::uint16_t*>(base) + from, count, dim.dictionary_positions, &out[1], [&](std::int64_t i) { return slow(i + 1); }); break;
            case kind::i32: cached_positions(static_cast<const std::int32_t*>(base) + from, count, dim.dictionary_positions, &out[1], [&](std::int64_t i) { return slow(i + 1); }); break;
            case kind::u32: cached_positions(static_cast<const std::uint32_t*>(base) + from, count, dim.dictionary_positions, &out[1], [&](std::int64_t i) { return slow(i + 1); }); break;
            default:
                for (std::int64_t i = 1; i < rows_wanted; ++i) {
                    out[static_cast<std::size_t>(i)] = slow(i);
                }
                break;
        }
    }
}

void table_writer::learn(const held_batch& batch) {
    const ArrowArray& array = batch.array;
    for (std::int64_t i = 0; i < array.length; ++i) {
        const std::uint64_t row = batch.first_row + static_cast<std::uint64_t>(i);
        if (i % chunk_rows == 0) {
            batch_positions(batch, i, std::min(chunk_rows, array.length - i), true);
        }
        for (std::size_t d = 0; d < dims_.size(); ++d) {
            positions_[d] = columns_[d][static_cast<std::size_t>(i % chunk_rows)];
        }
        // A float column alone can only refuse an infinity here; the rest
        // of a value's look (symbols met, decimals counted) waits for what needs it.
        if (plain_floats_ && !count_decimals_) {
            const ArrowArray& values = *array.children[value_column_];
            if ((values_kind_ == kind::f64 ? std::isinf(fixed_at<double>(values, i))
                                           : std::isinf(fixed_at<float>(values, i))) &&
                !is_null(values, i)) {
                value_at(array, i, row);  // throws, naming the row
            }
        } else {
            const cell c = value_at(array, i, row);
            if (count_decimals_ && c.state == decimal) {
                decimals_ = std::min(15, std::max(decimals_, value_scale_));
            } else if (count_decimals_ && (c.state == f64 || c.state == f32) && decimals_ < 15) {
                char text[400];
                decimals_ = std::min(15, std::max(decimals_, decimals_of({text, format_number(c, text, sizeof text)})));
            }
        }
        if (!ordered_) {
            continue;
        }
        if (row == 0) {
            ordered_ = std::all_of(positions_.begin(), positions_.end(), [](std::uint32_t p) { return p == 0; });
        } else {
            std::size_t k = 0;
            while (k < dims_.size() && positions_[k] == previous_[k]) {
                ++k;
            }
            ordered_ = k < dims_.size() && positions_[k] == previous_[k] + 1;
            for (std::size_t j = k + 1; ordered_ && j < dims_.size(); ++j) {
                const std::int64_t size = std::int64_t{previous_[j]} + 1;
                ordered_ = positions_[j] == 0 && (wrap_[j] < 0 || wrap_[j] == size);
                wrap_[j] = size;
            }
        }
        previous_.swap(positions_);  // positions_ is filled afresh for the next row
    }
}

void table_writer::read_batches() {
    for (;;) {
        if (poll_) {
            poll_();
        }
        held_batch& batch = batches_.emplace_back();
        if (const int code = stream_.get_next(&stream_, &batch.array); code != 0) {
            batches_.pop_back();
            fail_stream(code);
        }
        if (batch.array.release == nullptr) {
            batches_.pop_back();
            return;
        }
        batch.first_row = rows_;
        rows_ += static_cast<std::uint64_t>(batch.array.length);
        if (batch.array.length == 0) {
            batches_.pop_back();
            continue;
        }
        learn(batch);
    }
}

// How the metadata given names the table's dimensions, in each language.
struct table_writer::names_plan {
    // "" first, then each language whose STUB or HEADING the metadata gives.
    std::vector<std::string> languages{""};
    // STUB then HEADING, each falling back on the unsuffixed one.
    std::map<std::string, std::vector<std::string>> by_language;
    // The first language whose names hold every dimension of the table.
    std::string language;
    std::set<std::string> dimension_names;
    // Per dimension of the table, its place among the metadata's, if any;
    // per name of the metadata, whether the table has it.
    std::vector<std::ptrdiff_t> place;
    std::vector<std::uint8_t> kept;

    const std::vector<std::string>& names_of(const std::string& in) {
        const auto found = by_language.find(in);
        return found != by_language.end() ? found->second : by_language[""];
    }
    // Whether `name` names, in `in`, a dimension the table does not have.
    bool dropped(const std::string& in, std::string_view name) {
        const std::vector<std::string>& names = names_of(in);
        for (std::size_t k = 0; k < names.size() && k < kept.size(); ++k) {
            if (kept[k] == 0 && names[k] == name) {
                return true;
            }
        }
        return false;
    }
    // A table dimension's name in another language.
    std::string_view name_in(const std::string& in, std::size_t d, const std::vector<dimension_state>& dims) {
        const std::vector<std::string>& names = names_of(in);
        const std::ptrdiff_t k = place[d];
        return k >= 0 && static_cast<std::size_t>(k) < names.size()
                   ? std::string_view(names[static_cast<std::size_t>(k)])
                   : std::string_view(dims[d].name);
    }
};

table_writer::names_plan table_writer::plan_names() const {
    names_plan plan;
    const std::vector<statement>& given = choices_.metadata;
    for (const statement& s : given) {
        if ((s.keyword == "STUB" || s.keyword == "HEADING") && s.subkeys.empty() &&
            std::find(plan.languages.begin(), plan.languages.end(), s.language) == plan.languages.end()) {
            plan.languages.push_back(s.language);
        }
    }
    for (const std::string& language : plan.languages) {
        std::vector<std::string>& names = plan.by_language[language];
        for (const char* keyword : {"STUB", "HEADING"}) {
            const statement* own = find_given(given, keyword, language, {});
            const statement* listed = own != nullptr ? own : find_given(given, keyword, "", {});
            for (std::size_t i = 0; listed != nullptr && i < listed->values.size(); ++i) {
                names.emplace_back(listed->values[i]);
            }
        }
    }
    // The table's dimensions are named in the first language whose
    // dimensions hold them all; the metadata's others are not written.
    for (const dimension_state& d : dims_) {
        plan.dimension_names.insert(d.name);
    }
    for (const std::string& language : plan.languages) {
        const std::vector<std::string>& names = plan.by_language[language];
        if (std::all_of(dims_.begin(), dims_.end(), [&](const dimension_state& d) {
                return std::find(names.begin(), names.end(), d.name) != names.end();
            })) {
            plan.language = language;
            break;
        }
    }
    const std::vector<std::string>& own_names = plan.by_language[plan.language];
    plan.place.assign(dims_.size(), -1);
    plan.kept.assign(own_names.size(), 0);
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        const auto found = std::find(own_names.begin(), own_names.end(), dims_[d].name);
        if (found != own_names.end()) {
            plan.place[d] = found - own_names.begin();
            plan.kept[static_cast<std::size_t>(plan.place[d])] = 1;
        }
    }
    // Metadata that translates the names without naming the dimensions in
    // the table's language lists them in the table's order.
    if (own_names.empty()) {
        for (std::size_t d = 0; d < dims_.size(); ++d) {
            plan.place[d] = static_cast<std::ptrdiff_t>(d);
        }
    }
    return plan;
}

// A translated list of a table dimension's values, for the values the
// table holds; none when one of them is not in the metadata's list.
std::optional<string_list> table_writer::translated_values(names_plan& plan, const statement& s,
                                                           std::size_t d) const {
    // The list the table's values were taken from: the language of its
    // names, else the default one readers fall back on.
    const statement* own = find_given(choices_.metadata, s.keyword, plan.language, {dims_[d].name});
    if (own == nullptr && !plan.language.empty()) {
        own = find_given(choices_.metadata, s.keyword, "", {std::string(plan.name_in("", d, dims_))});
    }
    if (own == nullptr || own->values.size() != s.values.size()) {
        return std::nullopt;
    }
    string_list values;
    const bool codes = s.keyword == "CODES";
    for (std::size_t p = 0; p < dims_[d].size(); ++p) {
        if (codes && !dims_[d].has_codes) {
            return std::nullopt;
        }
        const std::string_view wanted = codes ? std::string_view(dims_[d].keys[p]) : dims_[d].label(p);
        std::size_t at = 0;
        while (at < own->values.size() && own->values[at] != wanted) {
            ++at;
        }
        if (at == own->values.size()) {
            return std::nullopt;
        }
        values.push_back(s.values[at]);
    }
    return values;
}

void table_writer::write_statements(px_output& out) {
    names_plan plan = plan_names();
    header_items header;
    // Unsuffixed keywords without subkeys that the metadata gives.
    const std::set<std::string> present = keep_given(plan, header);
    add_structure(plan, header);
    add_required(present, header);
    write_px_header(out, header.items);
}

// The statements of the metadata given that still hold for the table, in
// their place; answers the unsuffixed keywords without subkeys among them.
std::set<std::string> table_writer::keep_given(names_plan& plan, header_items& header) const {
    std::set<std::string> argument_keywords;
    if (choices_.title) argument_keywords.insert("TITLE");
    if (choices_.contents) argument_keywords.insert("CONTENTS");
    if (choices_.units) argument_keywords.insert("UNITS");
    if (choices_.source) argument_keywords.insert("SOURCE");
    if (choices_.language) argument_keywords.insert("LANGUAGE");
    if (choices_.decimals) argument_keywords.insert("DECIMALS");
    if (choices_.creation_date) argument_keywords.insert("CREATION-DATE");
    if (choices_.last_updated) argument_keywords.insert("LAST-UPDATED");
    std::set<std::string> present;
    std::set<std::string> replaced;
    std::vector<std::string_view> keywords;
    for (const statement& s : choices_.metadata) {
        keywords.emplace_back(s.keyword);
    }
    const std::vector<std::ptrdiff_t> ranks = statement_ranks(keywords);
    for (std::size_t i = 0; i < choices_.metadata.size(); ++i) {
        const statement& s = choices_.metadata[i];
        if (s.keyword == "CHARSET" || s.keyword == "CODEPAGE" || s.keyword == "KEYS" ||
            s.keyword == "DATA") {
            continue;
        }
        const bool plain = s.language.empty() && s.subkeys.empty();
        if (plain && argument_keywords.contains(s.keyword)) {
            continue;
        }
        // The structure comes from the table, in every language.
        if ((s.keyword == "STUB" || s.keyword == "HEADING") && s.subkeys.empty()) {
            continue;
        }
        // The time dimension's scale and times come from the table.
        if (s.keyword == "TIMEVAL" && !choices_.time.empty() && s.language == plan.language &&
            s.subkeys.size() == 1 && s.subkeys[0] == choices_.time) {
            continue;
        }
        // The first list of a dimension's values is the data's; a repeated
        // one, which readers pass over, stays as it was.
        if (s.language == plan.language && (s.keyword == "VALUES" || s.keyword == "CODES") &&
            s.subkeys.size() == 1 && plan.dimension_names.contains(s.subkeys[0]) &&
            replaced.insert(s.keyword + '\n' + s.subkeys[0]).second) {
            continue;
        }
        const std::uint8_t tier = s.language.empty() ? 1 : 2;
        if (s.keyword == "CELLNOTE" || s.keyword == "CELLNOTEX" || s.keyword == "DATANOTECELL") {
            // A value per dimension: kept where it holds for any value of
            // those not written, in the table's order.
            const std::vector<std::string>& names = plan.names_of(s.language);
            if (s.subkeys.size() == names.size() && s.subkeys.size() == plan.kept.size()) {
                bool any = true;
                for (std::size_t k = 0; k < plan.kept.size(); ++k) {
                    any = any && (plan.kept[k] != 0 || s.subkeys[k] == "*");
                }
                if (!any || std::find(plan.place.begin(), plan.place.end(), -1) != plan.place.end()) {
                    continue;
                }
                std::vector<std::string> subkeys;
                for (std::size_t d = 0; d < dims_.size(); ++d) {
                    subkeys.push_back(s.subkeys[static_cast<std::size_t>(plan.place[d])]);
                }
                header.subkey_store.push_back(std::move(subkeys));
                header.items.push_back({s.keyword, s.language, &header.subkey_store.back(), &s.values, ranks[i], tier});
                continue;
            }
        } else if (!s.subkeys.empty() && plan.dropped(s.language, s.subkeys[0])) {
            continue;  // VALUES, CODES, TIMEVAL, ELIMINATION... of a dimension not written
        }
        if (s.keyword == "CONTVARIABLE" && s.subkeys.empty() && !s.values.empty() &&
            plan.dropped(s.language, s.values[0])) {
            continue;
        }
        if (s.language != plan.language && (s.keyword == "VALUES" || s.keyword == "CODES") &&
            s.subkeys.size() == 1) {
            // Another language's list of a table dimension: for the values written.
            const auto d = std::find_if(dims_.begin(), dims_.end(), [&](const dimension_state& dim) {
                return plan.name_in(s.language, static_cast<std::size_t>(&dim - dims_.data()), dims_) == s.subkeys[0];
            });
            if (d != dims_.end()) {
                std::optional<string_list> values = translated_values(plan, s, static_cast<std::size_t>(d - dims_.begin()));
                if (!values) {
                    continue;
                }
                header.value_store.push_back(std::move(*values));
                header.items.push_back({s.keyword, s.language, &s.subkeys, &header.value_store.back(), ranks[i], tier});
                continue;
            }
        }
        if (plain) {
            present.insert(s.keyword);
        }
        header.items.push_back({s.keyword, s.language, &s.subkeys, &s.values, ranks[i], tier});
    }

    return present;
}

// The structure, from the data: STUB, HEADING, VALUES, CODES and TIMEVAL
// in the language of the names, and the other languages' names where the
// metadata gave them.
void table_writer::add_structure(names_plan& plan, header_items& header) const {
    string_list stub;
    string_list heading;
    for (std::size_t d = 0; d < dims_.size(); ++d) {
        (d < heading_start_ ? stub : heading).push_back(dims_[d].name);
    }
    if (!stub.empty()) {
        header.add("STUB", plan.language, {}, std::move(stub));
    }
    if (!heading.empty()) {
        header.add("HEADING", plan.language, {}, std::move(heading));
    }
    // The other languages' names, where the metadata gave them.
    for (const std::string& language : plan.languages) {
        if (language == plan.language) {
            continue;
        }
        string_list translated_stub;
        string_list translated_heading;
        for (std::size_t d = 0; d < dims_.size(); ++d) {
            (d < heading_start_ ? translated_stub : translated_heading).push_back(plan.name_in(language, d, dims_));
        }
        if (!translated_stub.empty() && (language.empty() || find_given(choices_.metadata, "STUB", language, {}) != nullptr)) {
            header.add("STUB", language, {}, std::move(translated_stub));
        }
        if (!translated_heading.empty() && (language.empty() || find_given(choices_.metadata, "HEADING", language, {}) != nullptr)) {
            header.add("HEADING", language, {}, std::move(translated_heading));
        }
    }
    for (const dimension_state& d : dims_) {
        string_list labels;
        for (std::size_t p = 0; p < d.size(); ++p) {
            labels.push_back(d.label(p));
        }
        header.add("VALUES", plan.language, {d.name}, std::move(labels));
    }
    for (const dimension_state& d : dims_) {
        if (d.has_codes) {
            header.add("CODES", plan.language, {d.name}, d.keys);
        }
    }
    for (const dimension_state& d : dims_) {
        if (d.name == choices_.time) {
            string_list times;
            times.push_back("TLIST(" + time_scale(d) + ")");
            for (std::size_t p = 0; p < d.size(); ++p) {
                times.push_back(d.keys[p]);
            }
            header.add("TIMEVAL", plan.language, {d.name}, std::move(times));
        }
    }
}

// What arguments say, and what the format requires and nothing said.
void table_writer::add_required(const std::set<std::string>& present, header_items& header) const {
    const auto say = [&](std::string_view keyword, const std::optional<std::string>& text,
                         std::string_view fallback) {
        if (text) {
            header.add(keyword, "", {}, one(*text));
        } else if (!present.contains(std::string(keyword))) {
            header.add(keyword, "", {}, one(fallback));
        }
    };
    say("AXIS-VERSION", std::nullopt, "2013");
    say("CREATION-DATE", choices_.creation_date, now_as_px_date());
    if (choices_.last_updated) {
        header.add("LAST-UPDATED", "", {}, one(*choices_.last_updated));
    }
    if (choices_.language) {
        header.add("LANGUAGE", "", {}, one(*choices_.language));
    }
    if (choices_.source) {
        header.add("SOURCE", "", {}, one(*choices_.source));
    }
    say("MATRIX", std::nullopt, "TABLE");
    say("SUBJECT-CODE", std::nullopt, "");
    say("SUBJECT-AREA", std::nullopt, "");
    const std::string contents =
        choices_.contents ? *choices_.contents : choices_.title ? *choices_.title : choices_.value;
    say("CONTENTS", choices_.contents, contents);
    if (!present.contains("DESCRIPTION")) {
        std::string title = contents + " by ";
        for (std::size_t d = 0; d < dims_.size(); ++d) {
            title += d == 0 ? "" : d + 1 == dims_.size() ? " and " : ", ";
            title += dims_[d].name;
        }
        say("TITLE", choices_.title, title);
    }
    say("UNITS", choices_.units, "");
    if (choices_.decimals || !present.contains("DECIMALS")) {
        header.add("DECIMALS", "", {}, one(std::to_string(choices_.decimals ? *choices_.decimals : decimals_)));
    }
}

std::string table_writer::time_scale(const dimension_state& d) const {
    if (!choices_.time_scale.empty()) {
        return choices_.time_scale;
    }
    std::string scale = scale_of_times(d.keys);
    if (scale.empty()) {
        std::string message(msg::table_time_form_head);
        message += d.name;
        message += msg::table_time_form_middle;
        message += d.keys.size() != 0 ? std::string_view(d.keys[0]) : std::string_view();
        message += msg::table_time_form_tail;
        throw table_error(std::move(message), table_error::no_row);
    }
    return scale;
}

std::uint64_t table_writer::write_data(px_output& out) {
    std::uint64_t cells = 1;
    std::uint64_t row_cells = 1;
    for (std::size_t d = dims_.size(); d-- > 0;) {
        dims_[d].stride = cells;
        const std::uint64_t size = dims_[d].size();
        if (size != 0 && cells > std::numeric_limits<std::uint64_t>::max() / size) {
            throw table_error(std::string(msg::table_too_many_cells), table_error::no_row);
        }
        cells *= size;
        if (d >= heading_start_) {
            row_cells *= size;
        }
    }
    std::string& text = out.text();
    std::uint64_t in_row = 0;
    // Numbers are formatted straight into a block of their own, handed to
    // the output a block at a time; a number takes at most 330 bytes.
    constexpr std::size_t block = 65536;
    constexpr std::size_t number_room = 400;
    const std::unique_ptr<char[]> buffer(new char[block + number_room + 2]);
    char* const first = buffer.get();
    char* end = first;
    const auto spill = [&] {
        text.append(first, static_cast<std::size_t>(end - first));
        end = first;
        out.flush_if_full();
    };
    const auto put = [&](const cell& c) {
        if (in_row != 0) {
            *end++ = ' ';
        }
        if (c.state == absent || c.state == null_value || c.state >= first_symbol) {
            spill();
            text.push_back('"');
            text += c.state >= first_symbol ? std::string_view(symbols_[c.state - first_symbol])
                                            : std::string_view(choices_.missing);
            text.push_back('"');
        } else {
            end += format_number(c, end, number_room, value_scale_);
        }
        if (++in_row == row_cells) {
            *end++ = '\n';
            in_row = 0;
        }
        if (end - first >= static_cast<std::ptrdiff_t>(block)) {
            spill();
        }
    };
    // In cube order when every row was the next cell, each dimension
    // wrapped at its final size, and the rows fill the cube.
    bool ordered = ordered_ && rows_ == cells;
    for (std::size_t d = 0; ordered && d < dims_.size(); ++d) {
        ordered = wrap_[d] < 0 || static_cast<std::uint64_t>(wrap_[d]) == dims_[d].size();
    }
    if (ordered && plain_floats_ && values_kind_ == kind::f64) {
        write_floats(out, row_cells);
    } else if (ordered) {
        for (const held_batch& batch : batches_) {
            if (poll_) {
                poll_();
            }
            for (std::int64_t i = 0; i < batch.array.length; ++i) {
                put(value_at(batch.array, i, batch.first_row + static_cast<std::uint64_t>(i)));
            }
        }
    } else {
        if (cells > std::numeric_limits<std::size_t>::max() / 9) {
            throw table_error(std::string(msg::table_too_many_cells), table_error::no_row);
        }
        std::vector<std::uint64_t> slots(cells);
        std::vector<std::uint8_t> states(cells, absent);
        for (dimension_state& d : dims_) {
            d.cached_dictionary = {};
        }
        for (const held_batch& batch : batches_) {
            if (poll_) {
                poll_();
            }
            for (std::int64_t i = 0; i < batch.array.length; ++i) {
                const std::uint64_t row = batch.first_row + static_cast<std::uint64_t>(i);
                if (i % chunk_rows == 0) {
                    batch_positions(batch, i, std::min(chunk_rows, batch.array.length - i), false);
                }
                std::uint64_t at = 0;
                for (std::size_t d = 0; d < dims_.size(); ++d) {
                    positions_[d] = columns_[d][static_cast<std::size_t>(i % chunk_rows)];
                    at += positions_[d] * dims_[d].stride;
                }
                if (states[at] != absent) {
                    std::string message(msg::table_duplicate_head);
                    message += cell_name(positions_);
                    message += msg::table_duplicate_tail;
                    throw table_error(std::move(message), row);
                }
                const cell c = value_at(batch.array, i, row);
                states[at] = c.state;
                slots[at] = c.bits;
            }
        }
        batches_.clear();  // the data is placed: its batches go
        for (std::uint64_t at = 0; at < cells; ++at) {
            put({states[at], slots[at]});
        }
    }
    spill();
    if (!text.empty() && text.back() != '\n') {
        text.push_back('\n');
    }
    text += ";\n";
    out.flush();
    return cells;
}

// The text of a run of cells, grown as it fills.
struct table_writer::float_text {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;

    char* room_for(std::size_t n) {
        if (capacity - size < n) {
            const std::size_t grown = std::max(capacity * 2, size + n);
            std::unique_ptr<char[]> larger(new char[grown]);
            if (size != 0) {
                std::memcpy(larger.get(), bytes.get(), size);
            }
            bytes = std::move(larger);
            capacity = grown;
        }
        return bytes.get() + size;
    }
};

// Cells [from, to) of a float64 column, the first being cell `cell` of the
// cube: numbers, or the missing text for NaN and nulls (infinities were
// refused while learning).
void table_writer::format_floats(const ArrowArray& values, std::int64_t from, std::int64_t to, std::uint64_t cell,
                                 std::uint64_t row_cells, float_text& text) const {
    constexpr std::size_t number_room = 400;  // a number takes at most 330 bytes
    std::uint64_t in_row = cell % row_cells;
    text.size = 0;
    const std::size_t missing_room = choices_.missing.size() + 4;
    for (std::int64_t i = from; i < to; ++i) {
        char* end = text.room_for(std::max(number_room, missing_room));
        if (in_row != 0) {
            *end++ = ' ';
        }
        const double v = fixed_at<double>(values, i);
        if (std::isnan(v) || is_null(values, i)) {
            *end++ = '"';
            end = std::copy(choices_.missing.begin(), choices_.missing.end(), end);
            *end++ = '"';
        } else {
            struct cell number{f64, 0};
            std::memcpy(&number.bits, &v, sizeof v);
            end += format_number(number, end, number_room);
        }
        if (++in_row == row_cells) {
            *end++ = '\n';
            in_row = 0;
        }
        text.size = static_cast<std::size_t>(end - text.bytes.get());
    }
}

// A float64 column in cube order: runs of cells formatted on two threads,
// written in order. The formatting is most of a write's time.
void table_writer::write_floats(px_output& out, std::uint64_t row_cells) {
    constexpr std::int64_t run = 65536;
    struct piece {
        const ArrowArray* values;
        std::int64_t from, to;
        std::uint64_t cell;
    };
    std::vector<piece> pieces;
    for (const held_batch& batch : batches_) {
        for (std::int64_t from = 0; from < batch.array.length; from += run) {
            pieces.push_back({batch.array.children[value_column_], from, std::min(batch.array.length, from + run),
                              batch.first_row + static_cast<std::uint64_t>(from)});
        }
    }
    std::string& text = out.text();
    float_text mine;
    float_text theirs;
    const bool two = pieces.size() > 1 && std::thread::hardware_concurrency() > 1;
    for (std::size_t k = 0; k < pieces.size(); k += two ? 2 : 1) {
        if (poll_) {
            poll_();
        }
        std::future<void> other;
        if (two && k + 1 < pieces.size()) {
            const piece& next = pieces[k + 1];
            other = std::async(std::launch::async, [this, &next, row_cells, &theirs] {
                format_floats(*next.values, next.from, next.to, next.cell, row_cells, theirs);
            });
        }
        const piece& own = pieces[k];
        format_floats(*own.values, own.from, own.to, own.cell, row_cells, mine);
        text.append(mine.bytes.get(), mine.size);
        out.flush_if_full();
        if (other.valid()) {
            other.get();
            text.append(theirs.bytes.get(), theirs.size);
            out.flush_if_full();
        }
    }
}

std::uint64_t table_writer::write(std::streambuf& output) {
    if (choices_.decimals && (*choices_.decimals < 0 || *choices_.decimals > 15)) {
        throw table_error(std::string(msg::table_bad_decimals), table_error::no_row);
    }
    if (!is_dots(choices_.missing)) {
        throw table_error(std::string(msg::table_bad_missing), table_error::no_row);
    }
    if (!choices_.time_scale.empty() && (choices_.time_scale.size() != 2 || choices_.time_scale[1] != '1' ||
                                         std::string_view("AHQMW").find(choices_.time_scale[0]) ==
                                             std::string_view::npos)) {
        throw table_error(std::string(msg::table_bad_time_scale), table_error::no_row);
    }
    for (const auto& [keyword, date] : {std::pair{"CREATION-DATE", &choices_.creation_date},
                                        std::pair{"LAST-UPDATED", &choices_.last_updated}}) {
        if (*date && !is_px_date(**date)) {
            throw table_error(std::string(keyword) + " '" + **date + "'" + std::string(msg::table_bad_date_tail),
                              table_error::no_row);
        }
    }
    const encoder text_encoder(choices_.encoding);
    require_px_encoding(text_encoder);
    resolve_columns();
    count_decimals_ = !choices_.decimals &&
                      std::none_of(choices_.metadata.begin(), choices_.metadata.end(), [](const statement& s) {
                          return s.keyword == "DECIMALS" && s.language.empty() && s.subkeys.empty();
                      });
    values_kind_ = column_types_[static_cast<std::size_t>(value_column_)].k;
    plain_floats_ = status_column_ < 0 && (values_kind_ == kind::f64 || values_kind_ == kind::f32);
    read_batches();
    for (const dimension_state& d : dims_) {
        if (d.size() == 0) {
            std::string message(msg::table_empty_dimension_head);
            message += d.name;
            message += msg::table_empty_dimension_tail;
            throw table_error(std::move(message), table_error::no_row);
        }
    }
    px_output out(output, text_encoder);
    write_statements(out);
    return write_data(out);
}

}  // namespace

std::uint64_t write_table_px(ArrowArrayStream& stream, std::streambuf& output,
                             const table_px_options& choices, const std::function<void()>& poll) {
    if (choices.stub.empty() && choices.heading.empty()) {
        ArrowSchema schema{};
        if (const int code = stream.get_schema(&stream, &schema); code != 0) {
            const char* reason = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
            throw conversion_error(std::string(msg::table_stream_failed) + (reason != nullptr ? reason : std::strerror(code)),
                                   error_kind::data);
        }
        table_px_options derived = choices;
        bool found = false;
        try {
            found = table_px_options_from_schema(schema, derived);
        } catch (...) {
            schema.release(&schema);
            throw;
        }
        schema.release(&schema);
        if (found) {
            table_writer writer(stream, derived, poll);
            return writer.write(output);
        }
    }
    table_writer writer(stream, choices, poll);
    return writer.write(output);
}

}  // namespace tabulo
