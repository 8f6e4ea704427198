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

std::size_t avx2::line_ends(const char *bytes, std::size_t n, std::uint32_t *ends,
                            std::size_t most) {
    const __m256i newline = _mm256_set1_epi8('\n');
    auto newlines = [&](const char *from) {
        const __m256i chunk = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(from));
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(chunk, newline))));
    };
    // Two offsets at a time, whether or not the block has two, so that the few newlines of a
    // block of text take no branch of their own: those past the count lie where the next block's
    // go, or in the slack. The top bit keeps the count of trailing zeros defined once the mask is
    // used up. The count is one instruction (popcnt, which -mavx2 implies and every processor with
    // AVX2 has).
    auto append = [&](std::size_t k, std::size_t at, std::uint64_t mask) {
        const auto base = static_cast<std::uint32_t>(at);
        const auto count = static_cast<std::size_t>(__builtin_popcountll(mask));
        std::uint32_t *to = ends + k;
        for (std::size_t i = 0;; i += 2) {
            for (std::size_t j = 0; j < 2; ++j) {
                to[i + j] = base + static_cast<std::uint32_t>(
                                       __builtin_ctzll(mask | std::uint64_t{1} << 63));
                mask &= mask - 1;
            }
            if (i + 2 >= count)
                return k + count;
        }
    };
    std::size_t k = 0;
    std::size_t at = 0;
    for (; n - at >= 64 && k < most; at += 64)
        k = append(k, at, newlines(bytes + at) | newlines(bytes + at + 32) << 32);
    if (at == n || k >= most)
        return k;
    // The last bytes are looked at in a copy, so that no byte past n is read; its zeros are no
    // newlines.
    alignas(32) char last[64] = {};
    __builtin_memcpy(last, bytes + at, n - at);
    return append(k, at, newlines(last) | newlines(last + 32) << 32);
}
