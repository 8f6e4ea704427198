// Where the bytes a run keeps live: a file's first bytes in memory, the rest in the file itself or,
// for input that cannot be read again, in a temporary copy.
#include "table.h"
#include "newlines.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

input_fd::input_fd(input_fd &&other) noexcept : fd(std::exchange(other.fd, -1)) {}

input_fd &input_fd::operator=(input_fd &&other) noexcept {
    if (this != &other) {
        input_fd old(std::move(*this));
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

input_fd::~input_fd() {
    if (fd >= 0)
        ::close(fd);
}

int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2)
        return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
}

namespace {

// A message on standard error that names the file, then the end of the run with status 1.
[[noreturn]] void fail(const char *before, const char *path, const char *after) {
    put(err, before);
    put(err, path);
    put(err, after);
    finish(1);
}

[[noreturn]] void changed(const line_table &t) {
    fail("diff: '", t.path, "' changed while it was being compared\n");
}

// The copy's message names the input, the folder and the reason.
[[noreturn]] void copy_failed(const line_table &t, std::string_view why) {
    put(err, "diff: can't copy '");
    put(err, t.path);
    put(err, "' to a temporary file in '");
    put(err, t.spool_folder);
    put(err, "': ");
    put(err, why);
    put(err, "\n");
    finish(1);
}

// $TMPDIR when it names a folder, else /tmp.
std::string temporary_folder() {
    const char *named = std::getenv("TMPDIR");
    return named != nullptr && *named != '\0' ? named : "/tmp";
}

// An unlinked file in the temporary folder, gone when its descriptor closes.
void open_spool(line_table &t) {
    t.spool_folder = temporary_folder();
    int fd = ::open(t.spool_folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
        // A filesystem without unnamed files: a named one, unlinked at once.
        std::string name = t.spool_folder + "/diff-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            ::unlink(name.c_str());
    }
    fd = above_standard_streams(fd);
    if (fd < 0)
        copy_failed(t, std::strerror(errno));
    t.spool = input_fd(fd);
}

// The copy may not leave its filesystem less than a tenth free.
void check_room(const line_table &t, std::size_t n) {
    struct statvfs fs {};
    if (::fstatvfs(t.spool.fd, &fs) != 0)
        copy_failed(t, std::strerror(errno));
    auto unit = static_cast<std::uint64_t>(fs.f_frsize);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    std::uint64_t tenth = static_cast<std::uint64_t>(fs.f_blocks) * unit / 10;
    if (free_bytes < n || free_bytes - n < tenth)
        copy_failed(t, "that would leave less than a tenth of its filesystem free");
}

void write_spool(line_table &t, const char *bytes, std::size_t n) {
    if (t.spool.fd < 0)
        open_spool(t);
    check_room(t, n);
    while (n > 0) {
        ssize_t w = ::write(t.spool.fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            copy_failed(t, w < 0 ? std::strerror(errno) : "nothing was written");
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

// pread(2) of exactly n bytes, going on after a signal or a partial read; false when the file
// ends or fails first.
bool read_exactly(int fd, char *into, std::size_t n, std::int64_t at) {
    while (n > 0) {
        ssize_t got = ::pread(fd, into, n, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        into += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return true;
}

// True when the outputs read some of t's bytes from the file itself.
bool reads_file_again(const line_table &t) {
    return t.rereadable && static_cast<std::size_t>(t.kept) > t.held_size;
}

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

void open_table(line_table &t, const char *path, input_fd fd) {
    t.path = path;
    t.file = std::move(fd);
    // A regular file that says how long it is can be read again; /proc files say 0.
    t.rereadable =
        ::fstat(t.file.fd, &t.opened) == 0 && S_ISREG(t.opened.st_mode) && t.opened.st_size > 0;
}

line_table make_table(std::string_view text) {
    line_table t;
    t.path = "(text)";
    t.held = std::make_unique<char[]>(std::max<std::size_t>(text.size(), 1));
    if (!text.empty())
        std::memcpy(t.held.get(), text.data(), text.size());
    t.held_size = text.size();
    t.size = t.kept = static_cast<std::int64_t>(text.size());
    t.count =
        count_newlines(text.data(), text.size()) + (text.empty() || text.back() == '\n' ? 0 : 1);
    return t;
}

void keep_bytes(line_table &t, const char *bytes, std::size_t n) {
    // The bytes come in order from the file's start, so `held` is full before any go further.
    if (t.held_size < held_capacity) {
        if (!t.held)
            t.held.reset(new char[held_capacity]);
        std::size_t k = std::min(n, held_capacity - t.held_size);
        std::memcpy(t.held.get() + t.held_size, bytes, k);
        t.held_size += k;
        bytes += k;
        n -= k;
    }
    if (n > 0 && !t.rereadable)
        write_spool(t, bytes, n);
}

std::string_view bytes_at(const line_table &t, std::int64_t from, std::size_t n, char *into) {
    if (from < 0 || from > t.kept || n > static_cast<std::size_t>(t.kept - from))
        std::abort();
    auto at = static_cast<std::size_t>(from);
    if (at + n <= t.held_size)
        return {t.held.get() + at, n};
    if (at < t.held_size) {
        std::size_t k = t.held_size - at;
        std::memcpy(into, t.held.get() + at, k);
        return {into, k + bytes_at(t, from + static_cast<std::int64_t>(k), n - k, into + k).size()};
    }
    if (t.rereadable) {
        if (!read_exactly(t.file.fd, into, n, from))
            changed(t);
        return {into, n};
    }
    if (!read_exactly(t.spool.fd, into, n, from - static_cast<std::int64_t>(t.held_size)))
        fail("diff: can't read back the temporary copy of '", t.path, "'\n");
    return {into, n};
}

void check_unchanged(const line_table &t) {
    if (!reads_file_again(t))
        return;
    struct stat now {};
    if (::fstat(t.file.fd, &now) != 0 || now.st_size != t.size || now.st_size != t.opened.st_size ||
        !same_time(now.st_mtim, t.opened.st_mtim) || !same_time(now.st_ctim, t.opened.st_ctim))
        changed(t);
}
