// Hashes of the blocks of a file that will be read again, taken as the first pass reads them.
#pragma once

#include "size_limits.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The 64-bit hashes of consecutive blocks of bytes, the last of which may still be open.
class block_hasher {
  public:
    block_hasher() noexcept;
    ~block_hasher();
    block_hasher(block_hasher &&) noexcept;
    block_hasher &operator=(block_hasher &&) noexcept;
    block_hasher(const block_hasher &) = delete;
    block_hasher &operator=(const block_hasher &) = delete;

    // Room for the hashes of this many bytes, so that the list does not grow by copying.
    void expect(std::int64_t bytes);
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
};
