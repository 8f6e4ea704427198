// Hashes of the blocks of a file that will be read again, taken as the first pass reads them.
#include "blockhash.h"

#include <algorithm>
#include <new>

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
std::uint64_t hash(const char *bytes, std::size_t n) {
#ifdef DIFF_AVX2
    if (avx2::usable)
        return avx2::hash(bytes, n);
#endif
    return XXH3_64bits(bytes, n);
}

void update(XXH3_state_t &state, const char *bytes, std::size_t n) {
#ifdef DIFF_AVX2
    if (avx2::usable)
        return avx2::update(&state, bytes, n);
#endif
    (void)XXH3_64bits_update(&state, bytes, n);
}

} // namespace

block_hasher::block_hasher() noexcept = default;
block_hasher::~block_hasher() = default;
block_hasher::block_hasher(block_hasher &&) noexcept = default;
block_hasher &block_hasher::operator=(block_hasher &&) noexcept = default;

void block_hasher::expect(std::int64_t bytes) {
    if (bytes > 0)
        closed.reserve(static_cast<std::size_t>(bytes) / check_block + 1);
}

void block_hasher::add(const char *bytes, std::size_t n) {
    if (!open) {
        open = std::make_unique<open_block>();
        (void)XXH3_64bits_reset(&open->state);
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
            (void)XXH3_64bits_reset(&open->state);
        }
    }
}

bool block_hasher::holds(std::size_t i, std::string_view bytes) const {
    const std::uint64_t got = hash(bytes.data(), bytes.size());
    if (i < closed.size())
        return bytes.size() == check_block && got == closed[i];
    // The open block, hashed so far: a digest leaves its state as it was.
    return i == closed.size() && open &&
           bytes.size() == static_cast<std::size_t>(added) % check_block &&
           got == XXH3_64bits_digest(&open->state);
}
