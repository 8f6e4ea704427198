// The hot loops built for AVX2, for processors that have it. This file alone is compiled with
// -mavx2, so it uses nothing inline that other files could share and take from it: xxHash's
// functions are static here, and no standard template is used.
#include "avx2.h"

#include <immintrin.h>

#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

std::uint64_t avx2::hash(const void *bytes, std::size_t n, std::uint64_t seed) {
    return XXH3_64bits_withSeed(bytes, n, seed);
}

void avx2::update(void *state, const void *bytes, std::size_t n) {
    (void)XXH3_64bits_update(static_cast<XXH3_state_t *>(state), bytes, n);
}

std::int64_t avx2::count_newlines(const char *bytes, std::size_t n) {
    std::int64_t total = 0;
    std::size_t at = 0;
    // Each byte lane counts up to 255 newlines before the lanes are summed.
    const __m256i newline = _mm256_set1_epi8('\n');
    const __m256i zero = _mm256_setzero_si256();
    while (n - at >= 32) {
        const std::size_t left = (n - at) / 32;
        const std::size_t stop = at + 32 * (left < 255 ? left : 255);
        __m256i lanes = zero;
        for (; at < stop; at += 32) {
            __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + at));
            lanes = _mm256_sub_epi8(lanes, _mm256_cmpeq_epi8(chunk, newline));
        }
        const __m256i sums = _mm256_sad_epu8(lanes, zero);
        total += _mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                 _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3);
    }
    for (; at < n; ++at)
        total += bytes[at] == '\n' ? 1 : 0;
    return total;
}

std::size_t avx2::find_separator(const char *bytes, std::size_t n, bool line_start) {
    const __m256i newline = _mm256_set1_epi8('\n');
    auto newlines = [&](std::size_t at) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bytes + at));
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, newline))));
    };
    std::uint64_t carry = line_start ? 1 : 0; // bit 0: the block's first byte begins a line
    std::size_t at = 0;
    for (; n - at >= 64; at += 64) {
        const std::uint64_t mask = newlines(at) | newlines(at + 32) << 32;
        const std::uint64_t separators = mask & (mask << 1 | carry);
        if (separators != 0)
            return at + static_cast<std::size_t>(__builtin_ctzll(separators));
        carry = mask >> 63;
    }
    for (bool starts = carry != 0; at < n; starts = bytes[at++] == '\n')
        if (starts && bytes[at] == '\n')
            return at;
    return n;
}
