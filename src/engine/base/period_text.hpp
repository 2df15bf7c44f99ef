// What a period is among the codes of a time dimension, for every reader:
// CCYY, then for a half H1-H2, a quarter Q1-Q4 (or K, as some offices write
// it), a month M01-M12, an ISO week W01-W53, the letter optional when the
// scale is known (2024, 2024H1, 2024Q3, 2024K3, 2024M03, 202403, 2024W07),
// in either case.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tabulo {

struct period {
    int year = 0;
    char unit = 'A';  // A, H, Q, M or W
    int number = 1;   // the half, quarter, month or week; 1 for a year
};

// `code` as a period of `scale` (A1, H1, Q1, M1 or W1). With any other
// scale, or none, the code's letter tells the unit and a bare CCYY is a
// year. A week 53 only in a year that has one.
std::optional<period> read_period(std::string_view code, std::string_view scale);

// The first day of the period (a week's Monday), in days since 1970-01-01.
std::int32_t period_start_days(const period& p) noexcept;

}  // namespace tabulo
