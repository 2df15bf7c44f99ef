#include "arrow/producer.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include "base/messages.hpp"

namespace tabulo::arrow_producer {

namespace {

void release_schema(ArrowSchema* schema) {
    auto* node = static_cast<schema_node*>(schema->private_data);
    release_partial(*node);
    delete node;
    schema->private_data = nullptr;
    schema->release = nullptr;
}

void release_array(ArrowArray* array) {
    auto* node = static_cast<array_node*>(array->private_data);
    release_partial(*node);
    delete node;
    array->private_data = nullptr;
    array->release = nullptr;
}

void append_int32(std::string& out, std::size_t value) {
    const auto n = static_cast<std::int32_t>(value);
    char bytes[sizeof n];
    std::memcpy(bytes, &n, sizeof n);
    out.append(bytes, sizeof n);
}

}  // namespace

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

void publish_schema(ArrowSchema* out, std::unique_ptr<schema_node> node, std::int64_t flags) {
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
    out->flags = flags;
    out->n_children = static_cast<std::int64_t>(node->child_pointers.size());
    out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
    out->dictionary = node->dictionary.get();
    out->private_data = node.release();
    out->release = release_schema;
}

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

std::string encode_metadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    append_int32(out, pairs.size());
    for (const auto& [key, value] : pairs) {
        append_int32(out, key.size());
        out += key;
        append_int32(out, value.size());
        out += value;
    }
    return out;
}

void array_node::make_children(std::size_t count) {
    children.resize(count);
    for (ArrowArray& child : children) {
        child_pointers.push_back(&child);
    }
}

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

void release_partial(array_node& node) {
    for (ArrowArray* child : node.child_pointers) {
        if (child->release != nullptr) {
            child->release(child);
        }
    }
    if (node.dictionary && node.dictionary->release != nullptr) {
        node.dictionary->release(node.dictionary.get());
    }
}

int stream_failure::record() noexcept {
    try {
        throw;
    } catch (const interrupted&) {
        error = EINTR;
        last_error = messages::interrupted;
    } catch (const conversion_error& e) {
        error = e.kind() == error_kind::file ? EIO : EINVAL;
        last_error = e.message();
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
        last_error = "out of memory";
    } catch (const std::exception& e) {
        error = EIO;
        try {
            last_error = e.what();
        } catch (...) {
            last_error.clear();
        }
    } catch (...) {
        error = EIO;
        last_error.clear();
    }
    return error;
}

}  // namespace tabulo::arrow_producer
