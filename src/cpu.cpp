// Whether this processor has AVX2, asked once as the program starts. Built without -mavx2, unlike
// the code it chooses, so that the question itself runs on any x86-64 processor.
#include "avx2.h"

// The C library's header is C: its _Bool is GCC's in C++ too, not clang's.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif

namespace {
bool ask() noexcept {
#ifdef CPU_FEATURE_ACTIVE
    // The C library (2.33 and later) has asked the processor already, before any constructor
    // runs, and says whether the system lets AVX2 be used: asking again would take the processor's
    // answers a second time, each a trip to the hypervisor on a virtual machine.
    return CPU_FEATURE_ACTIVE(AVX2);
#else
    // Asked from a constructor, which may run before the compiler's own detection has.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#endif
}
} // namespace

// Read before these are set (by another constructor), they are false: the portable code runs.
const bool avx2::supported = ask();
bool avx2::usable = avx2::supported;
