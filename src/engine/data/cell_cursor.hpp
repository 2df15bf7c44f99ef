// The odometer over a cube's cells, with the selection folded in.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "metadata/selection.hpp"
#include "tabulo/engine.hpp"

namespace tabulo {

class cell_cursor {
public:
    // Keeps pointers into `selection`, which must outlive the cursor. Every
    // dimension must have at least one position.
    cell_cursor(const std::vector<dimension>& dimensions, const resolved_selection& selection)
        : filter_active_(selection.filter_active) {
        const std::size_t count = dimensions.size();
        sizes_.reserve(count);
        for (std::size_t d = 0; d < count; ++d) {
            sizes_.push_back(dimensions[d].size());
            allowed_.push_back(filter_active_ ? selection.allowed_positions[d].data() : nullptr);
            // A dimension with one position never moves: leaving it out of the
            // odometer keeps the cost of a step independent of such dimensions.
            if (sizes_.back() > 1) {
                moving_.push_back(d);
            }
        }
        position_.assign(count, 0);
        changed_from_ = 0;
        recount_excluded();
    }

    const std::uint64_t* position() const noexcept { return position_.data(); }
    std::uint64_t position(std::size_t d) const noexcept { return position_[d]; }
    bool is_selected() const noexcept { return excluded_count_ == 0; }

    // The lowest dimension whose position changed since the last call.
    std::size_t take_changed_from() noexcept {
        const std::size_t from = changed_from_;
        changed_from_ = position_.size();
        return from;
    }

    // Moves to the next cell in cube order (the last dimension fastest);
    // after the last cell it wraps to the first.
    [[gnu::always_inline]] void advance() noexcept {
        for (std::size_t k = moving_.size(); k-- > 0;) {
            const std::size_t d = moving_[k];
            const std::uint64_t old_position = position_[d];
            const std::uint64_t new_position = old_position + 1 < sizes_[d] ? old_position + 1 : 0;
            if (filter_active_) {
                excluded_count_ -= allowed_[d][old_position] == 0 ? 1 : 0;
                excluded_count_ += allowed_[d][new_position] == 0 ? 1 : 0;
            }
            position_[d] = new_position;
            changed_from_ = std::min(changed_from_, d);
            if (new_position != 0) {
                return;
            }
        }
    }

    // Moves to cell number `cell` in cube order.
    void seek(std::uint64_t cell) noexcept {
        for (std::size_t k = moving_.size(); k-- > 0;) {
            const std::size_t d = moving_[k];
            position_[d] = cell % sizes_[d];
            cell /= sizes_[d];
        }
        changed_from_ = 0;
        recount_excluded();
    }

private:
    void recount_excluded() noexcept {
        excluded_count_ = 0;
        if (!filter_active_) {
            return;
        }
        for (std::size_t d = 0; d < position_.size(); ++d) {
            // A dimension without positions has no cell to stand on: a cube
            // without cells is never stepped through.
            if (sizes_[d] != 0) {
                excluded_count_ += allowed_[d][position_[d]] == 0 ? 1 : 0;
            }
        }
    }

    std::vector<std::uint64_t> sizes_;
    std::vector<const std::uint8_t*> allowed_;
    std::vector<std::size_t> moving_;
    std::vector<std::uint64_t> position_;
    const bool filter_active_;
    std::uint64_t excluded_count_ = 0;
    std::size_t changed_from_ = 0;
};

}  // namespace tabulo
