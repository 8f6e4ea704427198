// The choice of the hot loops' build, made once as the program starts: the AVX2 build where the
// processor has it, else the portable code. Built without -mavx2, unlike the code it chooses, so
// that the question itself runs on any processor.
#include "blockhash.h"
#include "hot_loops.h"
#include "newlines.h"

#ifdef DIFF_AVX2
#include "avx2.h"
// The C library's header is C: its _Bool is GCC's in C++ too, not clang's.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif
#endif

const hot_loops portable_loops = {hash_portable, update_portable, count_newlines_portable,
                                  find_separator_portable, line_ends_portable};
// Set before any constructor runs, so that one that runs before the choice runs portable code.
const hot_loops *fastest = &portable_loops;

#ifdef DIFF_AVX2
namespace {

// Asks whether the processor has AVX2 and, where it has, has the program call the AVX2 build from
// now on.
bool choose_fastest() noexcept {
#ifdef CPU_FEATURE_ACTIVE
    // The C library (2.33 and later) has asked the processor already, before any constructor
    // runs, and says whether the system lets AVX2 be used: asking again would take the processor's
    // answers a second time, each a trip to the hypervisor on a virtual machine.
    const bool has = CPU_FEATURE_ACTIVE(AVX2);
#else
    // Asked from a constructor, which may run before the compiler's own detection has.
    __builtin_cpu_init();
    const bool has = __builtin_cpu_supports("avx2");
#endif
    if (has)
        fastest = &avx2::loops;
    return has;
}

} // namespace

const hot_loops avx2::loops = {avx2::hash, avx2::update, avx2::count_newlines, avx2::find_separator,
                               avx2::line_ends};
// Read before it is set (by another constructor), it is false, and the portable code runs.
const bool avx2::supported = choose_fastest();
#endif
