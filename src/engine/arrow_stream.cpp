// Record batches through the Arrow C interfaces. Every exported structure
// owns its buffers through its own private node, so a consumer may move a
// child out of its parent and release the two at different times.
#include "tabulo/arrow.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "messages.hpp"
#include "value_text.hpp"
#include "transcoding.hpp"
#include "value_classes.hpp"

namespace tabulo {

namespace {

// ---- Columns of an export

enum class column_kind : std::uint8_t { dimension, value, status, unnamed };

// One output column of an export, in the order the columns appear. Dimension columns come first
// (per dimension, codes before labels), then an optional unnamed column, the value column and, in
// the decoded reading only, the status column.
struct column_plan {
    column_kind kind;
    std::string name;
    // Index into metadata.dimensions of the dimension this column shows; unused for other kinds.
    std::size_t dimension = 0;            // dimension columns
    // Points into the metadata, which must outlive the plan; batch_builder turns it into the
    // column's dictionary.
    const string_list* list = nullptr;  // dimension columns: codes or labels
    bool binary = false;  // raw reading: items not all UTF-8 go as binary
};

// Both limits in check_dictionary_size report through this one message, naming the dimension.
[[noreturn]] void throw_too_large(const std::string& name) {
    throw content_error("dimension '" + name + "' is too large for an Arrow dictionary");
}

// The flag that first_invalid_utf8 fills in is not needed here; only whether any item has an
// invalid sequence decides.
bool all_utf8(const string_list& list) {
    bool has_multibyte = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (first_invalid_utf8(list[i], has_multibyte) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Arrow dictionary indices and utf8 offsets are int32, so both the item count and the total byte
// length of the list must fit in INT32_MAX. Otherwise the casts in dictionary_data::push_back and
// in the index vectors would wrap.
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

// The raw reading never gets a status column, whatever the choices say.
bool has_status(const cube_metadata& metadata, const export_choices& choices) {
    return metadata.reading == reading::decoded && choices.status;
}

// Pairs each name from column_names with a column in the same order, so names must hold one entry
// per column built here. Dictionary limits are checked while planning, so an oversized dimension
// fails before any schema or stream exists.
std::vector<column_plan> plan_columns(const cube_metadata& metadata, const export_choices& choices) {
    std::vector<std::string> names = column_names(metadata, choices);
    std::vector<column_plan> plan;
    plan.reserve(names.size());
    std::size_t next_name = 0;
    for (std::size_t d = 0; d < metadata.dimensions.size(); ++d) {
        const dimension& dim = metadata.dimensions[d];
        // Two passes per dimension: codes first, then labels, each kept only when chosen.
        for (const bool codes : {true, false}) {
            if (codes ? !choices.include_codes : !choices.include_labels) {
                continue;
            }
            const string_list& list = codes ? *dim.codes : *dim.labels;
            check_dictionary_size(list, dim.name);
            // In the raw reading a list with any invalid UTF-8 item makes the whole column binary
            // ("z"); the decoded reading always gets utf8.
            const bool binary = metadata.reading == reading::raw && !all_utf8(list);
            plan.push_back({column_kind::dimension, std::move(names[next_name++]), d, &list, binary});
        }
    }
    // The raw reading's CSV header starts with an empty name when no
    // dimension has a column.
    if (plan.empty() && names.size() > 1 + (has_status(metadata, choices) ? 1 : 0)) {
        plan.push_back({column_kind::unnamed, std::move(names[next_name++])});
    }
    plan.push_back({column_kind::value, std::move(names[next_name++])});
    if (has_status(metadata, choices)) {
        plan.push_back({column_kind::status, std::move(names[next_name++])});
    }
    return plan;
}

// The status dictionary: missing symbols, nil symbols, and "" for an empty
// data value, each once; a longer run of dots than these joins it when met.
std::vector<std::string> status_symbols(const cube_metadata& metadata) {
    // Linear duplicate check: order of first appearance is kept, and that order gives the
    // dictionary indices, so index 0 is the first missing symbol if any.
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

struct schema_node {
    // format and name are held here so the const char* that publish_schema hands out stay valid
    // until release.
    std::string format;
    std::string name;
    // Resized once in make_schema_node and never again: growing it would move the ArrowSchema
    // objects and leave child_pointers dangling.
    std::vector<ArrowSchema> children;  // sized once: child_pointers point in
    std::vector<ArrowSchema*> child_pointers;
    std::unique_ptr<ArrowSchema> dictionary;
};

// A consumer may have moved a child or the dictionary out, which leaves its release null; only
// those still owned here are released. Deleting the node then frees the storage of all of them.
void release_schema(ArrowSchema* schema) {
    auto* node = static_cast<schema_node*>(schema->private_data);
    for (ArrowSchema* child : node->child_pointers) {
        if (child->release != nullptr) {
            child->release(child);
        }
    }
    if (node->dictionary && node->dictionary->release != nullptr) {
        node->dictionary->release(node->dictionary.get());
    }
    delete node;
    schema->private_data = nullptr;
    schema->release = nullptr;
}

// Fills `out` from `node`, which `out` then owns.
void publish_schema(ArrowSchema* out, std::unique_ptr<schema_node> node, std::int64_t flags) {
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(node->child_pointers.size());
    out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out->dictionary = node->dictionary.get();
    out->private_data = node.release();
    out->release = release_schema;
}

// Each child starts released (release null), so release_partial and release_schema skip children
// that were never filled.
std::unique_ptr<schema_node> make_schema_node(std::string format, std::string name,
                                              std::size_t children) {
    auto node = std::make_unique<schema_node>();
    node->format = std::move(format);
    node->name = std::move(name);
    node->children.resize(children);  // value-initialised: release is null
    for (ArrowSchema& child : node->children) {
        node->child_pointers.push_back(&child);
    }
    return node;
}

// Releases what was published into `node` when building it failed.
void release_partial(schema_node& node) {
    for (ArrowSchema* child : node.child_pointers) {
        if (child->release != nullptr) {
            child->release(child);
        }
    }
    if (node.dictionary && node.dictionary->release != nullptr) {
        node.dictionary->release(node.dictionary.get());
    }
}

// Dimension and status columns are int32 ("i") indices with a dictionary child of utf8 ("u") or
// binary ("z"). The value column is float64 ("g"), and the unnamed column is the null type ("n").
// Only dimension columns are declared non-nullable.
void build_column_schema(const column_plan& column, ArrowSchema* out) {
    switch (column.kind) {
        case column_kind::dimension:
        case column_kind::status: {
            auto node = make_schema_node("i", column.name, 0);
            node->dictionary = std::make_unique<ArrowSchema>();
            // The dictionary is published into its slot before the parent node, so a throw after
            // this point would still leave it reachable from node->dictionary.
            publish_schema(node->dictionary.get(), make_schema_node(column.binary ? "z" : "u", "", 0),
                           0);
            publish_schema(out, std::move(node),
                           column.kind == column_kind::status ? ARROW_FLAG_NULLABLE : 0);
            return;
        }
        case column_kind::value:
            publish_schema(out, make_schema_node("g", column.name, 0), ARROW_FLAG_NULLABLE);
            return;
        case column_kind::unnamed:
            publish_schema(out, make_schema_node("n", column.name, 0), ARROW_FLAG_NULLABLE);
            return;
    }
}

void build_schema(const std::vector<column_plan>& plan, ArrowSchema* out) {
    // The top level is a struct ("+s") with one child per planned column, published only after
    // every child is built.
    auto node = make_schema_node("+s", "", plan.size());
    try {
        for (std::size_t i = 0; i < plan.size(); ++i) {
            build_column_schema(plan[i], node->child_pointers[i]);
        }
    } catch (...) {
        release_partial(*node);
        throw;
    }
    publish_schema(out, std::move(node), 0);
}

// ---- Arrays

struct array_node {
    // The raw pointers handed to the consumer; each points into an object kept alive by owners or
    // by a shared dictionary.
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children;  // sized once: child_pointers point in
    std::vector<ArrowArray*> child_pointers;
    std::unique_ptr<ArrowArray> dictionary;
    // Shared ownership lets one dictionary's buffers back the arrays of many batches; each array's
    // node holds a reference until released.
    std::vector<std::shared_ptr<const void>> owners;  // what the buffers point into
};

// Same pattern as release_schema: children or a dictionary moved out by the consumer have a null
// release and are left alone.
void release_array(ArrowArray* array) {
    auto* node = static_cast<array_node*>(array->private_data);
    for (ArrowArray* child : node->child_pointers) {
        if (child->release != nullptr) {
            child->release(child);
        }
    }
    if (node->dictionary && node->dictionary->release != nullptr) {
        node->dictionary->release(node->dictionary.get());
    }
    delete node;
    array->private_data = nullptr;
    array->release = nullptr;
}

// Offset is always 0: every published array starts at the beginning of its own buffers.
void publish_array(ArrowArray* out, std::unique_ptr<array_node> node, std::int64_t length,
                   std::int64_t null_count) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<std::int64_t>(node->buffers.size());
    out->buffers = node->buffers.empty() ? nullptr : node->buffers.data();
    out->n_children = static_cast<std::int64_t>(node->child_pointers.size());
    out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out->dictionary = node->dictionary.get();
    out->private_data = node.release();
    out->release = release_array;
}

// A utf8 dictionary, built once per stream; every batch's dictionary array
// holds a reference.
struct dictionary_data {
    // Arrow utf8 layout: offsets has one more entry than items, starting at 0. For pushes "ab"
    // then "c", offsets are {0, 2, 3} and bytes "abc".
    std::vector<std::int32_t> offsets{0};
    std::string bytes;

    // Item count, derived from offsets so the two can never disagree.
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

// Maps each distinct text to the index of its first appearance. index_of stays empty until the
// first repeat, so lists without repeats need no translation table.
std::shared_ptr<const dimension_dictionary> make_dimension_dictionary(const string_list& list) {
    auto made = std::make_shared<dimension_dictionary>();
    auto data = std::make_shared<dictionary_data>();
    data->offsets.reserve(list.size() + 1);
    std::unordered_map<std::string_view, std::int32_t> first;
    first.reserve(list.size());
    bool repeats = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The proposed index is the current dictionary size, which is the index the text gets if
        // it is new.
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
        // From the first repeat on, every position, new or repeated, records its dictionary index.
        if (repeats) {
            made->index_of.push_back(at->second);
        }
    }
    made->data = std::move(data);
    return made;
}

template <class T>
std::shared_ptr<const std::vector<T>> share(std::vector<T>& items) {
    return std::make_shared<const std::vector<T>>(std::move(items));
}

// A dictionary-encoded column: indices, an optional validity bitmap, and the
// shared dictionary.
void publish_dictionary_column(ArrowArray* out, std::vector<std::int32_t>& indices,
                               std::vector<std::uint8_t>* validity, std::int64_t null_count,
                               const std::shared_ptr<const dictionary_data>& dictionary) {
    // Validity is attached only when some entry is null; with null_count 0 the bitmap buffer is
    // null, which Arrow permits. The dictionary array itself has no nulls and a null validity
    // buffer.
    const std::int64_t length = static_cast<std::int64_t>(indices.size());
    auto values = std::make_unique<array_node>();
    values->buffers = {nullptr, dictionary->offsets.data(), dictionary->bytes.data()};
    // The dictionary array's node holds its own reference to the dictionary data, so it stays
    // valid even if a consumer releases the parent first.
    values->owners.push_back(dictionary);

    auto node = std::make_unique<array_node>();
    auto shared_indices = share(indices);
    const void* bitmap = nullptr;
    if (validity != nullptr && null_count != 0) {
        auto shared_validity = share(*validity);
        bitmap = shared_validity->data();
        node->owners.push_back(std::move(shared_validity));
    }
    node->buffers = {bitmap, shared_indices->data()};
    node->owners.push_back(std::move(shared_indices));
    node->dictionary = std::make_unique<ArrowArray>();
    publish_array(node->dictionary.get(), std::move(values), dictionary->size(), 0);
    publish_array(out, std::move(node), length, null_count);
}

// ---- The sink that fills one batch

void append_validity(std::vector<std::uint8_t>& bitmap, std::int64_t row, bool valid) {
    // Arrow validity bits are least-significant-bit first, eight rows per byte. Row 9 valid adds
    // byte 1 at row 8 and sets bit 1 of it. Bits start at 0, so invalid rows need no write.
    if (row % 8 == 0) {
        bitmap.push_back(0);
    }
    if (valid) {
        bitmap.back() = static_cast<std::uint8_t>(bitmap.back() | (1U << (row % 8)));
    }
}

// Collects cells from a cell_reader into column vectors, then finish moves them into Arrow arrays.
// It must stay in step with the plan, because the order of dimensions_ follows the plan's
// dimension columns.
class batch_builder final : public cell_sink {
public:
    batch_builder(const cube_metadata& metadata, const export_choices& choices,
                  const std::vector<column_plan>& plan)
        : metadata_(metadata),
          plan_(plan),
          raw_(metadata.reading == reading::raw),
          skip_empty_(choices.skip_empty) {
        // Columns pointing at the same string_list reuse one built dictionary instead of building
        // it twice.
        std::map<const string_list*, std::shared_ptr<const dimension_dictionary>> built;
        for (const column_plan& column : plan) {
            if (column.kind == column_kind::dimension) {
                std::shared_ptr<const dimension_dictionary>& dictionary = built[column.list];
                if (!dictionary) {
                    dictionary = make_dimension_dictionary(*column.list);
                }
                const std::int32_t* index_of =
                    dictionary->index_of.empty() ? nullptr : dictionary->index_of.data();
                // Dimension dictionaries are built once here and shared by every batch of the
                // stream.
                dimensions_.push_back({column.dimension, dictionary, index_of, {}});
            } else if (column.kind == column_kind::status) {
                status_ = true;
                symbols_ = status_symbols(metadata);
                share_symbols();
            }
        }
    }

    // position holds one entry per dimension, giving this cell's place along it. The dimension's
    // dictionary index comes through index_of when the list repeats texts, and is the position
    // itself otherwise.
    void on_cell(const std::uint64_t* position, std::string_view text, value_kind kind) override {
        // With skip_empty a missing cell adds no row to any column.
        if (kind == value_kind::missing && skip_empty_) {
            return;
        }
        double number = 0.0;
        // Only number cells are parsed; other kinds store 0.0, and only a missing cell is marked
        // null in the value column.
        if (kind == value_kind::number) {
            number = parse_number(position, text);
        }
        for (dimension_column& column : dimensions_) {
            const std::uint64_t p = position[column.dimension];
            column.indices.push_back(column.index_of != nullptr ? column.index_of[p]
                                                                : static_cast<std::int32_t>(p));
        }
        const bool valid = kind != value_kind::missing;
        values_.push_back(number);
        append_validity(value_validity_, rows_, valid);
        value_nulls_ += valid ? 0 : 1;
        if (status_) {
            const std::optional<std::string_view> status = status_of(text, kind);
            // When status_of gives nothing the row is null in the status column; index 0 just
            // fills the slot under the cleared validity bit.
            status_indices_.push_back(status ? symbol_index(*status) : 0);
            append_validity(status_validity_, rows_, status.has_value());
            status_nulls_ += status ? 0 : 1;
        }
        ++rows_;
    }

    std::int64_t rows() const noexcept { return rows_; }

    // Empties the builder for a batch of up to `capacity` rows.
    void start(std::int64_t capacity) {
        discard();
        const auto n = static_cast<std::size_t>(capacity);
        for (dimension_column& column : dimensions_) {
            column.indices.reserve(n);
        }
        values_.reserve(n);
        value_validity_.reserve(n / 8 + 1);
        if (status_) {
            status_indices_.reserve(n);
            status_validity_.reserve(n / 8 + 1);
        }
    }

    // Resets every column and counter; called before each batch, after finish has moved the data
    // out, and when a batch fails.
    void discard() noexcept {
        for (dimension_column& column : dimensions_) {
            column.indices = {};
        }
        values_ = {};
        value_validity_ = {};
        status_indices_ = {};
        status_validity_ = {};
        rows_ = 0;
        value_nulls_ = 0;
        status_nulls_ = 0;
    }

    // Moves the batch into `out` as a struct array.
    void finish(ArrowArray* out) {
        auto node = std::make_unique<array_node>();
        // A struct array has a single validity buffer; it is null because rows of the struct
        // itself are never null.
        node->buffers = {nullptr};
        node->children.resize(plan_.size());  // value-initialised: release is null
        for (ArrowArray& child : node->children) {
            node->child_pointers.push_back(&child);
        }
        try {
            std::size_t next_dimension = 0;
            for (std::size_t i = 0; i < plan_.size(); ++i) {
                ArrowArray* child = node->child_pointers[i];
                switch (plan_[i].kind) {
                    case column_kind::dimension: {
                        dimension_column& column = dimensions_[next_dimension++];
                        publish_dictionary_column(child, column.indices, nullptr, 0,
                                                  column.dictionary->data);
                        break;
                    }
                    case column_kind::value:
                        publish_values(child);
                        break;
                    case column_kind::status:
                        // symbol_index may have added symbols during this batch; a new shared
                        // dictionary is made only when the count changed, so unchanged batches
                        // share one.
                        if (status_dictionary_->size() !=
                            static_cast<std::int64_t>(symbols_.size())) {
                            share_symbols();  // earlier batches keep the shorter one
                        }
                        publish_dictionary_column(child, status_indices_, &status_validity_,
                                                  status_nulls_, status_dictionary_);
                        break;
                    case column_kind::unnamed:
                        // A null-type array has no buffers: its length and null count are both the
                        // row count.
                        publish_array(child, std::make_unique<array_node>(), rows_, rows_);
                        break;
                }
            }
        } catch (...) {
            // Children already published are released; the node and the rest go with the
            // unique_ptr. The stream discards the builder after any failure.
            for (ArrowArray* child : node->child_pointers) {
                if (child->release != nullptr) {
                    child->release(child);
                }
            }
            throw;
        }
        // Captured first because discard resets rows_ to zero.
        const std::int64_t rows = rows_;
        discard();
        publish_array(out, std::move(node), rows, 0);
    }

private:
    struct dimension_column {
        std::size_t dimension;
        std::shared_ptr<const dimension_dictionary> dictionary;
        const std::int32_t* index_of;  // null: a position is its own index
        std::vector<std::int32_t> indices;
    };

    // Builds a fresh immutable dictionary from the current symbols, leaving any batch that holds
    // the previous one untouched.
    void share_symbols() {
        auto data = std::make_shared<dictionary_data>();
        for (const std::string& symbol : symbols_) {
            data->push_back(symbol);
        }
        status_dictionary_ = std::move(data);
    }

    // float64 buffer with a validity bitmap only when some value is missing.
    void publish_values(ArrowArray* out) {
        auto node = std::make_unique<array_node>();
        auto shared_values = share(values_);
        const void* bitmap = nullptr;
        if (value_nulls_ != 0) {
            auto shared_validity = share(value_validity_);
            bitmap = shared_validity->data();
            node->owners.push_back(std::move(shared_validity));
        }
        node->buffers = {bitmap, shared_values->data()};
        node->owners.push_back(std::move(shared_values));
        publish_array(out, std::move(node), rows_, value_nulls_);
    }

    // Most values are a few digits with at most one decimal point. Below 2^53
    // with at most 22 decimals, the digits and the power of ten are exact
    // doubles, so one division gives the correctly rounded value, as
    // from_chars would.
    static bool parse_plain_decimal(std::string_view text, double& number) noexcept {
        static constexpr double powers_of_ten[] = {
            1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        std::size_t i = 0;
        const bool negative = !text.empty() && text[0] == '-';
        i += negative ? 1 : 0;
        std::uint64_t mantissa = 0;
        std::size_t digit_count = 0;
        std::size_t decimals = 0;
        bool point = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c >= '0' && c <= '9') {
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
                ++digit_count;
                decimals += point ? 1 : 0;
            } else if (c == '.' && !point) {
                point = true;
            } else {
                return false;
            }
        }
        // Fifteen digits keep the mantissa below 10^15, under 2^53, and 22 is the largest index of
        // powers_of_ten.
        if (digit_count == 0 || digit_count > 15 || decimals > 22) {
            return false;
        }
        const double value = static_cast<double>(mantissa) / powers_of_ten[decimals];
        number = negative ? -value : value;
        return true;
    }

    // Tries the fast path first, then from_chars on what remains. Any text that neither accepts in
    // full is reported as not a number, along with the cell's position.
    double parse_number(const std::uint64_t* position, std::string_view text) const {
        if (double number = 0.0; parse_plain_decimal(text, number)) {
            return number;
        }
        std::string_view digits = text;
        // Only the raw reading sees values still wrapped in double quotes; they are stripped
        // before parsing.
        if (raw_ && digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') {
            digits = digits.substr(1, digits.size() - 2);
        }
        // from_chars takes no '+'; "inf" and "nan" are not numbers of a cube.
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        const std::size_t lead = !digits.empty() && digits.front() == '-' ? 1 : 0;
        double number = 0.0;
        // Requiring a digit or '.' after an optional '-' keeps from_chars from accepting "inf",
        // "nan" or a stray sign.
        if (digits.size() > lead && (std::isdigit(static_cast<unsigned char>(digits[lead])) != 0 ||
                                     digits[lead] == '.')) {
            const char* end = digits.data() + digits.size();
            const auto [stop, error] = std::from_chars(digits.data(), end, number);
            // The whole text must be consumed: "12abc" stops early and is rejected.
            if (stop == end && error == std::errc()) {
                return number;
            }
            if (stop == end && error == std::errc::result_out_of_range) {
                // from_chars leaves it unset; strtod gives the infinity or zero
                return std::strtod(std::string(digits).c_str(), nullptr);
            }
        }
        // throw_not_a_number never returns, so the function needs no return after it.
        throw_not_a_number(position, text);
    }

    [[noreturn]] void throw_not_a_number(const std::uint64_t* position,
                                         std::string_view text) const {
        tabulo::throw_not_a_number(metadata_, position, text);
    }

    // Linear search, suitable for the few symbols a cube has. A symbol not seen before is
    // appended, growing the dictionary for this and later batches.
    std::int32_t symbol_index(std::string_view text) {
        for (std::size_t i = 0; i < symbols_.size(); ++i) {
            if (symbols_[i] == text) {
                return static_cast<std::int32_t>(i);
            }
        }
        symbols_.emplace_back(text);
        return static_cast<std::int32_t>(symbols_.size() - 1);
    }

    const cube_metadata& metadata_;
    const std::vector<column_plan>& plan_;
    const bool raw_;
    const bool skip_empty_;
    bool status_ = false;
    std::vector<dimension_column> dimensions_;
    std::vector<std::string> symbols_;
    std::shared_ptr<const dictionary_data> status_dictionary_;

    std::int64_t rows_ = 0;
    std::vector<double> values_;
    std::vector<std::uint8_t> value_validity_;
    std::int64_t value_nulls_ = 0;
    std::vector<std::int32_t> status_indices_;
    std::vector<std::uint8_t> status_validity_;
    std::int64_t status_nulls_ = 0;
};

// ---- The stream

std::unique_ptr<std::streambuf> open_checked(data_opener& open_data) {
    // data_opener is called only once per stream; a null result is rejected before the reader is
    // built around it.
    std::unique_ptr<std::streambuf> input = open_data();
    if (!input) {
        throw std::invalid_argument("export_arrow_stream: the data opener gave no input");
    }
    return input;
}

// Everything one stream owns, reached through ArrowArrayStream::private_data. The reader and
// builder keep references to metadata, input and plan, so those must be declared, and so built,
// before them.
struct stream_state {
    stream_state(std::shared_ptr<const cube_metadata> cube, const export_choices& chosen,
                 data_opener& open_data, std::int64_t rows)
        : metadata(std::move(cube)),
          choices(chosen),
          plan(plan_columns(*metadata, choices)),
          input(open_checked(open_data)),
          reader(std::make_unique<cell_reader>(*metadata, *input, choices)),
          builder(*metadata, choices, plan),
          batch_rows(rows) {
        // A cube with fewer cells than a batch holds never needs the full reservation. With 100
        // cells and batch_rows 65536, each start reserves 100 rows.
        const std::uint64_t cells = metadata->cells();
        if (cells < static_cast<std::uint64_t>(batch_rows)) {
            reserve_rows = static_cast<std::int64_t>(cells);
        }
    }

    // Members in the order they depend on each other: destroyed in reverse.
    std::shared_ptr<const cube_metadata> metadata;
    export_choices choices;
    std::vector<column_plan> plan;
    std::unique_ptr<std::streambuf> input;
    std::unique_ptr<cell_reader> reader;
    batch_builder builder;
    std::int64_t batch_rows;
    // Initialised from batch_rows, which is declared and so initialised before it.
    std::int64_t reserve_rows = batch_rows;
    bool done = false;
    // Non-zero once a batch failed; every later get_next returns it again.
    int error = 0;
    std::string last_error;
};

stream_state& state_of(ArrowArrayStream* stream) {
    return *static_cast<stream_state*>(stream->private_data);
}

// Records the failure in flight; answers the errno for it.
int fail(stream_state& state) noexcept {
    try {
        throw;
    } catch (const interrupted&) {
        state.error = EINTR;
        state.last_error = messages::interrupted;
    } catch (const content_error& e) {
        state.error = EINVAL;
        state.last_error = e.message();
    } catch (const conversion_error& e) {
        state.error = EIO;
        state.last_error = e.message();
    } catch (const std::bad_alloc&) {
        state.error = ENOMEM;
        // No message is stored for out-of-memory, since building one could itself fail to
        // allocate.
        state.last_error.clear();
    } catch (const std::exception& e) {
        state.error = EIO;
        try {
            state.last_error = e.what();
        } catch (...) {
            state.last_error.clear();
        }
    } catch (...) {
        state.error = EIO;
        state.last_error.clear();
    }
    return state.error;
}

// Builds a fresh schema from the plan on each call. Failures here are returned as codes but not
// recorded in the state, so get_last_error does not describe them.
int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    stream_state& state = state_of(stream);
    try {
        build_schema(state.plan, out);
        return 0;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    } catch (...) {
        return EIO;
    }
}

// Each call reads cells until at least one row exists or the input ends, then publishes them as
// one batch of at most batch_rows rows.
int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
    stream_state& state = state_of(stream);
    if (state.error != 0) {
        return state.error;
    }
    try {
        state.builder.start(state.reserve_rows);
        // A read may yield no rows, for example when skip_empty drops every cell it read; reading
        // continues rather than ending the stream early.
        while (state.builder.rows() == 0 && !state.done) {
            if (!state.reader->next(state.builder, static_cast<std::uint64_t>(state.batch_rows))) {
                state.done = true;
            }
        }
        if (state.builder.rows() == 0) {
            // A zeroed array has a null release, which the Arrow stream interface reads as the end
            // of the stream.
            std::memset(out, 0, sizeof *out);  // released: the end of the stream
            return 0;
        }
        state.builder.finish(out);
        return 0;
    } catch (...) {
        // A failed batch is dropped and the stream ends; the error stays recorded for later calls.
        state.builder.discard();
        state.done = true;
        return fail(state);
    }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
    const stream_state& state = state_of(stream);
    // The pointer stays valid until the state changes or the stream is released.
    return state.error == 0 || state.last_error.empty() ? nullptr : state.last_error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
    // Destroying the state closes the reader and input; arrays already handed out keep their own
    // shared buffers.
    delete static_cast<stream_state*>(stream->private_data);
    stream->private_data = nullptr;
    stream->release = nullptr;
}

}  // namespace

// The same plan as a stream with these choices, so the schema matches the stream's; it may throw
// content_error for an oversized dimension.
void export_arrow_schema(const cube_metadata& metadata, const export_choices& choices, ArrowSchema* out) {
    build_schema(plan_columns(metadata, choices), out);
}

void export_arrow_stream(std::shared_ptr<const cube_metadata> metadata, data_opener open_data,
                         const export_choices& choices, std::int64_t batch_rows, ArrowArrayStream* out) {
    if (!metadata || !open_data) {
        throw std::invalid_argument("export_arrow_stream needs metadata and a data opener");
    }
    // A zero or negative batch size selects default_batch_rows.
    if (batch_rows <= 0) {
        batch_rows = default_batch_rows;
    }
    // The state, and with it the opened input and the dictionaries, is built before out is
    // touched. If the constructor throws, out is left unchanged.
    auto state = std::make_unique<stream_state>(std::move(metadata), choices, open_data, batch_rows);
    out->get_schema = stream_get_schema;
    out->get_next = stream_get_next;
    out->get_last_error = stream_get_last_error;
    out->release = stream_release;
    // Ownership passes to the stream last, after every callback is set; stream_release frees it.
    out->private_data = state.release();
}

}  // namespace tabulo
