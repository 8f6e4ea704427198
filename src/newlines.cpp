// Finding newlines fast: how many a run of bytes holds, where they are in 64 bytes at a time, and
// where the first empty line begins.
#include "newlines.h"

#include <algorithm>
#include <bit>
#include <cstring>

std::int64_t count_newlines_portable(const char *bytes, std::size_t n) {
    std::int64_t total = 0;
    std::size_t at = 0;
#if defined(__x86_64__)
    // Each byte lane counts up to 255 newlines before the lanes are summed.
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (n - at >= 16) {
        __m128i lanes = zero;
        std::size_t blocks = std::min<std::size_t>((n - at) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, at += 16) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, newline));
        }
        __m128i sums = _mm_sad_epu8(lanes, zero);
        total += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
#endif
    return total + std::count(bytes + at, bytes + n, '\n');
}

std::size_t find_separator_portable(const char *bytes, std::size_t n, bool line_start) {
    std::uint64_t carry = line_start ? 1 : 0; // bit 0: the block's first byte begins a line
    std::size_t at = 0;
    for (; n - at >= 64; at += 64) {
        const std::uint64_t mask = newline_mask(bytes + at);
        const std::uint64_t separators = mask & (mask << 1 | carry);
        if (separators != 0)
            return at + static_cast<std::size_t>(std::countr_zero(separators));
        carry = mask >> 63;
    }
    for (bool starts = carry != 0; at < n; starts = bytes[at++] == '\n')
        if (starts && bytes[at] == '\n')
            return at;
    return n;
}

namespace {

// Appends the offsets of the bits set in `mask`, a block's newlines, to the k offsets at `ends`;
// `at` is the block's offset. Returns the new count. Four bits are taken at a time, whether or
// not the block has four, so that the few newlines of a block of text take no branch of their
// own: the offsets past the last are written where the next block's go, or in the slack. The top
// bit keeps the count of trailing zeros below 64 once the mask is used up.
std::size_t append_ends(std::uint32_t *ends, std::size_t k, std::size_t at, std::uint64_t mask) {
    const auto base = static_cast<std::uint32_t>(at);
    std::uint32_t *to = ends + k;
    for (std::size_t i = 0;; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            to[i + j] =
                base + static_cast<std::uint32_t>(std::countr_zero(mask | std::uint64_t{1} << 63));
            k += mask != 0 ? 1 : 0;
            mask &= mask - 1;
        }
        if (mask == 0)
            return k;
    }
}

} // namespace

std::size_t line_ends_portable(const char *bytes, std::size_t n, std::uint32_t *ends,
                               std::size_t most) {
    std::size_t k = 0;
    std::size_t at = 0;
    for (; n - at >= 64 && k < most; at += 64)
        k = append_ends(ends, k, at, newline_mask(bytes + at));
    if (at == n || k >= most)
        return k;
    // The last bytes are looked at in a copy, so that no byte past n is read; its zeros are no
    // newlines.
    char last[64] = {};
    std::memcpy(last, bytes + at, n - at);
    return append_ends(ends, k, at, newline_mask(last));
}
