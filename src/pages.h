// Buffers that start on a page, for the bytes the kernel copies into and out of the program.
#pragma once

#include <cstddef>
#include <cstdint>

// The kernel copies file bytes from the page cache, whose pages start at multiples of 4096, and
// copies into a buffer that starts on such a boundary too more than twice as fast as into one a
// few bytes past it (measured on an AMD EPYC). The speed depends on where a buffer starts within
// those 4096 bytes, not on the system's page size, so a constant does, and static buffers take
// it through alignas; the buffers each input allocates take it too (see kept_file.h).
constexpr std::size_t page_size = 4096;

// True when p starts a page.
inline bool on_page(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % page_size == 0; }
