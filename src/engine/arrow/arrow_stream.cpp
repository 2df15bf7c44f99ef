// Record batches through the Arrow C interfaces. Every exported structure
// owns its buffers through its own private node, so a consumer may move a
// child out of its parent and release the two at different times.
#include "tabulo/arrow.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "arrow/producer.hpp"
#include "arrow/schema_metadata.hpp"
#include "data/column_reader.hpp"
#include "data/parallel_cells.hpp"
#include "base/messages.hpp"
#include "base/period_text.hpp"
#include "base/transcoding.hpp"

namespace tabulo {

namespace {

using namespace arrow_producer;

// ---- Dictionaries

// A utf8 dictionary, built once per stream; every batch's dictionary array
// holds a reference.
struct dictionary_data {
    std::vector<std::int32_t> offsets{0};
    std::string bytes;

    std::int64_t size() const noexcept { return static_cast<std::int64_t>(offsets.size()) - 1; }
    void push_back(std::string_view item) {
        bytes.append(item);
        offsets.push_back(static_cast<std::int32_t>(bytes.size()));
    }
};

// A dimension column's dictionary holds each text once, as consumers expect
// of categories; positions with the same text share its index, through
// `index_of` when the list repeats a text (empty when it does not).
struct dimension_dictionary {
    std::shared_ptr<const dictionary_data> data;
    std::vector<std::int32_t> index_of;
};

// Bytes per index of a dictionary of this many entries: the narrowest
// signed integer that holds every index.
int index_width(std::int64_t entries) noexcept {
    if (entries <= std::numeric_limits<std::int8_t>::max()) {
        return 1;
    }
    return entries <= std::numeric_limits<std::int16_t>::max() ? 2 : 4;
}

std::shared_ptr<const dimension_dictionary> make_dimension_dictionary(const string_list& list) {
    auto made = std::make_shared<dimension_dictionary>();
    auto data = std::make_shared<dictionary_data>();
    data->offsets.reserve(list.size() + 1);
    std::unordered_map<std::string_view, std::int32_t> first;
    first.reserve(list.size());
    bool repeats = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto [at, added] = first.try_emplace(list[i], static_cast<std::int32_t>(data->size()));
        if (added) {
            data->push_back(list[i]);
        } else if (!repeats) {
            repeats = true;
            made->index_of.reserve(list.size());
            for (std::size_t k = 0; k < i; ++k) {
                made->index_of.push_back(static_cast<std::int32_t>(k));
            }
        }
        if (repeats) {
            made->index_of.push_back(at->second);
        }
    }
    made->data = std::move(data);
    return made;
}

// ---- Columns of an export

enum class column_kind : std::uint8_t { dimension, value, status, unnamed };

struct column_plan {
    column_kind kind;
    std::string name;
    std::size_t dimension = 0;            // dimension columns
    const string_list* list = nullptr;  // dimension columns: codes or labels
    bool binary = false;  // raw reading: items not all UTF-8 go as binary
    std::shared_ptr<const dimension_dictionary> dictionary = nullptr;  // dimension columns
    int width = 4;  // bytes per index
    bool codes = false;  // dimension columns: the codes, else the labels
    // The time dimension's columns as dates: per position its first day.
    std::shared_ptr<const std::vector<std::int32_t>> days = nullptr;
    int decimal_scale = -1;  // the value column as decimals of this scale
};

[[noreturn]] void throw_too_large(const std::string& name) {
    throw content_error("dimension '" + name + "' is too large for an Arrow dictionary",
                        error_kind::limit);
}

bool all_utf8(const string_list& list) {
    bool has_multibyte = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (first_invalid_utf8(list[i], has_multibyte) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

void check_dictionary_size(const string_list& list, const std::string& name) {
    constexpr std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if (list.size() > limit) {
        throw_too_large(name);
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        bytes += list[i].size();
    }
    if (bytes > limit) {
        throw_too_large(name);
    }
}

// The time dimension: the first one TIMEVAL names with a scale.
std::ptrdiff_t time_dimension_of(const cube_metadata& metadata) {
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        if (!metadata.dimensions[d].time_scale.empty()) {
            return static_cast<std::ptrdiff_t>(d);
        }
    }
    return -1;
}

error_place timeval_place(const cube_metadata& metadata, const dimension& dim) {
    const statement* timeval = metadata.find("TIMEVAL", {dim.name});
    return {timeval != nullptr ? timeval->line : 0, 0, "TIMEVAL"};
}

// The first day of each period of the time dimension, from its code, else
// its label; the first that is neither a period is named.
std::shared_ptr<const std::vector<std::int32_t>> period_days(const cube_metadata& metadata) {
    if (metadata.reading != reading::decoded) {
        throw content_error("dates need the decoded reading", error_kind::usage);
    }
    const std::ptrdiff_t time = time_dimension_of(metadata);
    if (time < 0) {
        throw content_error("the table has no time dimension (no TIMEVAL names one) to give as dates",
                            error_kind::structure);
    }
    const dimension& dim = metadata.dimensions[static_cast<std::size_t>(time)];
    auto days = std::make_shared<std::vector<std::int32_t>>();
    days->reserve(dim.size());
    for (std::size_t p = 0; p < dim.size(); ++p) {
        std::optional<period> found = read_period((*dim.codes)[p], dim.time_scale);
        if (!found) {
            found = read_period((*dim.labels)[p], dim.time_scale);
        }
        if (!found) {
            // Appended piece by piece: g++ 12 warns of an overlapping copy in
            // a literal plus a temporary.
            std::string message(1, '\'');
            message += (*dim.codes)[p];
            message += "' of '";
            message += dim.name;
            message += "' is not a period of TIMEVAL's scale ";
            message += dim.time_scale;
            message += " (2024, 2024H1, 2024Q3, 2024K3, 2024M03, 2024W07): no date for it";
            throw content_error(std::move(message), error_kind::structure, timeval_place(metadata, dim));
        }
        days->push_back(period_start_days(*found));
    }
    return days;
}

// The scale of the values as decimals: DECIMALS, or the largest of the
// contents' with CONTVARIABLE.
int decimal_scale_of(const cube_metadata& metadata) {
    if (metadata.reading != reading::decoded) {
        throw content_error("decimal values need the decoded reading", error_kind::usage);
    }
    int scale = -1;
    const auto take = [&scale](std::string_view text) {
        int n = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (error == std::errc() && end == text.data() + text.size() && n >= 0) {
            scale = std::max(scale, n);
        }
    };
    if (metadata.content_dimension >= 0 && !metadata.content_decimals.empty()) {
        for (const std::string& decimals : metadata.content_decimals) {
            take(decimals);
        }
    } else {
        take(metadata.decimals);
    }
    if (scale < 0) {
        throw content_error("the table gives no DECIMALS: no scale for its values as decimals",
                            error_kind::structure, {0, 0, "DECIMALS"});
    }
    if (scale > decimal128_digits) {
        std::string message("DECIMALS ");
        message += std::to_string(scale);
        message += " is past the 38 digits of decimal128";
        throw content_error(std::move(message), error_kind::limit, {0, 0, "DECIMALS"});
    }
    return scale;
}

bool has_status(const cube_metadata& metadata, const export_choices& choices) {
    return metadata.reading == reading::decoded && choices.status;
}

std::vector<column_plan> plan_columns(const cube_metadata& metadata, const export_choices& choices) {
    std::vector<std::string> names = column_names(metadata, choices);
    std::vector<column_plan> plan;
    plan.reserve(names.size());
    std::size_t next_name = 0;
    // A list shared by dimensions of one name is made a dictionary once.
    std::map<const string_list*, std::shared_ptr<const dimension_dictionary>> built;
    const std::shared_ptr<const std::vector<std::int32_t>> days =
        choices.time_as_date ? period_days(metadata) : nullptr;
    const std::ptrdiff_t time = choices.time_as_date ? time_dimension_of(metadata) : -1;
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        const dimension& dim = metadata.dimensions[d];
        for (const bool codes : {true, false}) {
            if (codes ? !choices.include_codes : !choices.include_labels) {
                continue;
            }
            if (static_cast<std::ptrdiff_t>(d) == time) {
                column_plan date{column_kind::dimension, std::move(names[next_name++]), d, nullptr};
                date.codes = codes;
                date.days = days;
                plan.push_back(std::move(date));
                continue;
            }
            const string_list& list = codes ? *dim.codes : *dim.labels;
            check_dictionary_size(list, dim.name);
            const bool binary = metadata.reading == reading::raw && !all_utf8(list);
            std::shared_ptr<const dimension_dictionary>& dictionary = built[&list];
            if (!dictionary) {
                dictionary = make_dimension_dictionary(list);
            }
            plan.push_back({column_kind::dimension, std::move(names[next_name++]), d, &list, binary,
                            dictionary, index_width(dictionary->data->size()), codes});
        }
    }
    // The raw reading's CSV header starts with an empty name when no
    // dimension has a column.
    if (plan.empty() && names.size() > 1 + (has_status(metadata, choices) ? 1 : 0)) {
        plan.push_back({column_kind::unnamed, std::move(names[next_name++])});
    }
    plan.push_back({column_kind::value, std::move(names[next_name++])});
    if (choices.decimal_values) {
        plan.back().decimal_scale = decimal_scale_of(metadata);
    }
    if (has_status(metadata, choices)) {
        plan.push_back({column_kind::status, std::move(names[next_name++])});
    }
    return plan;
}

// The status dictionary: missing symbols, nil symbols, and "" for an empty
// data value, each once; a longer run of dots than these joins it when met.
std::vector<std::string> status_symbols_of(const cube_metadata& metadata) {
    std::vector<std::string> symbols;
    const auto add = [&symbols](const std::string& symbol) {
        for (const std::string& known : symbols) {
            if (known == symbol) {
                return;
            }
        }
        symbols.push_back(symbol);
    };
    for (const std::string& s : metadata.missing_symbols) {
        add(s);
    }
    for (const std::string& s : metadata.nil_symbols) {
        add(s);
    }
    add(std::string());
    return symbols;
}

// ---- Schemas

// The decoded reading's metadata goes with the schema; the raw reading's
// bytes are not known to be text.
bool has_metadata(const cube_metadata& metadata) { return metadata.reading == reading::decoded; }

void build_column_schema(const cube_metadata& metadata, const column_plan& column, ArrowSchema* out) {
    switch (column.kind) {
        case column_kind::dimension:
            if (column.days) {
                auto node = make_schema_node("tdD", column.name, 0);
                if (has_metadata(metadata)) {
                    node->metadata = encode_metadata(
                        {{schema_metadata_key, dimension_metadata_json(metadata, column.dimension, column.codes)}});
                }
                publish_schema(out, std::move(node), 0);
                return;
            }
            [[fallthrough]];
        case column_kind::status: {
            const char* format = column.width == 1 ? "c" : column.width == 2 ? "s" : "i";
            auto node = make_schema_node(format, column.name, 0);
            if (column.kind == column_kind::dimension && has_metadata(metadata)) {
                node->metadata = encode_metadata(
                    {{schema_metadata_key, dimension_metadata_json(metadata, column.dimension, column.codes)}});
            }
            node->dictionary = std::make_unique<ArrowSchema>();
            publish_schema(node->dictionary.get(), make_schema_node(column.binary ? "z" : "u", "", 0),
                           0);
            publish_schema(out, std::move(node),
                           column.kind == column_kind::status ? ARROW_FLAG_NULLABLE : 0);
            return;
        }
        case column_kind::value:
            publish_schema(out,
                           make_schema_node(column.decimal_scale < 0 ? std::string("g")
                                                                     : "d:38," + std::to_string(column.decimal_scale),
                                            column.name, 0),
                           ARROW_FLAG_NULLABLE);
            return;
        case column_kind::unnamed:
            publish_schema(out, make_schema_node("n", column.name, 0), ARROW_FLAG_NULLABLE);
            return;
    }
}

void build_schema(const cube_metadata& metadata, const std::vector<column_plan>& plan, ArrowSchema* out) {
    auto node = make_schema_node("+s", "", plan.size());
    try {
        if (has_metadata(metadata)) {
            node->metadata = encode_metadata({{schema_metadata_key, table_metadata_json(metadata)}});
        }
        for (std::size_t i = 0; i < plan.size(); ++i) {
            build_column_schema(metadata, plan[i], node->child_pointers[i]);
        }
    } catch (...) {
        release_partial(*node);
        throw;
    }
    publish_schema(out, std::move(node), 0);
}

// ---- Arrays

// A buffer handed to the consumer as it was written: 64-byte aligned, as
// Arrow recommends, and freed by the release of the last array holding it.
std::shared_ptr<void> allocate_buffer(std::size_t bytes) {
    const std::size_t rounded = (bytes + 63) / 64 * 64;
    void* memory = std::aligned_alloc(64, rounded == 0 ? 64 : rounded);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return {memory, std::free};
}

// A dictionary-encoded column: indices, an optional validity bitmap, and the
// shared dictionary.
void publish_dictionary_column(ArrowArray* out, std::int64_t length, std::shared_ptr<void> indices,
                               std::shared_ptr<void> validity, std::int64_t null_count,
                               const std::shared_ptr<const dictionary_data>& dictionary) {
    auto values = std::make_unique<array_node>();
    values->buffers = {nullptr, dictionary->offsets.data(), dictionary->bytes.data()};
    values->owners.push_back(dictionary);

    auto node = std::make_unique<array_node>();
    node->buffers = {null_count != 0 ? validity.get() : nullptr, indices.get()};
    node->owners.push_back(std::move(indices));
    if (null_count != 0) {
        node->owners.push_back(std::move(validity));
    }
    node->dictionary = std::make_unique<ArrowArray>();
    publish_array(node->dictionary.get(), std::move(values), dictionary->size(), 0);
    publish_array(out, std::move(node), length, null_count);
}

// ---- Dimension columns by runs

// The index column of one dimension for a batch: a position's index is
// lookup[(cell / stride) % size].
struct dimension_column {
    std::size_t dimension;
    std::shared_ptr<const dimension_dictionary> dictionary;
    int width;
    std::uint64_t size;
    std::uint64_t stride;  // cells per step of this dimension; saturates
    std::shared_ptr<void> lookup;  // per position its index, `width` bytes each
    bool date = false;  // lookup holds each position's day: a plain date32 column
};

// Consecutive cells: the fastest dimension repeats its positions, a slower
// one holds each for `stride` cells.
template <class T>
void fill_runs(T* out, const T* lookup, std::uint64_t size, std::uint64_t stride,
               std::uint64_t first_cell, std::size_t rows) {
    if (stride == 1) {
        std::uint64_t p = first_cell % size;
        for (std::size_t r = 0; r < rows;) {
            const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(size - p, rows - r));
            std::memcpy(out + r, lookup + p, run * sizeof(T));
            r += run;
            p = 0;
        }
        return;
    }
    std::uint64_t p = (first_cell / stride) % size;
    std::uint64_t into = first_cell % stride;
    for (std::size_t r = 0; r < rows;) {
        const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(stride - into, rows - r));
        std::fill(out + r, out + r + run, lookup[p]);
        r += run;
        into = 0;
        p = p + 1 == size ? 0 : p + 1;
    }
}

// Rows that skip cells: each from its cell number.
template <class T>
void fill_enumerated(T* out, const T* lookup, std::uint64_t size, std::uint64_t stride,
                     const std::uint64_t* cells, std::size_t rows) {
    if (stride == 1) {
        for (std::size_t r = 0; r < rows; ++r) {
            out[r] = lookup[cells[r] % size];
        }
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = lookup[(cells[r] / stride) % size];
    }
}

template <class T>
std::shared_ptr<void> make_lookup(const dimension_dictionary& dictionary, std::uint64_t size) {
    std::shared_ptr<void> buffer = allocate_buffer(static_cast<std::size_t>(size) * sizeof(T));
    T* lookup = static_cast<T*>(buffer.get());
    for (std::uint64_t p = 0; p < size; ++p) {
        lookup[p] = static_cast<T>(dictionary.index_of.empty() ? static_cast<std::int64_t>(p)
                                                                : dictionary.index_of[p]);
    }
    return buffer;
}

template <class T>
void fill_column(const dimension_column& column, const cell_columns& cells, bool enumerated,
                 void* out) {
    const auto rows = static_cast<std::size_t>(cells.rows);
    const T* lookup = static_cast<const T*>(column.lookup.get());
    if (column.size == 1) {
        std::fill(static_cast<T*>(out), static_cast<T*>(out) + rows, lookup[0]);
    } else if (enumerated) {
        fill_enumerated(static_cast<T*>(out), lookup, column.size, column.stride, cells.cells, rows);
    } else {
        fill_runs(static_cast<T*>(out), lookup, column.size, column.stride, cells.first_cell, rows);
    }
}

// ---- One batch

class batch_builder {
public:
    batch_builder(const cube_metadata& metadata, const std::vector<column_plan>& plan)
        : plan_(plan) {
        // Strides in cube order, the last dimension fastest; past UINT64_MAX
        // no cell reaches a second step.
        const std::size_t count = metadata.dimensions.size();
        std::vector<std::uint64_t> strides(count, 1);
        std::uint64_t stride = 1;
        for (std::size_t d = count; d-- > 0;) {
            strides[d] = stride;
            const std::uint64_t size = metadata.dimensions[d].size();
            stride = size != 0 && stride > UINT64_MAX / size ? UINT64_MAX : stride * size;
        }
        for (const column_plan& column : plan) {
            if (column.kind == column_kind::dimension && column.days) {
                const std::uint64_t size = metadata.dimensions[column.dimension].size();
                std::shared_ptr<void> lookup = allocate_buffer(column.days->size() * sizeof(std::int32_t));
                std::memcpy(lookup.get(), column.days->data(), column.days->size() * sizeof(std::int32_t));
                dimensions_.push_back({column.dimension, nullptr, 4, size, strides[column.dimension],
                                       std::move(lookup), true});
            } else if (column.kind == column_kind::dimension) {
                const std::uint64_t size = metadata.dimensions[column.dimension].size();
                std::shared_ptr<void> lookup =
                    column.width == 1   ? make_lookup<std::int8_t>(*column.dictionary, size)
                    : column.width == 2 ? make_lookup<std::int16_t>(*column.dictionary, size)
                                        : make_lookup<std::int32_t>(*column.dictionary, size);
                dimensions_.push_back({column.dimension, column.dictionary, column.width, size,
                                       strides[column.dimension], std::move(lookup)});
            } else if (column.kind == column_kind::value) {
                decimal_scale_ = column.decimal_scale;
            } else if (column.kind == column_kind::status) {
                symbols_ = std::make_unique<status_symbols>(status_symbols_of(metadata));
                share_symbols();
            }
        }
    }

    // Reads the next batch of up to `capacity` rows into `out`; answers
    // false, leaving `out` alone, once the cells are done.
    // `room`: rows the buffers hold, the batch's rows or fewer when the cube
    // has fewer cells.
    template <class Fill>
    bool build(Fill&& fill, bool enumerated, std::int64_t batch_rows, std::int64_t room,
               ArrowArray* out) {
        const auto n = static_cast<std::size_t>(room);
        const std::size_t bitmap_bytes = (n + 7) / 8;
        cell_columns cells;
        cells.capacity = batch_rows;
        const bool decimal = decimal_scale_ >= 0;
        std::shared_ptr<void> values = allocate_buffer(n * (decimal ? sizeof(int128) : sizeof(double)));
        std::shared_ptr<void> validity = allocate_buffer(bitmap_bytes);
        std::memset(validity.get(), 0, bitmap_bytes);
        std::shared_ptr<void> cell_numbers;
        std::shared_ptr<void> status;
        std::shared_ptr<void> status_validity;
        if (decimal) {
            cells.decimals = static_cast<int128*>(values.get());
            cells.decimal_scale = decimal_scale_;
        } else {
            cells.values = static_cast<double*>(values.get());
        }
        cells.validity = static_cast<std::uint8_t*>(validity.get());
        if (enumerated) {
            cell_numbers = allocate_buffer(n * sizeof(std::uint64_t));
            cells.cells = static_cast<std::uint64_t*>(cell_numbers.get());
        }
        if (symbols_) {
            status = allocate_buffer(n * sizeof(std::int32_t));
            status_validity = allocate_buffer(bitmap_bytes);
            std::memset(status_validity.get(), 0, bitmap_bytes);
            cells.status = static_cast<std::int32_t*>(status.get());
            cells.status_validity = static_cast<std::uint8_t*>(status_validity.get());
            cells.symbols = symbols_.get();
        }
        if (!fill(cells)) {
            return false;
        }
        const std::int64_t rows = cells.rows;

        auto node = std::make_unique<array_node>();
        node->buffers = {nullptr};
        node->make_children(plan_.size());
        try {
            std::size_t next_dimension = 0;
            for (std::size_t i = 0; i < plan_.size(); ++i) {
                ArrowArray* child = node->child_pointers[i];
                switch (plan_[i].kind) {
                    case column_kind::dimension: {
                        const dimension_column& column = dimensions_[next_dimension++];
                        std::shared_ptr<void> indices =
                            allocate_buffer(static_cast<std::size_t>(rows) * static_cast<std::size_t>(column.width));
                        if (column.width == 1) {
                            fill_column<std::int8_t>(column, cells, enumerated, indices.get());
                        } else if (column.width == 2) {
                            fill_column<std::int16_t>(column, cells, enumerated, indices.get());
                        } else {
                            fill_column<std::int32_t>(column, cells, enumerated, indices.get());
                        }
                        if (column.date) {
                            auto dates = std::make_unique<array_node>();
                            dates->buffers = {nullptr, indices.get()};
                            dates->owners.push_back(std::move(indices));
                            publish_array(child, std::move(dates), rows, 0);
                            break;
                        }
                        publish_dictionary_column(child, rows, std::move(indices), nullptr, 0,
                                                  column.dictionary->data);
                        break;
                    }
                    case column_kind::value: {
                        auto values_node = std::make_unique<array_node>();
                        const bool nulls = cells.value_nulls != 0;
                        values_node->buffers = {nulls ? validity.get() : nullptr, values.get()};
                        values_node->owners.push_back(values);
                        if (nulls) {
                            values_node->owners.push_back(validity);
                        }
                        publish_array(child, std::move(values_node), rows, cells.value_nulls);
                        break;
                    }
                    case column_kind::status:
                        if (status_dictionary_->size() !=
                            static_cast<std::int64_t>(symbols_->symbols().size())) {
                            share_symbols();  // earlier batches keep the shorter one
                        }
                        publish_dictionary_column(child, rows, status, status_validity,
                                                  cells.status_nulls, status_dictionary_);
                        break;
                    case column_kind::unnamed:
                        publish_array(child, std::make_unique<array_node>(), rows, rows);
                        break;
                }
            }
        } catch (...) {
            release_partial(*node);
            throw;
        }
        publish_array(out, std::move(node), rows, 0);
        return true;
    }

private:
    void share_symbols() {
        auto data = std::make_shared<dictionary_data>();
        for (const std::string& symbol : symbols_->symbols()) {
            data->push_back(symbol);
        }
        status_dictionary_ = std::move(data);
    }

    const std::vector<column_plan>& plan_;
    std::vector<dimension_column> dimensions_;
    std::unique_ptr<status_symbols> symbols_;
    std::shared_ptr<const dictionary_data> status_dictionary_;
    int decimal_scale_ = -1;
};

// ---- The stream

std::unique_ptr<std::streambuf> open_checked(data_opener& open_data) {
    std::unique_ptr<std::streambuf> input = open_data();
    if (!input) {
        throw std::invalid_argument("export_arrow_stream: the data opener gave no input");
    }
    return input;
}

struct stream_state {
    stream_state(std::shared_ptr<const cube_metadata> cube, const export_choices& chosen,
                 data_opener& open_data, std::int64_t rows, const reading_threads& threads,
                 const data_part* part = nullptr)
        : metadata(std::move(cube)),
          choices(chosen),
          plan(plan_columns(*metadata, choices)),
          builder(*metadata, plan),
          batch_rows(rows) {
        if (part != nullptr) {
            open_part(open_data, *part);
            return;
        }
        const std::uint64_t cells = metadata->cells();
        if (cells < static_cast<std::uint64_t>(batch_rows)) {
            reserve_rows = static_cast<std::int64_t>(cells);
        }
        if (threads.threads > 1 && parallel_cells::applies(*metadata, choices)) {
            std::vector<std::unique_ptr<std::streambuf>> inputs;
            for (unsigned t = 0; t < threads.threads; ++t) {
                inputs.push_back(open_checked(open_data));
            }
            parallel = std::make_unique<parallel_cells>(*metadata, choices, std::move(inputs),
                                                        threads.range_bytes);
        } else {
            input = open_checked(open_data);
            reader = std::make_unique<column_reader>(*metadata, *input, choices);
        }
    }

    void open_part(data_opener& open_data, const data_part& part) {
        if (!parallel_cells::applies(*metadata, choices) || part.range.end < part.range.begin ||
            part.first_cell > metadata->cells() || part.values > metadata->cells() - part.first_cell) {
            throw std::invalid_argument("export_arrow_part: the part is no range of a dense section");
        }
        if (part.values < static_cast<std::uint64_t>(batch_rows)) {
            reserve_rows = static_cast<std::int64_t>(part.values);
        }
        if (part.values == 0) {
            done = true;  // separators only
            return;
        }
        input = open_checked(open_data);
        const std::streamoff base = input->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        if (base < 0) {
            throw std::invalid_argument("export_arrow_part: the input cannot seek");
        }
        range_input = section_part(*input, base + static_cast<std::streamoff>(part.range.begin),
                                   base + static_cast<std::streamoff>(part.range.end));
        reader = std::make_unique<column_reader>(*metadata, *range_input, choices,
                                                 cell_window{part.first_cell, part.values, part.first_line});
    }

    bool build(ArrowArray* out) {
        if (parallel) {
            return builder.build([this](cell_columns& cells) { return parallel->next(cells); }, false,
                                 batch_rows, reserve_rows, out);
        }
        return builder.build([this](cell_columns& cells) { return reader->next(cells); },
                             reader->enumerated(), batch_rows, reserve_rows, out);
    }

    // Members in the order they depend on each other: destroyed in reverse.
    std::shared_ptr<const cube_metadata> metadata;
    export_choices choices;
    std::vector<column_plan> plan;
    batch_builder builder;
    std::unique_ptr<std::streambuf> input;
    std::unique_ptr<std::streambuf> range_input;  // a part of `input`
    std::unique_ptr<column_reader> reader;
    std::unique_ptr<parallel_cells> parallel;
    std::int64_t batch_rows;
    std::int64_t reserve_rows = batch_rows;
    bool done = false;
    stream_failure failure;
};

stream_state& state_of(ArrowArrayStream* stream) {
    return *static_cast<stream_state*>(stream->private_data);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    stream_state& state = state_of(stream);
    try {
        build_schema(*state.metadata, state.plan, out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    stream_state& state = state_of(stream);
    if (state.failure.error != 0) {
        return state.failure.error;
    }
    try {
        if (state.done || !state.build(out)) {
            state.done = true;
            std::memset(out, 0, sizeof *out);  // released: the end of the stream
        }
        return 0;
    } catch (...) {
        state.done = true;
        return state.failure.record();
    }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    return state_of(stream).failure.message();
}

void stream_release(ArrowArrayStream* stream) {
    delete static_cast<stream_state*>(stream->private_data);
    stream->private_data = nullptr;
    stream->release = nullptr;
}

}  // namespace

void check_arrow_choices(const cube_metadata& metadata, const export_choices& choices) {
    if (choices.time_as_date) {
        period_days(metadata);
    }
    if (choices.decimal_values) {
        decimal_scale_of(metadata);
    }
}

void export_arrow_schema(const cube_metadata& metadata, const export_choices& choices, ArrowSchema* out) {
    build_schema(metadata, plan_columns(metadata, choices), out);
}

void export_arrow_stream(std::shared_ptr<const cube_metadata> metadata, data_opener open_data,
                         const export_choices& choices, std::int64_t batch_rows, ArrowArrayStream* out,
                         const reading_threads& threads) {
    if (!metadata || !open_data) {
        throw std::invalid_argument("export_arrow_stream needs metadata and a data opener");
    }
    if (batch_rows <= 0) {
        batch_rows = default_batch_rows;
    }
    auto state =
        std::make_unique<stream_state>(std::move(metadata), choices, open_data, batch_rows, threads);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_get_last_error;
    out->release = stream_release;
    out->private_data = state.release();
}

std::vector<data_range> cut_data_section(const cube_metadata& metadata, std::streambuf& section,
                                         std::uint64_t range_bytes) {
    std::vector<data_range> ranges;
    if (!parallel_cells::applies(metadata, export_choices{})) {
        return ranges;
    }
    const std::streamoff base = section.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    const std::streamoff end =
        base < 0 ? std::streamoff{-1} : std::streamoff(section.pubseekoff(0, std::ios_base::end, std::ios_base::in));
    if (base < 0 || end < base) {
        return ranges;
    }
    const std::streamoff length = end - base;
    const auto step = static_cast<std::streamoff>(range_bytes == 0 ? default_range_bytes : range_bytes);
    for (std::streamoff at = 0; at < length;) {
        const std::streamoff cut = section_line_end_after(section, base, at + step, length);
        ranges.push_back({static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(cut)});
        at = cut;
    }
    return ranges;
}

data_range_count count_data_range(const cube_metadata& metadata, std::streambuf& section,
                                  const data_range& range) {
    const std::streamoff base = section.pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (base < 0 || range.end < range.begin) {
        throw std::invalid_argument("count_data_range: the input cannot seek");
    }
    const section_count counted =
        count_section_part(metadata, section, base + static_cast<std::streamoff>(range.begin),
                           base + static_cast<std::streamoff>(range.end));
    return {counted.values, counted.line_ends, !counted.irregular};
}

void export_arrow_part(std::shared_ptr<const cube_metadata> metadata, data_opener open_data,
                       const export_choices& choices, const data_part& part, std::int64_t batch_rows,
                       ArrowArrayStream* out) {
    if (!metadata || !open_data) {
        throw std::invalid_argument("export_arrow_part needs metadata and a data opener");
    }
    if (batch_rows <= 0) {
        batch_rows = default_batch_rows;
    }
    auto state = std::make_unique<stream_state>(std::move(metadata), choices, open_data, batch_rows,
                                                reading_threads{}, &part);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_get_last_error;
    out->release = stream_release;
    out->private_data = state.release();
}

}  // namespace tabulo
