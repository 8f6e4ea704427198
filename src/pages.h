// Buffers that start on a page, for the bytes the kernel copies into and out of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

// The kernel copies file bytes from the page cache, whose pages start at multiples of 4096, and
// copies into a buffer that starts on such a boundary too more than twice as fast as into one a
// few bytes past it (measured on an AMD EPYC). The speed depends on where a buffer starts within
// those 4096 bytes, not on the system's page size, so a constant does, and static buffers take
// it through alignas.
constexpr std::size_t page_size = 4096;

// True when p starts a page.
inline bool on_page(const void *p) { return reinterpret_cast<std::uintptr_t>(p) % page_size == 0; }

// Frees a page_buffer; the C library allocated it.
struct free_bytes {
    void operator()(char *p) const noexcept { std::free(p); }
};
// A buffer from page_alloc().
using page_buffer = std::unique_ptr<char[], free_bytes>;

// A buffer of at least n bytes that starts on a page, its bytes uninitialised; throws
// std::bad_alloc when memory runs out, as new does. It comes from the C library, not from an
// aligned new, which would need a newer C++ library than the program does otherwise.
inline page_buffer page_alloc(std::size_t n) {
    // aligned_alloc takes only whole pages: a size that is not is rounded up.
    const std::size_t pages = n / page_size + (n % page_size != 0 || n == 0 ? 1 : 0);
    if (pages > SIZE_MAX / page_size)
        throw std::bad_alloc();
    auto *at = static_cast<char *>(std::aligned_alloc(page_size, pages * page_size));
    if (!at)
        throw std::bad_alloc();
    return page_buffer(at);
}
