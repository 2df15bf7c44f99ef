#include "base/period_text.hpp"

namespace tabulo {

namespace {

bool all_digits(std::string_view text) noexcept {
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !text.empty();
}

int number_of(std::string_view digits) noexcept {
    int n = 0;
    for (const char c : digits) {
        n = n * 10 + (c - '0');
    }
    return n;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int32_t days_from_civil(int year, int month, int day) noexcept {
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int year_of_era = year - era * 400;
    const int day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// 0 for Monday ... 6 for Sunday.
int weekday(std::int32_t days) noexcept { return ((days % 7) + 7 + 3) % 7; }

std::int32_t iso_week_one_monday(int year) noexcept {
    const std::int32_t january_4 = days_from_civil(year, 1, 4);
    return january_4 - weekday(january_4);
}

int iso_weeks_in(int year) noexcept {
    return (iso_week_one_monday(year + 1) - iso_week_one_monday(year)) / 7;
}

}  // namespace

std::optional<period> read_period(std::string_view code, std::string_view scale) {
    if (code.size() < 4 || !all_digits(code.substr(0, 4))) {
        return std::nullopt;
    }
    period p{number_of(code.substr(0, 4)), 'A', 1};
    std::string_view rest = code.substr(4);
    char unit = scale == "A1" ? 'A' : scale == "H1" ? 'H' : scale == "Q1" ? 'Q' : scale == "M1" ? 'M'
              : scale == "W1" ? 'W' : '\0';
    if (!rest.empty()) {
        const char written = rest.front() >= 'a' && rest.front() <= 'z' ? static_cast<char>(rest.front() - 'a' + 'A')
                                                                          : rest.front();
        const char letter = written == 'K' ? 'Q' : written;
        if (letter == 'H' || letter == 'Q' || letter == 'M' || letter == 'W') {
            if (unit != '\0' && unit != letter) {
                return std::nullopt;
            }
            unit = letter;
            rest.remove_prefix(1);
        }
    }
    if (unit == '\0') {
        unit = 'A';  // no scale and no letter: a bare year, or nothing
    }
    p.unit = unit;
    if (unit == 'A') {
        return rest.empty() ? std::optional(p) : std::nullopt;
    }
    const std::size_t width = unit == 'H' || unit == 'Q' ? 1 : 2;
    if (rest.size() != width || !all_digits(rest)) {
        return std::nullopt;
    }
    p.number = number_of(rest);
    const int last = unit == 'H' ? 2 : unit == 'Q' ? 4 : unit == 'M' ? 12 : iso_weeks_in(p.year);
    if (p.number < 1 || p.number > last) {
        return std::nullopt;
    }
    return p;
}

std::int32_t period_start_days(const period& p) noexcept {
    switch (p.unit) {
        case 'H': return days_from_civil(p.year, 6 * (p.number - 1) + 1, 1);
        case 'Q': return days_from_civil(p.year, 3 * (p.number - 1) + 1, 1);
        case 'M': return days_from_civil(p.year, p.number, 1);
        case 'W': return iso_week_one_monday(p.year) + 7 * (p.number - 1);
        default: return days_from_civil(p.year, 1, 1);
    }
}

}  // namespace tabulo
