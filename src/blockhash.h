// Hashes of the blocks of a file that will be read again, taken as the first pass reads them.
#pragma once

#include "size_limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// A seed drawn at random from the system, so that no file prepared in advance can keep a block's
// hash through a change; false when the system has none to give (errno says why).
bool draw_seed(std::uint64_t &seed);

// The 64-bit hashes, under a seed, of consecutive blocks of bytes, the last of which may still be
// open. Without a seed drawn at random a change chosen against the hash could keep it.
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
    // True when `bytes` are block i as appended: whole, or for the open block, so far.
    bool holds(std::size_t i, std::string_view bytes) const;

  private:
    struct open_block;
    std::unique_ptr<open_block> open;
    std::vector<std::uint64_t> closed;
    std::int64_t added = 0;
    std::uint64_t seed = 0;
};
