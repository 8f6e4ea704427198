// Memory mapped by hand for file texts and line indexes, and how much of it a run may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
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

// The most all regions together may map. 0 means not yet measured: the first region to grow sets
// it to system_budget(), which is never 0; a test may set its own.
extern std::size_t region_budget;

// One memory control group's files: its limit ("max" when none), its usage, and its memory.stat,
// whose inactive file cache counts as free since the kernel gives it back before it fails.
struct cgroup_memory {
    std::string limit, usage, stat;
};

// What the system says about the memory a process may take. Each text is a file's contents, empty
// when the file could not be read; each number is max() when it is not known or there is no limit.
struct memory_sources {
    std::string meminfo;                // /proc/meminfo
    std::vector<cgroup_memory> cgroups; // the process's memory cgroup and those above it
    std::uint64_t physical_memory = UINT64_MAX;
    std::uint64_t address_space_limit = UINT64_MAX; // RLIMIT_AS
    std::uint64_t data_limit = UINT64_MAX;          // RLIMIT_DATA
    std::uint64_t address_space_used = 0;           // what the process has mapped already
};
// How much the program may keep. Memory it shares with others (available memory, the room left in
// each cgroup, physical memory as a last resort) it takes half of, so that input that must be kept
// and never ends is stopped well before the machine or the container runs short; of its own
// limits (address space and data) it leaves an eighth for everything else. Never below 16 MiB;
// the whole address space when no source limits it.
std::size_t memory_budget(const memory_sources &s);

// A memory cgroup's folder below /sys/fs/cgroup and whether it is of cgroup v2.
struct cgroup_folder {
    std::string path;
    bool v2;
};
// The memory cgroups a process is in, from the text of its /proc/self/cgroup: under v2 its own
// and every one above it, under v1 its memory cgroup.
std::vector<cgroup_folder> memory_cgroups(std::string_view proc_self_cgroup);

// This process's sources, read from /proc, /sys/fs/cgroup and its resource limits.
memory_sources system_memory_sources();
// memory_budget() of system_memory_sources().
std::size_t system_budget();
