// Hashes of the blocks of a file that will be read again, taken as the first pass reads them.
#include "blockhash.h"

#include <algorithm>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

struct block_hasher::open_block {
    XXH3_state_t state;
};

block_hasher::block_hasher() = default;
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
        (void)XXH3_64bits_update(&open->state, bytes, k);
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
    const std::uint64_t hash = XXH3_64bits(bytes.data(), bytes.size());
    if (i < closed.size())
        return bytes.size() == check_block && hash == closed[i];
    // The open block, hashed so far: a digest leaves its state as it was.
    return i == closed.size() && open &&
           bytes.size() == static_cast<std::size_t>(added) % check_block &&
           hash == XXH3_64bits_digest(&open->state);
}
