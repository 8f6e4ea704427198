// Memory mapped by hand for file texts and line indexes, and how much of it a run may take.
#include "memory.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define DIFF_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DIFF_ASAN 1
#endif
#endif
#ifdef DIFF_ASAN
#include <sanitizer/asan_interface.h>
#endif

std::size_t region_budget = 0;
static std::size_t mapped = 0; // bytes mapped by all regions together

// AddressSanitizer knows nothing of memory mapped by hand, so the part of a finished table's
// regions that is not in use is poisoned for it. The poison is lifted before the mapping moves or
// goes, since the addresses are used again.
void mark_unused(const char *at, std::size_t n) {
#ifdef DIFF_ASAN
    ASAN_POISON_MEMORY_REGION(at, n);
#else
    (void)at;
    (void)n;
#endif
}

static void mark_used(const char *at, std::size_t n) {
#ifdef DIFF_ASAN
    ASAN_UNPOISON_MEMORY_REGION(at, n);
#else
    (void)at;
    (void)n;
#endif
}

region::region(region &&other) noexcept
    : bytes(std::exchange(other.bytes, nullptr)), size(std::exchange(other.size, 0)) {}

region &region::operator=(region &&other) noexcept {
    region old(std::move(*this));
    bytes = std::exchange(other.bytes, nullptr);
    size = std::exchange(other.size, 0);
    return *this;
}

region::~region() {
    if (!bytes)
        return;
    mark_used(bytes, size);
    ::munmap(bytes, size);
    mapped -= size;
}

static constexpr std::size_t small_page = 4096;
static constexpr std::size_t huge_page = std::size_t{2} << 20;
// From this size on a region is rounded up to whole huge pages: a few spare bytes cost less
// than faulting in hundreds of small pages.
static constexpr std::size_t huge_from = std::size_t{256} << 10;

// A fresh mapping of size bytes, aligned to a huge page when it spans one or more.
static void *map_aligned(std::size_t size) {
    if (size < huge_page)
        return ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    void *at = ::mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return at;
    auto start = reinterpret_cast<std::uintptr_t>(at);
    std::size_t lead = (huge_page - start % huge_page) % huge_page;
    if (lead > 0)
        ::munmap(at, lead);
    ::munmap(static_cast<char *>(at) + lead + size, huge_page - lead);
    return static_cast<char *>(at) + lead;
}

void grow(region &r, std::size_t n) {
    if (n <= r.size)
        return;
    if (region_budget == 0)
        region_budget = system_budget();
    if (n > std::numeric_limits<std::size_t>::max() / 4)
        throw std::bad_alloc();
    std::size_t page = n >= huge_from ? huge_page : small_page;
    std::size_t size = (std::max(n, r.size + r.size / 2) + page - 1) / page * page;
    if (size - r.size > region_budget - std::min(mapped, region_budget))
        throw std::bad_alloc();
    if (r.bytes)
        mark_used(r.bytes, r.size);
    void *at = r.bytes ? ::mremap(r.bytes, r.size, size, MREMAP_MAYMOVE) : map_aligned(size);
    if (at == MAP_FAILED)
        throw std::bad_alloc();
    if (size >= huge_page)
        ::madvise(at, size, MADV_HUGEPAGE);
    mapped += size - r.size;
    r.bytes = static_cast<char *>(at);
    r.size = size;
}

namespace {

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// The decimal number at the start of text (after blanks), or unlimited when there is none: "max"
// in a cgroup file, or a file that could not be read.
std::uint64_t number_in(std::string_view text) {
    text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return unlimited;
    return value;
}

// The number after the first line of text that begins with key, or unlimited when there is none.
std::uint64_t value_of(std::string_view text, std::string_view key) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.substr(0, key.size()) == key)
            return number_in(line.substr(key.size()));
        at = end + 1;
    }
    return unlimited;
}

// MemAvailable in bytes, or unlimited when meminfo does not give it.
std::uint64_t available_memory(std::string_view meminfo) {
    std::uint64_t kib = value_of(meminfo, "MemAvailable:");
    if (kib == unlimited || kib > unlimited / 1024)
        return unlimited;
    return kib * 1024;
}

// What is left of limit once used is taken: never below 0.
std::uint64_t room(std::uint64_t limit, std::uint64_t used) {
    if (limit == unlimited)
        return unlimited;
    return limit > used ? limit - used : 0;
}

// The room a cgroup leaves: its limit less what it uses, not counting inactive file cache.
std::uint64_t cgroup_room(const cgroup_memory &c) {
    std::uint64_t used = number_in(c.usage);
    if (used == unlimited)
        used = 0;
    std::uint64_t cache = value_of(c.stat, "total_inactive_file ");
    if (cache == unlimited)
        cache = value_of(c.stat, "inactive_file ");
    if (cache != unlimited)
        used -= std::min(cache, used);
    return room(number_in(c.limit), used);
}

constexpr std::uint64_t least_budget = std::uint64_t{16} << 20;

} // namespace

std::size_t memory_budget(const memory_sources &s) {
    std::uint64_t shared = std::min(available_memory(s.meminfo), s.physical_memory);
    for (const cgroup_memory &c : s.cgroups)
        shared = std::min(shared, cgroup_room(c));
    std::uint64_t own = std::min(room(s.address_space_limit, s.address_space_used),
                                 room(s.data_limit, s.address_space_used));
    if (shared == unlimited && own == unlimited)
        return std::numeric_limits<std::size_t>::max();
    std::uint64_t budget = std::min(shared == unlimited ? unlimited : shared / 2,
                                    own == unlimited ? unlimited : own - own / 8);
    budget = std::max(budget, least_budget);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(budget, std::numeric_limits<std::size_t>::max()));
}

std::vector<cgroup_folder> memory_cgroups(std::string_view proc_self_cgroup) {
    std::vector<cgroup_folder> folders;
    std::string_view lines = proc_self_cgroup;
    while (!lines.empty()) {
        std::size_t nl = std::min(lines.find('\n'), lines.size());
        std::string_view line = lines.substr(0, nl);
        lines.remove_prefix(std::min(nl + 1, lines.size()));
        std::size_t colon = line.find(':');
        std::size_t second = colon == std::string_view::npos ? colon : line.find(':', colon + 1);
        if (second == std::string_view::npos)
            continue;
        std::string_view controllers = line.substr(colon + 1, second - colon - 1);
        std::string path(line.substr(second + 1));
        if (line.substr(0, colon) == "0" && controllers.empty()) {
            // v2: limits above the process's own cgroup bind it too.
            for (;;) {
                folders.push_back({path, true});
                std::size_t slash = path.rfind('/');
                if (path.empty() || path == "/" || slash == std::string::npos)
                    break;
                path.erase(slash);
            }
        } else if ((',' + std::string(controllers) + ',').find(",memory,") != std::string::npos) {
            folders.push_back({"memory" + path, false});
        }
    }
    return folders;
}

namespace {

// The whole of a small file, or "" when it cannot be read.
std::string contents_of(const std::string &path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::uint64_t limit_of(int resource) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return unlimited;
    return limit.rlim_cur;
}

std::uint64_t physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return unlimited;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

} // namespace

memory_sources system_memory_sources() {
    memory_sources s;
    s.meminfo = contents_of("/proc/meminfo");
    for (const cgroup_folder &f : memory_cgroups(contents_of("/proc/self/cgroup"))) {
        std::string dir = "/sys/fs/cgroup/" + f.path;
        s.cgroups.push_back(
            {contents_of(dir + (f.v2 ? "/memory.max" : "/memory.limit_in_bytes")),
             contents_of(dir + (f.v2 ? "/memory.current" : "/memory.usage_in_bytes")),
             contents_of(dir + "/memory.stat")});
    }
    s.physical_memory = physical_memory();
    s.address_space_limit = limit_of(RLIMIT_AS);
    s.data_limit = limit_of(RLIMIT_DATA);
    std::uint64_t pages = number_in(contents_of("/proc/self/statm"));
    long page = ::sysconf(_SC_PAGESIZE);
    if (pages != unlimited && page > 0)
        s.address_space_used = pages * static_cast<std::uint64_t>(page);
    return s;
}

std::size_t system_budget() {
    try {
        return memory_budget(system_memory_sources());
    } catch (const std::exception &) {
        // Not even the few bytes to read the sources with: the least budget will soon run out.
        return static_cast<std::size_t>(least_budget);
    }
}
