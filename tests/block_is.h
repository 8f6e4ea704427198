// Telling a block from a changed copy of it, as the program does when it reads the block again.
#pragma once

#include "blockhash.h"

#include <cstddef>
#include <string_view>

// True when `bytes` are block i of h as appended: whole, or for the open block, so far. Checked
// at once, as a block read again is. Needs h.knows(i).
inline bool block_is(const block_hasher &h, std::size_t i, std::string_view bytes) {
    block_check check;
    return h.check_more(check, i, 0, bytes);
}
