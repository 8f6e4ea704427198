// The hot loops built for AVX2, for processors that have it: hashing blocks read again, counting
// newlines, finding the first empty line and the ends of lines. Present only where the build
// defines DIFF_AVX2; src/cpu.cpp says whether the processor runs them, and chooses them for
// `fastest` (hot_loops.h) where it does.
#pragma once

#include "hot_loops.h"

#include <cstddef>
#include <cstdint>

#ifdef DIFF_AVX2
namespace avx2 {
// True when this processor runs the functions below.
extern const bool supported;
// The functions below as a build of the hot loops: `fastest` where `supported`. Pointed at where
// `supported` is false, it would end the program with SIGILL.
extern const hot_loops loops;
// XXH3_64bits_withSeed() of n bytes.
std::uint64_t hash(const void *bytes, std::size_t n, std::uint64_t seed);
// XXH3_64bits_update() of an XXH3_state_t.
void update(void *state, const void *bytes, std::size_t n);
// The number of "\n" bytes in the n bytes at `bytes`.
std::int64_t count_newlines(const char *bytes, std::size_t n);
// find_separator_portable() of the n bytes at `bytes`.
std::size_t find_separator(const char *bytes, std::size_t n, bool line_start);
// line_ends_portable() of the n bytes at `bytes`.
std::size_t line_ends(const char *bytes, std::size_t n, std::uint32_t *ends, std::size_t most);
} // namespace avx2
#endif
