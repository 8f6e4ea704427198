// Hashes of the blocks of a regular file, taken as the first pass reads them, in bounded memory.
#pragma once

#include "size_limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// XXH3 without the AVX2 code, for the portable build of the hot loops (hot_loops.h): the same
// hashes whichever vector unit computes them, of n bytes at once and of bytes added to a state.
std::uint64_t hash_portable(const void *bytes, std::size_t n, std::uint64_t seed);
void update_portable(void *state, const void *bytes, std::size_t n);

// A seed drawn at random from the system, so that no file prepared in advance can keep a block's
// hash through a change; false when the system has none to give (errno says why).
bool draw_seed(std::uint64_t &seed);

// The running state of one hash, as xxHash keeps it.
struct hash_state;

// A block's first bytes as they are read again, hashed as they come, so that a block is checked as
// far as it is used, and later further, without its first bytes hashed again.
class block_check {
  public:
    block_check() noexcept;
    ~block_check();
    block_check(block_check &&) noexcept;
    block_check &operator=(block_check &&) noexcept;
    block_check(const block_check &) = delete;
    block_check &operator=(const block_check &) = delete;

  private:
    friend class block_hasher;
    std::unique_ptr<hash_state> hashing;
    std::size_t block = SIZE_MAX; // the block it has taken bytes of
    std::size_t taken = 0;        // how many, from the block's start
};

// The 64-bit hashes, under a seed, of consecutive blocks of check_block bytes, the last of which
// may still be open. Without a seed drawn at random a change chosen against the hash could keep
// it.
//
// At most hash_limit hashes are stored, whatever the length: once there would be more, each two
// neighbours are replaced by the hash of the pair, and one stored hash then covers a group of 2, 4,
// 8 ... blocks (a complete binary tree of hashes over them). The hash of a block in such a group
// is known again once the whole group has been read back and found to be what was stored: see
// knows() and trust(). The blocks of the group still being filled keep their own hashes.
class block_hasher {
  public:
    // Hashes under seed 0: for a table that hashes nothing.
    block_hasher() noexcept;
    explicit block_hasher(std::uint64_t drawn) noexcept;
    ~block_hasher();
    block_hasher(block_hasher &&) noexcept;
    block_hasher &operator=(block_hasher &&) noexcept;
    block_hasher(const block_hasher &) = delete;
    block_hasher &operator=(const block_hasher &) = delete;

    // Appends the next n bytes.
    void add(const char *bytes, std::size_t n);
    // Appends the next n bytes to both a and b, hashed once: a and b have the same seed and have
    // been appended the same bytes so far.
    static void add_to_both(block_hasher &a, block_hasher &b, const char *bytes, std::size_t n);
    // True when this and `other` hash under the same seed.
    bool seeded_as(const block_hasher &other) const { return seed == other.seed; }
    // The seed, for another file's hashes to take (see add_to_both()).
    std::uint64_t seed_drawn() const { return seed; }
    // The bytes appended so far.
    std::int64_t size() const { return added; }
    // How many consecutive blocks one stored hash covers: a power of two, as small as hash_limit
    // lets it be.
    std::size_t group_blocks() const { return group; }
    // How many hashes it holds now: at most hash_limit + 2 * group_blocks().
    std::size_t stored() const { return groups.size() + filling.size() + trusted.size(); }
    // True when block i's own hash is known, so that check_more() can answer for it.
    bool knows(std::size_t i) const;
    // The hash of the bytes of one block, as add() takes it: what trust() is given.
    std::uint64_t hash_of(std::string_view bytes) const;
    // Takes `hashes`, those of the group_blocks() blocks of group g as read back, and true when
    // they are the group's as appended: the blocks' hashes are then known until another group's
    // are trusted or the groups grow.
    bool trust(std::size_t g, std::vector<std::uint64_t> hashes) const;
    // Marks the bytes appended so far as an end that cut() can go back to exactly, and that a
    // block's first bytes can be checked up to (see prefix_end()), at a cost of 16 bytes; past
    // mark_limit marks, or where a block ends, none is kept.
    void mark();
    // Where a check of block i's first bytes, reaching at least to `need`, can stop: the first
    // mark within the block at or past `need`, else the block's end as appended.
    std::int64_t prefix_end(std::size_t i, std::int64_t need) const;
    // Hashes `more`, block i's bytes as read again from `from` on, into c, and returns true when
    // the bytes c has taken, from the block's start, are those appended: where they end is
    // prefix_end() of some need. `from` is 0, or where c's last check, of block i, stopped.
    // Needs knows(i).
    bool check_more(block_check &c, std::size_t i, std::size_t from, std::string_view more) const;
    // Cuts the hashes back to cover the first `end` bytes, end at most size(): exactly where end
    // was marked or is where a block ends; otherwise to the end of end's block, or of its group
    // when one hash covers several blocks. Nothing more may be appended unless the cut falls
    // where a block ends. Forgets every mark.
    void cut(std::int64_t end);

  private:
    std::uint64_t leaf(std::size_t i) const;
    std::uint64_t root(std::vector<std::uint64_t> hashes) const;
    void close_block(std::uint64_t hash);
    // Hashes the next n bytes, block by block, handing the hash of each block they close to
    // `closed`.
    template <typename Closed> void hash_blocks(const char *bytes, std::size_t n, Closed closed);

    // A mark: the bytes appended up to `at`, and the hash of those of its block.
    struct end_mark {
        std::int64_t at;
        std::uint64_t hash;
    };
    void cut_to_block(std::size_t i);
    // True when `hash` is that of block i's first `n` bytes as appended, n ending the block or at
    // a mark.
    bool hash_is(std::size_t i, std::size_t n, std::uint64_t hash) const;

    std::unique_ptr<hash_state> open;
    // Once cut within a block: that block's hash, for its bytes up to size(); nothing more is
    // appended.
    std::optional<std::uint64_t> sealed;
    std::vector<end_mark> marks;
    std::vector<std::uint64_t> groups;  // each covers group_blocks() blocks, in file order
    std::vector<std::uint64_t> filling; // the blocks of the group after them, in file order
    std::size_t group = 1;              // the blocks one stored hash covers: group_blocks()
    std::int64_t added = 0;
    std::uint64_t seed = 0;
    // The group read back last and found as appended, and its blocks' hashes: a cache.
    mutable std::size_t trusted_group = SIZE_MAX;
    mutable std::vector<std::uint64_t> trusted;
};
