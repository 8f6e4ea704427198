// Memory mapped by hand for file texts and line indexes, and how much of it a run may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Memory mapped straight from the kernel and unmapped when it goes. Growing keeps the contents
// and moves pages instead of copying them; large regions are backed by transparent huge pages,
// since faulting a big file in 4 KiB pages costs more than reading it.
struct region {
    char *bytes = nullptr;
    std::size_t size = 0; // bytes mapped
    region() = default;
    region(region &&other) noexcept;
    region &operator=(region &&other) noexcept;
    ~region();
};
// Makes r at least n bytes long, keeping its contents. Throws std::bad_alloc when the memory
// cannot be had or when all regions together would map more than the budget.
void grow(region &r, std::size_t n);
// Tells AddressSanitizer that n bytes at `at` inside a region are not in use, so that reading them
// is reported; does nothing in other builds.
void mark_unused(const char *at, std::size_t n);

// The most all regions together may map. 0 until the first region grows, which sets it to
// system_budget(); a test may set its own.
extern std::size_t region_budget;

// What the system says about the memory a process may take. Each text is a file's contents, empty
// when the file could not be read; each limit is a resource limit, or max() when there is none.
struct memory_sources {
    std::string meminfo; // /proc/meminfo
    // memory.max and memory.current of the process's cgroup and of each cgroup above it (v2), or
    // memory.limit_in_bytes and memory.usage_in_bytes of its memory cgroup (v1).
    std::vector<std::pair<std::string, std::string>> cgroups;
    std::uint64_t address_space_limit = UINT64_MAX; // RLIMIT_AS
    std::uint64_t data_limit = UINT64_MAX;          // RLIMIT_DATA
    std::uint64_t address_space_used = 0;           // what the process has mapped already
};
// Half of the smallest room the sources leave, so that input that never ends is stopped well
// before the machine or the container runs short. A source that says nothing does not limit;
// when none says anything the budget is the whole address space.
std::size_t memory_budget(const memory_sources &s);
// This process's sources, read from /proc, /sys/fs/cgroup and its resource limits.
memory_sources system_memory_sources();
// memory_budget() of system_memory_sources().
std::size_t system_budget();
