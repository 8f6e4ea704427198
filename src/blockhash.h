// Hashes of the blocks of a regular file, taken as the first pass reads them, in bounded memory.
#pragma once

#include "size_limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

// A seed drawn at random from the system, so that no file prepared in advance can keep a block's
// hash through a change; false when the system has none to give (errno says why).
bool draw_seed(std::uint64_t &seed);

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
    // The bytes appended so far.
    std::int64_t size() const { return added; }
    // How many consecutive blocks one stored hash covers: a power of two, as small as hash_limit
    // lets it be.
    std::size_t group_blocks() const { return std::size_t{1} << level; }
    // How many hashes it holds now: at most hash_limit + 2 * group_blocks().
    std::size_t stored() const { return groups.size() + filling.size() + trusted.size(); }
    // True when block i's own hash is known, so that holds() can answer for it.
    bool knows(std::size_t i) const;
    // The hash of the bytes of one block, as add() takes it: what trust() is given.
    std::uint64_t hash_of(std::string_view bytes) const;
    // Takes `hashes`, those of the group_blocks() blocks of group g as read back, and true when
    // they are the group's as appended: the blocks' hashes are then known until another group's
    // are trusted or the groups grow.
    bool trust(std::size_t g, std::vector<std::uint64_t> hashes) const;
    // True when `bytes` are block i as appended: whole, or for the open block, so far. Needs
    // knows(i).
    bool holds(std::size_t i, std::string_view bytes) const;
    // Marks the bytes appended so far as an end that cut() can go back to exactly, at a cost of
    // 16 bytes; past mark_limit marks, or where a block ends, none is kept.
    void mark();
    // Cuts the hashes back to cover the first `end` bytes, end at most size(): exactly where end
    // was marked or is where a block ends; otherwise to the end of end's block, or of its group
    // when one hash covers several blocks. Nothing more may be appended unless the cut falls
    // where a block ends. Forgets every mark.
    void cut(std::int64_t end);

  private:
    struct open_block;
    std::uint64_t leaf(std::size_t i) const;
    std::uint64_t root(std::vector<std::uint64_t> hashes) const;
    void close_block(std::uint64_t hash);

    // A mark: the bytes appended up to `at`, and the hash of those of its block.
    struct end_mark {
        std::int64_t at;
        std::uint64_t hash;
    };
    void cut_to_block(std::size_t i);

    std::unique_ptr<open_block> open;
    // Once cut within a block: that block's hash, for its bytes up to size(); nothing more is
    // appended.
    std::optional<std::uint64_t> sealed;
    std::vector<end_mark> marks;
    std::vector<std::uint64_t> groups;  // each covers group_blocks() blocks, in file order
    std::vector<std::uint64_t> filling; // the blocks of the group after them, in file order
    unsigned level = 0;                 // group_blocks() is 2 to this power
    std::int64_t added = 0;
    std::uint64_t seed = 0;
    // The group read back last and found as appended, and its blocks' hashes: a cache.
    mutable std::size_t trusted_group = SIZE_MAX;
    mutable std::vector<std::uint64_t> trusted;
};
