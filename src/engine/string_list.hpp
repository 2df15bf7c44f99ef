// A list of byte strings stored back to back in one buffer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tabulo {

// Dimensions may have millions of values; one buffer plus end offsets costs
// a fraction of a std::string per item and keeps the items of a row close.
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

}  // namespace tabulo
