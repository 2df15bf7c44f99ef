// What every Arrow C producer of the engine shares: schema and array nodes
// that own what their structures point into and release their children, and
// the mapping of a failure to a stream's errno and last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabulo/arrow.hpp"

namespace tabulo::arrow_producer {

// ---- Schemas

struct schema_node {
    std::string format;
    std::string name;
    std::string metadata;  // encoded key/value pairs; empty for none
    std::vector<ArrowSchema> children;  // sized once: child_pointers point in
    std::vector<ArrowSchema*> child_pointers;
    std::unique_ptr<ArrowSchema> dictionary;
};

std::unique_ptr<schema_node> make_schema_node(std::string format, std::string name,
                                              std::size_t children);
// Fills `out` from `node`, which `out` then owns.
void publish_schema(ArrowSchema* out, std::unique_ptr<schema_node> node, std::int64_t flags);
// Releases what was published into `node` when building it failed.
void release_partial(schema_node& node);

// Arrow's metadata encoding: a count, then each key and value after its
// length, all as native int32.
std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- Arrays

struct array_node {
    std::vector<const void*> buffers;
    std::vector<ArrowArray> children;  // sized once: child_pointers point in
    std::vector<ArrowArray*> child_pointers;
    std::unique_ptr<ArrowArray> dictionary;
    std::vector<std::shared_ptr<const void>> owners;  // what the buffers point into

    // Sizes the children once, value-initialised (release is null).
    void make_children(std::size_t count);
};

void publish_array(ArrowArray* out, std::unique_ptr<array_node> node, std::int64_t length,
                   std::int64_t null_count);
// Releases the children published so far when building a parent failed.
void release_partial(array_node& node);

// ---- Streams

// A stream's failure: the errno get_next answers and get_last_error's text.
struct stream_failure {
    int error = 0;
    std::string last_error;

    // Records the exception in flight; answers the errno for it.
    int record() noexcept;
    const char* message() const noexcept {
        return error == 0 || last_error.empty() ? nullptr : last_error.c_str();
    }
};

}  // namespace tabulo::arrow_producer
