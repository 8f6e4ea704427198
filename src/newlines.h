// Finding newlines fast: how many a run of bytes holds, where they are in 64 bytes at a time and
// in a run of bytes, and where the first empty line begins.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// Each function below is the portable code of a hot loop, which runs on any processor of the
// build's target; the program calls the build `fastest` holds (hot_loops.h), this or its AVX2
// build.

// The number of "\n" bytes in the n bytes at `bytes`.
std::int64_t count_newlines_portable(const char *bytes, std::size_t n);

// The offset of the first "\n" line among the n bytes at `bytes`: a newline that begins a line,
// right after another newline, or at bytes[0] when `line_start` says that a line begins there; n
// when they hold none.
std::size_t find_separator_portable(const char *bytes, std::size_t n, bool line_start);

// How many more offsets than it asks for the ends of lines may be written: all those of a block of
// 64 bytes.
constexpr std::size_t line_ends_slack = 64;
// The offsets of the "\n" bytes among the n bytes at `bytes`, in order from the first, into
// `ends`, which has room for most + line_ends_slack of them: whole blocks of 64 bytes are looked
// at until `most` are found, so up to most + line_ends_slack - 1 of them. Returns how many; fewer
// than `most` means that all n bytes were looked at. n is below 2^32.
std::size_t line_ends_portable(const char *bytes, std::size_t n, std::uint32_t *ends,
                               std::size_t most);

// Bit j is set when bytes[j] is a "\n", for the 64 bytes at `bytes`. Inline, since it runs for
// every 64 bytes of every file.
inline std::uint64_t newline_mask(const char *bytes) {
#if defined(__x86_64__)
    const __m128i newline = _mm_set1_epi8('\n');
    auto sixteen = [&](int at) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + at));
        return static_cast<std::uint64_t>(
            static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, newline))));
    };
    return sixteen(0) | sixteen(16) << 16 | sixteen(32) << 32 | sixteen(48) << 48;
#else
    std::uint64_t mask = 0;
    for (unsigned j = 0; j < 64; ++j)
        mask |= static_cast<std::uint64_t>(bytes[j] == '\n') << j;
    return mask;
#endif
}
