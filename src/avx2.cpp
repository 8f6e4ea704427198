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
