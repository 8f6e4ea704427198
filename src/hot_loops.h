// The program's hot loops as it calls them: each the portable code or its AVX2 build, chosen once
// for all of them as the program starts (src/cpu.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

// One build of each hot loop; both builds give the same results.
struct hot_loops {
    // XXH3_64bits_withSeed() of the n bytes at `bytes`.
    std::uint64_t (*hash)(const void *bytes, std::size_t n, std::uint64_t seed);
    // XXH3_64bits_update() of an XXH3_state_t with the n bytes at `bytes`.
    void (*update)(void *state, const void *bytes, std::size_t n);
    // count_newlines_portable() (see newlines.h).
    std::int64_t (*count_newlines)(const char *bytes, std::size_t n);
    // find_separator_portable().
    std::size_t (*find_separator)(const char *bytes, std::size_t n, bool line_start);
    // line_ends_portable().
    std::size_t (*line_ends)(const char *bytes, std::size_t n, std::uint32_t *ends,
                             std::size_t most);
};

// The portable code, which runs on any processor of the build's target.
extern const hot_loops portable_loops;
// The build the program calls: the AVX2 build where the processor has it, else portable_loops,
// which it is until the choice is made. Tests point it at portable_loops to run the portable code
// on a processor that has AVX2.
extern const hot_loops *fastest;
