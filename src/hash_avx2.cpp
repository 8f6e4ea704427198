// XXH3 built for AVX2, for processors that have it. This file alone is compiled with -mavx2, and
// it defines nothing inline that other files could share: xxHash's functions are static here.
#include "hash_avx2.h"

#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

bool avx2::usable() noexcept {
    // Asked from a constructor, which may run before the compiler's own detection has.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

std::uint64_t avx2::hash(const void *bytes, std::size_t n) { return XXH3_64bits(bytes, n); }

void avx2::update(void *state, const void *bytes, std::size_t n) {
    (void)XXH3_64bits_update(static_cast<XXH3_state_t *>(state), bytes, n);
}
