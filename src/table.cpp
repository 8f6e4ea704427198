// Where the bytes a run keeps live: a file's first bytes in memory, the rest in the file itself or,
// for input that cannot be read again, in a temporary copy.
#include "table.h"
#include "newlines.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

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
[[noreturn]] void fail(std::string_view before, std::string_view path, std::string_view after) {
    put(err, before);
    put(err, path);
    put(err, after);
    finish(1);
}

// The system's reason for errno `error`, ending a message.
std::string reason(int error) { return std::string(std::strerror(error)) + "\n"; }

// A read of the file itself that failed, with the system's reason: not a change.
[[noreturn]] void read_failed(const line_table &t, int error) {
    fail("diff: can't read '", t.path, "' again: " + reason(error));
}

// $TMPDIR when it names a folder, else /tmp.
std::string temporary_folder() {
    const char *named = std::getenv("TMPDIR");
    return named != nullptr && *named != '\0' ? named : "/tmp";
}

// A filesystem without unnamed files: a named one, unlinked at once. One that stays named would
// outlive the run, so the run stops, naming it, after one more try to remove it.
int named_copy(const temp_copy &c) {
    std::string name = c.folder + "/diff-XXXXXX";
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0 || ::unlink(name.c_str()) == 0)
        return fd;
    const int error = errno;
    ::close(fd);
    ::unlink(name.c_str());
    fail("diff: can't remove the temporary file '", name, "': " + reason(error));
}

void write_spool(line_table &t, const char *bytes, std::size_t n) {
    if (t.spool.fd.fd < 0) {
        t.spool.path = t.path;
        copy_open(t.spool);
    }
    copy_check_room(t.spool, n);
    copy_write(t.spool, bytes, n);
}

// How a read of a stretch of a file ended.
enum class read_end { whole, short_of_it, failed };

// pread(2) of exactly n bytes, going on after a signal or a partial read.
read_end read_exactly(int fd, char *into, std::size_t n, std::int64_t at) {
    while (n > 0) {
        ssize_t got = ::pread(fd, into, n, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return read_end::failed;
        if (got == 0)
            return read_end::short_of_it;
        into += got;
        n -= static_cast<std::size_t>(got);
        at += got;
    }
    return read_end::whole;
}

// Reads block i of t's file, n bytes, into t.block; ends the run when the read fails or the file
// has become too short to hold them ("changed").
void read_block(const line_table &t, std::size_t i, std::size_t n) {
    if (!t.block)
        t.block = page_alloc(check_block);
    t.block_size = 0;
    const auto from = static_cast<std::int64_t>(i * check_block);
    const read_end end = read_exactly(t.file.fd, t.block.get(), n, from);
    if (end == read_end::failed)
        read_failed(t, errno);
    if (end == read_end::short_of_it)
        file_changed(t);
}

// Reads group g of t's blocks again, whole, and checks it against its stored hash, so that its
// blocks' own hashes are known again; ends the run when the file no longer holds it.
void trust_group(const line_table &t, std::size_t g) {
    const std::size_t blocks = t.hashes.group_blocks();
    std::vector<std::uint64_t> hashes(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
        read_block(t, g * blocks + k, check_block);
        hashes[k] = t.hashes.hash_of({t.block.get(), check_block});
    }
    if (!t.hashes.trust(g, std::move(hashes)))
        file_changed(t);
}

// Block i of the file (blocks begin at its start), read again and checked against the pass's
// hash. A file that grew since is read as far as the pass read it; one that is shorter, or holds
// other bytes there, has changed.
std::string_view checked_block(const line_table &t, std::size_t i) {
    const std::size_t past = i * check_block;
    const auto hashed = static_cast<std::size_t>(t.hashes.size());
    const std::size_t n = std::min(hashed - std::min(past, hashed), check_block);
    // A block the pass never read was never kept: reading it would make no progress.
    if (n == 0)
        std::abort();
    if (t.block_size == n && t.block_index == i)
        return {t.block.get(), n};
    if (!t.hashes.knows(i))
        trust_group(t, i / t.hashes.group_blocks());
    read_block(t, i, n);
    if (!t.hashes.holds(i, {t.block.get(), n}))
        file_changed(t);
    t.block_index = i;
    t.block_size = n;
    return {t.block.get(), n};
}

// The longest run of t's bytes from `from` on, at most n, that lies in one place: the held part
// or one block read again.
std::string_view piece_at(const line_table &t, std::int64_t from, std::size_t n) {
    auto at = static_cast<std::size_t>(from);
    if (at < t.held_size)
        return {t.held.get() + at, std::min(n, t.held_size - at)};
    if (from >= t.taking_at && from - t.taking_at < static_cast<std::int64_t>(t.taking.size()))
        return t.taking.substr(static_cast<std::size_t>(from - t.taking_at), n);
    std::string_view block = checked_block(t, at / check_block);
    return block.substr(std::min(at % check_block, block.size()), n);
}

// Bytes of a stream: the held part, then its temporary copy.
std::string_view spooled_bytes(const line_table &t, std::int64_t from, std::size_t n, char *into) {
    auto at = static_cast<std::size_t>(from);
    std::size_t done = 0;
    if (at < t.held_size) {
        done = t.held_size - at;
        std::memcpy(into, t.held.get() + at, done);
    }
    copy_read(t.spool, into + done, n - done, static_cast<std::int64_t>(at + done - t.held_size));
    return {into, n};
}

} // namespace

void copy_open(temp_copy &c) {
    c.folder = temporary_folder();
    int fd = ::open(c.folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR))
        fd = named_copy(c);
    fd = above_standard_streams(fd);
    if (fd < 0)
        copy_failed(c, std::strerror(errno));
    c.fd = input_fd(fd);
}

void copy_failed(const temp_copy &c, std::string_view why) {
    put(err, "diff: can't copy '");
    put(err, c.path);
    put(err, "' to a temporary file in '");
    put(err, c.folder);
    put(err, "': ");
    put(err, why);
    put(err, "\n");
    finish(1);
}

void copy_check_room(const temp_copy &c, std::uint64_t n) {
    struct statvfs fs {};
    if (::fstatvfs(c.fd.fd, &fs) != 0)
        copy_failed(c, std::strerror(errno));
    if (fs.f_blocks == 0)
        return;
    auto unit = static_cast<std::uint64_t>(fs.f_frsize);
    std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * unit;
    std::uint64_t tenth = static_cast<std::uint64_t>(fs.f_blocks) * unit / 10;
    if (free_bytes < n || free_bytes - n < tenth)
        copy_failed(c, "that would leave less than a tenth of its filesystem free");
}

// Goes on after a signal or a partial write.
void copy_write(temp_copy &c, const char *bytes, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(c.fd.fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            copy_failed(c, w < 0 ? std::strerror(errno) : "nothing was written");
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
}

void copy_read(const temp_copy &c, char *into, std::size_t n, std::int64_t at) {
    const read_end end = read_exactly(c.fd.fd, into, n, at);
    if (end == read_end::failed)
        fail("diff: can't read back the temporary copy of '", c.path, "': " + reason(errno));
    if (end == read_end::short_of_it)
        fail("diff: can't read back the temporary copy of '", c.path,
             "': it holds fewer bytes than were written to it\n");
}

namespace {

std::int64_t nanoseconds(const timespec &at) {
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// Whether a file's times are whole seconds, as a filesystem that stamps no finer keeps them. On
// one that stamps finer, a change time with no fraction comes once in a billion: it is then taken
// for whole seconds, which is only slower.
bool whole_seconds(const struct stat &st) {
    return st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
}

// The size and times of a file as it is opened. It is recent when its modification or its change
// time lies within its filesystem's granularity of the open, judged from its own times: then a
// write after the open could leave both as they are.
file_anchor anchor(const struct stat &opened) {
    timespec now{};
    (void)::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t granularity =
        whole_seconds(opened) ? coarse_time_granularity_ns : fine_time_granularity_ns;
    const std::int64_t newest = std::max(nanoseconds(opened.st_mtim), nanoseconds(opened.st_ctim));
    return {opened.st_size, opened.st_mtim, opened.st_ctim,
            newest >= nanoseconds(now) - granularity};
}

// Whether a file's size and times are still those it was opened with. The change time moves with
// a write whose writer set the modification time back.
bool same_anchor(const file_anchor &opened, const struct stat &now) {
    return now.st_size == opened.size && nanoseconds(now.st_mtim) == nanoseconds(opened.modified) &&
           nanoseconds(now.st_ctim) == nanoseconds(opened.changed);
}

} // namespace

void file_changed(const line_table &t) {
    fail("diff: '", t.path, "' changed while it was being compared\n");
}

void open_table(line_table &t, const char *path, input_fd fd) {
    t.path = path;
    t.file = std::move(fd);
    // A regular file that says how long it is can be read again; /proc files say 0.
    struct stat opened {};
    t.rereadable =
        ::fstat(t.file.fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_size > 0;
    if (t.rereadable)
        t.opened = anchor(opened);
    std::uint64_t seed = 0;
    if (t.rereadable && !draw_seed(seed))
        fail("diff: can't draw a random seed to check '", t.path, "': " + reason(errno));
    t.hashes = block_hasher(seed);
}

line_table make_table(std::string_view text) {
    line_table t;
    t.path = "(text)";
    t.held = page_alloc(text.size());
    if (!text.empty())
        std::memcpy(t.held.get(), text.data(), text.size());
    t.held_size = text.size();
    t.size = t.kept = static_cast<std::int64_t>(text.size());
    t.count =
        count_newlines(text.data(), text.size()) + (text.empty() || text.back() == '\n' ? 0 : 1);
    return t;
}

void hash_used(line_table &t, std::int64_t offset, const char *bytes, std::size_t n,
               std::int64_t used_end) {
    // Only bytes that follow on from those hashed are: block i is the file's i-th.
    if (!t.rereadable || t.hashes.size() != offset || used_end <= offset)
        return;
    t.hashes.add(bytes, static_cast<std::size_t>(std::min<std::int64_t>(
                            used_end - offset, static_cast<std::int64_t>(n))));
}

void confirm_pass(const line_table &t) {
    if (!t.rereadable)
        return;
    struct stat now {};
    const bool known = ::fstat(t.file.fd, &now) == 0;
    if (known && now.st_size < t.size)
        file_changed(t);
    if (known && !t.opened.recent && same_anchor(t.opened, now))
        return;
    const std::size_t group = t.hashes.group_blocks();
    const auto read = static_cast<std::size_t>(t.hashes.size());
    for (std::size_t i = 0; i * check_block < read;) {
        if (t.hashes.knows(i)) {
            (void)checked_block(t, i++);
            continue;
        }
        trust_group(t, i / group);
        i += group;
    }
}

void keep_bytes(line_table &t, std::int64_t offset, const char *bytes, std::size_t n) {
    // Bytes kept follow on from the file's start: the hashes and the copy cover them so.
    if (offset != t.kept)
        std::abort();
    t.kept = offset + static_cast<std::int64_t>(n);
    // `held` holds the file's first bytes, so it is full before any go further.
    if (offset == static_cast<std::int64_t>(t.held_size) && t.held_size < held_capacity) {
        if (!t.held)
            t.held = page_alloc(held_capacity);
        std::size_t k = std::min(n, held_capacity - t.held_size);
        std::memcpy(t.held.get() + t.held_size, bytes, k);
        t.held_size += k;
        bytes += k;
        n -= k;
    }
    if (n == 0)
        return;
    // A file read again was hashed as it was read.
    if (!t.rereadable)
        write_spool(t, bytes, n);
}

std::string_view bytes_in_place(const line_table &t, std::int64_t from, std::size_t n, char *into) {
    if (from < 0 || from > t.kept || n > static_cast<std::size_t>(t.kept - from))
        std::abort();
    if (!t.rereadable && static_cast<std::size_t>(from) + n > t.held_size)
        return spooled_bytes(t, from, n, into);
    return n == 0 ? std::string_view() : piece_at(t, from, n);
}

std::string_view bytes_at(const line_table &t, std::int64_t from, std::size_t n, char *into) {
    std::string_view piece = bytes_in_place(t, from, n, into);
    if (piece.size() == n)
        return piece;
    for (std::size_t done = 0; done < n; done += piece.size()) {
        piece = piece_at(t, from + static_cast<std::int64_t>(done), n - done);
        std::memcpy(into + done, piece.data(), piece.size());
    }
    return {into, n};
}
