// Paragraph records over line tables, the column formatters, and the program's input and output.
#include "pa.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

sink out{1};
sink err{2};

void finish(int status) { throw run_end{status}; }

// Standard output may have been left non-blocking by whoever set it up; a full pipe is then no
// failure, only a reason to wait.
static bool wait_writable(int fd) {
    pollfd want{fd, POLLOUT, 0};
    while (::poll(&want, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    return true;
}

static void write_out(sink &s, const char *bytes, std::size_t n) {
    if (s.failed)
        return;
    if (s.capture) {
        s.capture->append(bytes, n);
        return;
    }
    while (n > 0) {
        ssize_t w = ::write(s.fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(s.fd))
            continue;
        if (w <= 0) {
            s.failed = true;
            return;
        }
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

static void drain(sink &s) {
    write_out(s, s.buf, s.used);
    s.used = 0;
}

void put(sink &s, std::string_view text) {
    if (text.empty())
        return;
    if (text.size() > sizeof s.buf - s.used) {
        drain(s);
        if (text.size() >= sizeof s.buf) {
            write_out(s, text.data(), text.size());
            return;
        }
    }
    std::memcpy(s.buf + s.used, text.data(), text.size());
    s.used += text.size();
}

void put_spaces(sink &s, std::size_t n) {
    while (n > 0) {
        if (s.used == sizeof s.buf)
            drain(s);
        std::size_t k = std::min(n, sizeof s.buf - s.used);
        std::memset(s.buf + s.used, ' ', k);
        s.used += k;
        n -= k;
    }
}

bool flush(sink &s) {
    drain(s);
    return !s.failed;
}

void reset(sink &s) {
    s.used = 0;
    s.failed = false;
}

static std::size_t physical_memory() noexcept {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

std::size_t region_budget = physical_memory();
static std::size_t mapped = 0; // bytes mapped by all regions together

// AddressSanitizer knows nothing of memory mapped by hand, so the part of a region past the bytes
// in use is poisoned for it: a read beyond a table's last entry or its last byte is then reported.
// The poison is lifted before the mapping moves or goes, since the addresses are used again.
static void poison(const char *at, std::size_t n) {
#ifdef DIFF_ASAN
    ASAN_POISON_MEMORY_REGION(at, n);
#else
    (void)at;
    (void)n;
#endif
}

static void unpoison(const char *at, std::size_t n) {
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
    unpoison(bytes, size);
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
    if (n > std::numeric_limits<std::size_t>::max() / 4)
        throw std::bad_alloc();
    std::size_t page = n >= huge_from ? huge_page : small_page;
    std::size_t size = (std::max(n, r.size + r.size / 2) + page - 1) / page * page;
    if (size - r.size > region_budget - std::min(mapped, region_budget))
        throw std::bad_alloc();
    if (r.bytes)
        unpoison(r.bytes, r.size);
    void *at = r.bytes ? ::mremap(r.bytes, r.size, size, MREMAP_MAYMOVE) : map_aligned(size);
    if (at == MAP_FAILED)
        throw std::bad_alloc();
    if (size >= huge_page)
        ::madvise(at, size, MADV_HUGEPAGE);
    mapped += size - r.size;
    r.bytes = static_cast<char *>(at);
    r.size = size;
    unpoison(r.bytes, r.size);
}

// The table's entry ends, kept as 64-bit offsets in its `ends` region.
static std::int64_t *line_ends(const line_table &t) {
    return reinterpret_cast<std::int64_t *>(t.ends.bytes);
}

std::string_view line_entry(const line_table &t, std::int64_t i) {
    const std::int64_t *ends = line_ends(t);
    std::int64_t begin = i == 0 ? 0 : ends[i - 1];
    return {t.text.memory.bytes + begin, static_cast<std::size_t>(ends[i] - begin)};
}

// Records the end of every line whose newline lies in text bytes from..to.
static void index_lines(line_table &t, std::size_t from, std::size_t to) {
    grow(t.ends, (static_cast<std::size_t>(t.count) + (to - from) + 1) * sizeof(std::int64_t));
    std::int64_t *ends = line_ends(t);
    const char *bytes = t.text.memory.bytes;
    std::int64_t count = t.count;
    for (std::size_t at = from; at < to;) {
        const void *nl = std::memchr(bytes + at, '\n', to - at);
        if (!nl)
            break;
        at = static_cast<std::size_t>(static_cast<const char *>(nl) - bytes) + 1;
        ends[count++] = static_cast<std::int64_t>(at);
    }
    t.count = count;
}

// Marks what a finished table does not use; see poison().
static void seal(const line_table &t) {
    auto text = static_cast<std::size_t>(t.text.size);
    poison(t.text.memory.bytes + text, t.text.memory.size - text);
    std::size_t ends = static_cast<std::size_t>(t.count) * sizeof(std::int64_t);
    poison(t.ends.bytes + ends, t.ends.size - ends);
}

// Closes the table: a last line without a newline is an entry too.
static void end_lines(line_table &t) {
    std::int64_t last = t.count == 0 ? 0 : line_ends(t)[t.count - 1];
    if (t.text.size != last) {
        grow(t.ends, static_cast<std::size_t>(t.count + 1) * sizeof(std::int64_t));
        line_ends(t)[t.count++] = t.text.size;
    }
    seal(t);
}

line_table make_table(std::string_view text) {
    line_table t;
    if (text.empty())
        return t;
    grow(t.text.memory, text.size());
    std::memcpy(t.text.memory.bytes, text.data(), text.size());
    t.text.size = static_cast<std::int64_t>(text.size());
    index_lines(t, 0, text.size());
    end_lines(t);
    return t;
}

input_fd::~input_fd() {
    if (fd >= 0)
        ::close(fd);
}

void cannot_open(const char *path) {
    put(out, "can't open '");
    put(out, path ? path : "(missing operand)");
    put(out, "'\n");
    finish(1);
}

// A file opened as descriptor 0, 1 or 2 would stand in for a closed standard stream: /dev/stdin
// would reopen it, and output would be aimed at it.
static int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

input_fd openfile(const char *path) {
    if (!path)
        cannot_open(path);
    int fd = above_standard_streams(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        cannot_open(path);
    return input_fd(fd);
}

// A regular file is read into a buffer of its size plus one byte, so that the read that finds
// the end of the file needs no further growth; anything else starts small and doubles.
static std::size_t first_capacity(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return static_cast<std::size_t>(st.st_size) + 1;
    return std::size_t{1} << 16;
}

bool readlines(int fd, line_table &t) {
    t = line_table{};
    byte_buffer &text = t.text;
    grow(text.memory, first_capacity(fd));
    // Each piece is indexed right after it is read, while it is still in the cache.
    constexpr std::size_t piece = std::size_t{1} << 20;
    for (;;) {
        auto held = static_cast<std::size_t>(text.size);
        if (held == text.memory.size)
            grow(text.memory, held * 2);
        std::size_t room = std::min(text.memory.size - held, piece);
        ssize_t n = ::read(fd, text.memory.bytes + held, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.size += n;
        index_lines(t, held, held + static_cast<std::size_t>(n));
    }
    end_lines(t);
    return true;
}

pa_ptr pa_make(const line_table *base, std::int64_t filesize, std::int64_t start,
               std::int64_t stop) {
    return std::make_unique<pa>(pa{base, filesize, start, stop});
}

pa_ptr pa_first(const line_table *base, std::int64_t filesize) {
    pa starting{base, filesize, 0, -1};
    return pa_next(starting);
}

static bool is_separator(std::string_view entry) { return entry == "\n"; }

// The index of the first separator at or after from, or filesize when there is none.
static std::int64_t find_stop(const line_table &t, std::int64_t from, std::int64_t filesize) {
    std::int64_t i = from;
    while (i < filesize && !is_separator(line_entry(t, i)))
        ++i;
    return i;
}

pa_ptr pa_next(const pa &r) {
    if (r.stop == r.filesize)
        return nullptr;
    std::int64_t start = r.stop + 1;
    return pa_make(r.base, r.filesize, start, find_stop(*r.base, start, r.filesize));
}

std::int64_t pa_size(const pa *r) {
    if (!r || r->stop < r->start)
        return 0;
    return r->stop - r->start + 1;
}

std::int64_t pa_filesize(const pa *r) { return r ? r->filesize : 0; }

const line_table *pa_base(const pa &r) { return r.base; }

void pa_print(const pa *r, line_formatter f) {
    if (!r)
        return;
    for (std::int64_t i = r->start; i <= r->stop && i != r->filesize; ++i)
        f(line_entry(*r->base, i));
}

bool pa_equal(const pa *a, const pa *b) {
    if (!a || !b || pa_size(a) != pa_size(b))
        return false;
    for (std::int64_t k = 0; k < pa_size(a); ++k) {
        std::int64_t i = a->start + k;
        std::int64_t j = b->start + k;
        bool a_ended = i == a->filesize;
        bool b_ended = j == b->filesize;
        if (a_ended != b_ended)
            return false;
        if (a_ended)
            break;
        if (line_entry(*a->base, i) != line_entry(*b->base, j))
            return false;
    }
    return true;
}

const char *pa_info(const pa &r) {
    static char info[256];
    // A text longer than the buffer is cut to fit, so the length snprintf reports is not needed.
    (void)std::snprintf(info, sizeof info, "base: %p, filesize: %lld, start: %lld, stop: %lld\n",
                        static_cast<const void *>(r.base), static_cast<long long>(r.filesize),
                        static_cast<long long>(r.start), static_cast<long long>(r.stop));
    return info;
}

void pa_destroy(pa_ptr r) { r.reset(); }

static constexpr std::size_t column_width = 50;

// The text of an entry as set into a column: without its final "\n", when it has one.
static std::string_view column_text(std::string_view entry) {
    if (!entry.empty() && entry.back() == '\n')
        entry.remove_suffix(1);
    return entry;
}

static void put_filled(std::string_view text, std::size_t width) {
    put(out, text);
    if (text.size() < width)
        put_spaces(out, width - text.size());
}

void printleft(std::string_view entry) {
    put_filled(column_text(entry), column_width - 1);
    put(out, "<\n");
}

void printright(std::string_view entry) {
    if (entry.empty())
        return;
    put_spaces(out, column_width - 1);
    put(out, "> ");
    put(out, column_text(entry));
    put(out, "\n");
}

void printboth(std::string_view entry) {
    std::string_view text = column_text(entry);
    put_filled(text, column_width);
    put(out, " ");
    put(out, text);
    put(out, "\n");
}
