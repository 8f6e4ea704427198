// The hot loops built for AVX2, for processors that have it: hashing blocks read again, counting
// newlines, finding the first empty line and the ends of lines; and the one place that chooses
// between them and the portable code. Present only where the build defines DIFF_AVX2;
// src/cpu.cpp says whether the processor runs them.
#pragma once

#include <cstddef>
#include <cstdint>

// FASTEST(name, args...) calls avx2::name(args...) where the program runs the AVX2 code (see
// avx2::usable), else name_portable(args...), which gives the same result.
#ifdef DIFF_AVX2
#define FASTEST(name, ...) (avx2::usable ? avx2::name(__VA_ARGS__) : name##_portable(__VA_ARGS__))
#else
#define FASTEST(name, ...) name##_portable(__VA_ARGS__)
#endif

#ifdef DIFF_AVX2
namespace avx2 {
// True when this processor runs the functions below.
extern const bool supported;
// Whether the program calls them where they stand for the portable code: `supported`, as the
// program starts. Tests clear it to run the portable code through the same calls on a processor
// that has AVX2; set where `supported` is false, it would end the program with SIGILL.
extern bool usable;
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
