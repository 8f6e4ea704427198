// Hashes of the blocks of a file that will be read again, taken as the first pass reads them.
#include "blockhash.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/random.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#ifdef DIFF_AVX2
#include "avx2.h"
#endif

// xxHash allocates its state itself, aligned as it needs: an aligned new would tie the program to
// a newer C++ library than it needs otherwise.
struct block_hasher::open_block {
    XXH3_state_t &state;
    open_block() : state(*make()) {}
    ~open_block() { (void)XXH3_freeState(&state); }
    open_block(const open_block &) = delete;
    open_block &operator=(const open_block &) = delete;

    static XXH3_state_t *make() {
        XXH3_state_t *made = XXH3_createState();
        if (made == nullptr)
            throw std::bad_alloc();
        return made;
    }
};

namespace {

// XXH3 gives the same hashes whichever vector unit computes them.
std::uint64_t hash(const char *bytes, std::size_t n, std::uint64_t seed) {
#ifdef DIFF_AVX2
    if (avx2::usable)
        return avx2::hash(bytes, n, seed);
#endif
    return XXH3_64bits_withSeed(bytes, n, seed);
}

void update(XXH3_state_t &state, const char *bytes, std::size_t n) {
#ifdef DIFF_AVX2
    if (avx2::usable)
        return avx2::update(&state, bytes, n);
#endif
    (void)XXH3_64bits_update(&state, bytes, n);
}

} // namespace

bool draw_seed(std::uint64_t &seed) {
    ssize_t got = 0;
    do
        got = ::getrandom(&seed, sizeof seed, 0);
    while (got < 0 && errno == EINTR);
    // Up to 256 bytes come whole once the system's pool is ready, which getrandom waits for.
    return got == static_cast<ssize_t>(sizeof seed);
}

block_hasher::block_hasher() noexcept = default;
block_hasher::block_hasher(std::uint64_t drawn) noexcept : seed(drawn) {}
block_hasher::~block_hasher() = default;
block_hasher::block_hasher(block_hasher &&) noexcept = default;
block_hasher &block_hasher::operator=(block_hasher &&) noexcept = default;

void block_hasher::add(const char *bytes, std::size_t n) {
    if (!open) {
        open = std::make_unique<open_block>();
        (void)XXH3_64bits_reset_withSeed(&open->state, seed);
    }
    while (n > 0) {
        const std::size_t room = check_block - static_cast<std::size_t>(added) % check_block;
        const std::size_t k = std::min(n, room);
        update(open->state, bytes, k);
        added += static_cast<std::int64_t>(k);
        bytes += k;
        n -= k;
        if (k == room) {
            closed.push_back(XXH3_64bits_digest(&open->state));
            (void)XXH3_64bits_reset_withSeed(&open->state, seed);
        }
    }
}

bool block_hasher::holds(std::size_t i, std::string_view bytes) const {
    const std::uint64_t got = hash(bytes.data(), bytes.size(), seed);
    if (i < closed.size())
        return bytes.size() == check_block && got == closed[i];
    // The open block, hashed so far: a digest leaves its state as it was.
    return i == closed.size() && open &&
           bytes.size() == static_cast<std::size_t>(added) % check_block &&
           got == XXH3_64bits_digest(&open->state);
}
