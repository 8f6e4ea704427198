// Whether this processor has AVX2, asked once as the program starts. Built without -mavx2, unlike
// the code it chooses, so that the question itself runs on any x86-64 processor.
#include "avx2.h"

namespace {
bool ask() noexcept {
    // Asked from a constructor, which may run before the compiler's own detection has.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
} // namespace

// Read before these are set (by another constructor), they are false: the portable code runs.
const bool avx2::supported = ask();
bool avx2::usable = avx2::supported;
