#include "base/line_ends.hpp"

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tabulo {

std::uint64_t count_line_ends(std::string_view text, bool after_cr) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t to = text.size();
    std::uint64_t count = 0;
    std::size_t i = 0;
    if (i < to) {
        count += is_line_end(static_cast<char>(bytes[i]), after_cr) ? 1 : 0;
        ++i;
    }
#if defined(__SSE2__)
    // Each byte lane counts the line ends it meets (a match is -1,
    // subtracted), summed before any lane can wrap.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (i + 16 <= to) {
        __m128i lanes = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= to; ++k, i += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
            const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i - 1));
            const __m128i ends = _mm_or_si128(
                _mm_cmpeq_epi8(here, cr), _mm_andnot_si128(_mm_cmpeq_epi8(before, cr), _mm_cmpeq_epi8(here, lf)));
            lanes = _mm_sub_epi8(lanes, ends);
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i < to; ++i) {
        count += is_line_end(static_cast<char>(bytes[i]), bytes[i - 1] == '\r') ? 1 : 0;
    }
    return count;
}

}  // namespace tabulo
