// Hashes of the blocks of a regular file, taken as the first pass reads them, in bounded memory.
#include "blockhash.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <sys/random.h>
#include <utility>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "hot_loops.h"

// A state made ready to hash under `seed`. xxHash allocates it itself, aligned as it needs: an
// aligned new would tie the program to a newer C++ library than it needs otherwise.
struct hash_state {
    XXH3_state_t *const state = XXH3_createState();
    explicit hash_state(std::uint64_t seed) {
        if (state == nullptr)
            throw std::bad_alloc();
        (void)XXH3_64bits_reset_withSeed(state, seed);
    }
    ~hash_state() { (void)XXH3_freeState(state); }
    hash_state(const hash_state &) = delete;
    hash_state &operator=(const hash_state &) = delete;
};

block_check::block_check() noexcept = default;
block_check::~block_check() = default;
block_check::block_check(block_check &&) noexcept = default;
block_check &block_check::operator=(block_check &&) noexcept = default;

std::uint64_t hash_portable(const void *bytes, std::size_t n, std::uint64_t seed) {
    return XXH3_64bits_withSeed(bytes, n, seed);
}

void update_portable(void *state, const void *bytes, std::size_t n) {
    (void)XXH3_64bits_update(static_cast<XXH3_state_t *>(state), bytes, n);
}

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

std::uint64_t block_hasher::hash_of(std::string_view bytes) const {
    return fastest->hash(bytes.data(), bytes.size(), seed);
}

// The hash of a complete binary tree over `hashes`, whose number is a power of two: each two
// neighbours are hashed as a pair until one is left.
std::uint64_t block_hasher::root(std::vector<std::uint64_t> hashes) const {
    for (std::size_t n = hashes.size(); n > 1; n /= 2)
        for (std::size_t k = 0; k < n / 2; ++k) {
            const std::uint64_t pair[2] = {hashes[2 * k], hashes[2 * k + 1]};
            hashes[k] = hash_of({reinterpret_cast<const char *>(pair), sizeof pair});
        }
    return hashes.front();
}

void block_hasher::close_block(std::uint64_t hash) {
    filling.push_back(hash);
    if (filling.size() < group)
        return;
    groups.push_back(root(std::exchange(filling, {})));
    if (groups.size() < hash_limit)
        return;
    // Too many: each two neighbouring groups become one, as if their blocks had been grouped so
    // from the start.
    for (std::size_t k = 0; k < hash_limit / 2; ++k)
        groups[k] = root({groups[2 * k], groups[2 * k + 1]});
    groups.resize(hash_limit / 2);
    group *= 2;
    trusted_group = SIZE_MAX;
    trusted.clear();
}

template <typename Closed>
void block_hasher::hash_blocks(const char *bytes, std::size_t n, Closed closed) {
    if (!open)
        open = std::make_unique<hash_state>(seed);
    while (n > 0) {
        const std::size_t room = check_block - static_cast<std::size_t>(added) % check_block;
        const std::size_t k = std::min(n, room);
        fastest->update(open->state, bytes, k);
        added += static_cast<std::int64_t>(k);
        bytes += k;
        n -= k;
        if (k == room) {
            closed(XXH3_64bits_digest(open->state));
            (void)XXH3_64bits_reset_withSeed(open->state, seed);
        }
    }
}

void block_hasher::add(const char *bytes, std::size_t n) {
    if (sealed)
        std::abort();
    hash_blocks(bytes, n, [this](std::uint64_t hash) { close_block(hash); });
}

void block_hasher::add_to_both(block_hasher &a, block_hasher &b, const char *bytes, std::size_t n) {
    if (a.sealed || b.sealed || a.added != b.added || a.seed != b.seed)
        std::abort();
    a.hash_blocks(bytes, n, [&a, &b](std::uint64_t hash) {
        a.close_block(hash);
        b.close_block(hash);
    });
    b.added = a.added;
    // The same bytes under the same seed leave the same state.
    if (!b.open)
        b.open = std::make_unique<hash_state>(b.seed);
    XXH3_copyState(b.open->state, a.open->state);
}

bool block_hasher::knows(std::size_t i) const {
    const std::size_t g = i / group;
    if (g < groups.size())
        return group == 1 || g == trusted_group;
    return g == groups.size() && i % group <= filling.size();
}

bool block_hasher::trust(std::size_t g, std::vector<std::uint64_t> hashes) const {
    if (g >= groups.size() || hashes.size() != group || root(hashes) != groups[g])
        return false;
    trusted_group = g;
    trusted = std::move(hashes);
    return true;
}

// The hash of block i, which is closed and known.
std::uint64_t block_hasher::leaf(std::size_t i) const {
    const std::size_t g = i / group, j = i % group;
    if (g < groups.size() && group == 1)
        return groups[g];
    if (g < groups.size() && g == trusted_group)
        return trusted[j];
    if (g == groups.size() && j < filling.size())
        return filling[j];
    std::abort();
}

void block_hasher::mark() {
    if (added % static_cast<std::int64_t>(check_block) == 0 || marks.size() == mark_limit ||
        !open || sealed)
        return;
    if (!marks.empty() && marks.back().at == added)
        return;
    marks.push_back({added, XXH3_64bits_digest(open->state)});
}

std::int64_t block_hasher::prefix_end(std::size_t i, std::int64_t need) const {
    const auto start = static_cast<std::int64_t>(i * check_block);
    const std::int64_t end = std::min(added, start + static_cast<std::int64_t>(check_block));
    // Marks are in the order of their ends.
    const auto m = std::lower_bound(marks.begin(), marks.end(), std::max(need, start + 1),
                                    [](const end_mark &a, std::int64_t at) { return a.at < at; });
    return m != marks.end() && m->at < end ? m->at : end;
}

bool block_hasher::hash_is(std::size_t i, std::size_t n, std::uint64_t hash) const {
    const std::size_t closed = groups.size() * group + filling.size();
    if (i < closed && n == check_block)
        return hash == leaf(i);
    const auto end = static_cast<std::int64_t>(i * check_block + n);
    if (i == closed && end == added)
        return hash == (sealed ? *sealed : XXH3_64bits_digest(open->state));
    const auto m = std::lower_bound(marks.begin(), marks.end(), end,
                                    [](const end_mark &a, std::int64_t at) { return a.at < at; });
    return m != marks.end() && m->at == end && hash == m->hash;
}

bool block_hasher::check_more(block_check &c, std::size_t i, std::size_t from,
                              std::string_view more) const {
    if (from == 0) {
        // A block checked to its end at once takes one pass of the hash.
        const auto end = static_cast<std::int64_t>(i * check_block + more.size());
        if (end == std::min(added, static_cast<std::int64_t>((i + 1) * check_block))) {
            c.block = SIZE_MAX;
            return hash_is(i, more.size(), hash_of(more));
        }
        if (!c.hashing)
            c.hashing = std::make_unique<hash_state>(seed);
        else
            (void)XXH3_64bits_reset_withSeed(c.hashing->state, seed);
        c.block = i;
        c.taken = 0;
    } else if (c.block != i || c.taken != from) {
        std::abort();
    }
    fastest->update(c.hashing->state, more.data(), more.size());
    c.taken += more.size();
    return hash_is(i, c.taken, XXH3_64bits_digest(c.hashing->state));
}

// Keeps the hashes of blocks 0 to i - 1, whole, and drops the rest: i at most the number of
// blocks closed, and not within a group of several blocks.
void block_hasher::cut_to_block(std::size_t i) {
    const std::size_t g = i / group;
    if (g < groups.size()) {
        groups.resize(g);
        filling.clear();
    } else {
        filling.resize(i - groups.size() * group);
    }
    added = static_cast<std::int64_t>(i * check_block);
    if (open)
        (void)XXH3_64bits_reset_withSeed(open->state, seed);
    trusted_group = SIZE_MAX;
    trusted.clear();
}

void block_hasher::cut(std::int64_t end) {
    std::vector<end_mark> kept = std::exchange(marks, {});
    if (end >= added)
        return;
    const auto i = static_cast<std::size_t>(end) / check_block;
    const std::size_t closed_groups = groups.size();
    // Within a group of several closed blocks, its blocks' own hashes are not kept: the group
    // stays whole.
    const bool on_boundary = static_cast<std::size_t>(end) % check_block == 0;
    if (group > 1 && i / group < closed_groups) {
        cut_to_block(on_boundary && i % group == 0 ? i : (i / group + 1) * group);
        return;
    }
    const auto marked =
        std::find_if(kept.begin(), kept.end(), [end](const end_mark &m) { return m.at == end; });
    if (on_boundary || marked == kept.end()) {
        // The block end falls in stays whole, unless it is the open one.
        const std::size_t closed = closed_groups * group + filling.size();
        if (on_boundary || i + 1 <= closed)
            cut_to_block(on_boundary ? i : i + 1);
        return;
    }
    cut_to_block(i);
    added = end;
    sealed = marked->hash;
}
