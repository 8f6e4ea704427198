// One input file as the run keeps it, and every read of it: its descriptor and kind, the first
// pass's reads, its first bytes in memory, and where the rest are read back from: the file itself,
// checked against its hashes, or for input that cannot be read again, a temporary copy.
#include "kept_file.h"
#include "hot_loops.h"
#include "newlines.h"
#include "output.h"
#include "run_end.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A buffer of at least n bytes that starts on a page; throws std::bad_alloc when memory runs out,
// as new does. It comes from the C library, not from an aligned new, which would need a newer C++
// library than the program does otherwise.
page_buffer page_alloc(std::size_t n) {
    // aligned_alloc takes only whole pages: a size that is not is rounded up.
    const std::size_t pages = n / page_size + (n % page_size != 0 || n == 0 ? 1 : 0);
    if (pages > SIZE_MAX / page_size)
        throw std::bad_alloc();
    auto *at = static_cast<char *>(std::aligned_alloc(page_size, pages * page_size));
    if (!at)
        throw std::bad_alloc();
    return page_buffer(at);
}

// How a read of a stretch of a file ended.
enum class read_end { whole, short_of_it, failed };

// pread(2) of exactly n bytes of fd at `at` into `into`, going on after a signal or a partial read.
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

// A read of the file itself that failed, with the system's reason: not a change.
[[noreturn]] void read_failed(const kept_file &t, int error) {
    fail_naming("diff: can't read '", t.path, "' again: " + system_reason(error));
}

// Reads bytes from..to of block i of t's file into t.block, at the same place; ends the run when
// the read fails or the file has become too short to hold them ("changed"). The block's bytes
// before `from` stay; those past it count no more until they are checked.
void read_block(const kept_file &t, std::size_t i, std::size_t from, std::size_t to) {
    if (!t.block)
        t.block = page_alloc(check_block);
    t.block_size = from;
    const auto at = static_cast<std::int64_t>(i * check_block + from);
    const read_end end = read_exactly(t.file.fd, t.block.get() + from, to - from, at);
    if (end == read_end::failed)
        read_failed(t, errno);
    if (end == read_end::short_of_it)
        file_changed(t);
}

// Reads group g of t's blocks again, whole, and checks it against its stored hash, so that its
// blocks' own hashes are known again; ends the run when the file no longer holds it.
void trust_group(const kept_file &t, std::size_t g) {
    const std::size_t blocks = t.hashes.group_blocks();
    std::vector<std::uint64_t> hashes(blocks);
    for (std::size_t k = 0; k < blocks; ++k) {
        read_block(t, g * blocks + k, 0, check_block);
        hashes[k] = t.hashes.hash_of({t.block.get(), check_block});
    }
    if (!t.hashes.trust(g, std::move(hashes)))
        file_changed(t);
}

// Writes the n bytes at `bytes`, which the file holds at `offset`, to its temporary copy, which
// holds the bytes past `held` in order.
void write_spool(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n) {
    if (t.spool.fd.fd < 0) {
        t.spool.path = t.path;
        copy_open(t.spool);
    }
    copy_check_room(t.spool, n);
    copy_write(t.spool, offset - static_cast<std::int64_t>(t.held_size), bytes, n);
}

// Bytes of a stream: the held part, then its temporary copy.
std::string_view spooled_bytes(const kept_file &t, std::int64_t from, std::size_t n, char *into) {
    auto at = static_cast<std::size_t>(from);
    std::size_t done = 0;
    if (at < t.held_size) {
        done = t.held_size - at;
        std::memcpy(into, t.held.get() + at, done);
    }
    read_copy(t, t.spool, into + done, n - done,
              static_cast<std::int64_t>(at + done - t.held_size));
    return {into, n};
}

} // namespace

void open_kept(kept_file &t, const char *path, owned_fd fd, const kept_file *seeded) {
    t.path = path;
    t.file = std::move(fd);
    // The file's kind, decided once: a regular file never waits for data, and one that says how
    // long it is can be read again; /proc files say 0.
    struct stat opened {};
    t.regular = ::fstat(t.file.fd, &opened) == 0 && S_ISREG(opened.st_mode);
    t.rereadable = t.regular && opened.st_size > 0;
    if (t.regular)
        (void)::posix_fadvise(t.file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (t.rereadable)
        t.opened = anchor_of(opened);
    std::uint64_t seed = 0;
    if (t.rereadable && seeded && seeded->rereadable)
        seed = seeded->hashes.seed_drawn();
    else if (t.rereadable && !draw_seed(seed))
        fail_naming("diff: can't draw a random seed to check '", t.path,
                    "': " + system_reason(errno));
    t.hashes = block_hasher(seed);
}

long read_next(kept_file &t, char *into, std::size_t n, bool only_on) {
    if (only_on && t.rereadable && !t.sends_nowhere && t.nowhere.fd < 0) {
        t.nowhere = owned_fd(above_standard_streams(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
        // Without a descriptor to spare, the file is read as any other, and not asked again.
        t.sends_nowhere = t.nowhere.fd < 0;
    }
    if (only_on && t.rereadable && !t.sends_nowhere) {
        const ssize_t sent = ::sendfile(t.nowhere.fd, t.file.fd, nullptr, n);
        if (sent >= 0) {
            t.size += sent;
            return sent;
        }
        // A file or a kernel that cannot send is read as any other; a read error is one.
        if (errno != EINVAL && errno != ENOSYS)
            return -1;
        t.sends_nowhere = true;
    }
    const ssize_t got = ::read(t.file.fd, into, n);
    if (got > 0 && !only_on) {
        t.taking = {into, static_cast<std::size_t>(got)};
        t.taking_at = t.size;
    }
    if (got > 0)
        t.size += got;
    return got;
}

void taken(kept_file &t) { t.taking = {}; }

void pass_ended(kept_file &t, std::int64_t lines, std::int64_t kept) {
    t.count = lines;
    t.kept = kept;
}

void keep_only(kept_file &t, std::int64_t end) { t.kept = end; }

kept_file kept_text(std::string_view text, const char *path) {
    kept_file t;
    t.path = path;
    t.held = page_alloc(text.size());
    if (!text.empty())
        std::memcpy(t.held.get(), text.data(), text.size());
    t.held_size = text.size();
    t.size = t.kept = static_cast<std::int64_t>(text.size());
    t.count = fastest->count_newlines(text.data(), text.size()) +
              (text.empty() || text.back() == '\n' ? 0 : 1);
    return t;
}

void hash_used(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n,
               std::int64_t used_end) {
    if (!t.rereadable)
        return;
    // Only bytes that follow on from those hashed are: block i is the file's i-th.
    const std::int64_t from = t.hashes.size();
    const std::int64_t to = std::min(used_end, offset + static_cast<std::int64_t>(n));
    if (from < offset || to <= from)
        return;
    t.hashes.add(bytes + (from - offset), static_cast<std::size_t>(to - from));
}

void hash_to_mark(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n,
                  std::int64_t end) {
    hash_used(t, offset, bytes, n, end);
    t.hashes.mark();
}

void hash_in_both(kept_file &a, kept_file &b, std::int64_t at, const char *bytes, std::size_t n) {
    const auto end = at + static_cast<std::int64_t>(n);
    if (a.rereadable && b.rereadable && a.hashes.size() == at && b.hashes.size() == at &&
        a.hashes.seeded_as(b.hashes)) {
        block_hasher::add_to_both(a.hashes, b.hashes, bytes, n);
        return;
    }
    hash_used(a, at, bytes, n, end);
    hash_used(b, at, bytes, n, end);
}

void cut_hashes(kept_file &t, std::int64_t end) {
    if (!t.rereadable)
        return;
    t.hashes.cut(end);
    t.block_size = 0;
}

void keep_bytes(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n) {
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
        offset += static_cast<std::int64_t>(k);
        bytes += k;
        n -= k;
    }
    if (n == 0)
        return;
    // A file read again was hashed as it was read.
    if (!t.rereadable)
        write_spool(t, offset, bytes, n);
}

std::string_view bytes_in_place(const kept_file &t, std::int64_t from, std::size_t n, char *into) {
    if (from < 0 || from > t.kept || n > static_cast<std::size_t>(t.kept - from))
        std::abort();
    if (n == 0)
        return {};
    const auto at = static_cast<std::size_t>(from);
    if (!t.rereadable && at + n > t.held_size)
        return spooled_bytes(t, from, n, into);
    if (at < t.held_size)
        return {t.held.get() + at, std::min(n, t.held_size - at)};
    if (from >= t.taking_at && from - t.taking_at < static_cast<std::int64_t>(t.taking.size()))
        return t.taking.substr(static_cast<std::size_t>(from - t.taking_at), n);
    // Read again only as far as the next end the hashes mark: a search that waits reads no
    // further than the paragraph it looks at.
    std::string_view block = checked_block(t, at / check_block, from + 1);
    return block.substr(std::min(at % check_block, block.size()), n);
}

// Bytes in more than one place are copied a place at a time; those of a stream are all in `into`
// at once.
std::string_view bytes_at(const kept_file &t, std::int64_t from, std::size_t n, char *into) {
    std::string_view piece = bytes_in_place(t, from, n, into);
    if (piece.size() == n)
        return piece;
    for (std::size_t done = 0; done < n; done += piece.size()) {
        if (done > 0)
            piece =
                bytes_in_place(t, from + static_cast<std::int64_t>(done), n - done, into + done);
        std::memcpy(into + done, piece.data(), piece.size());
    }
    return {into, n};
}

void read_copy(const kept_file &t, const temp_copy &c, char *into, std::size_t n, std::int64_t at) {
    const read_end end = read_exactly(c.fd.fd, into, n, at);
    if (end == read_end::failed)
        fail_naming("diff: can't read back the temporary copy of '", t.path,
                    "': " + system_reason(errno));
    if (end == read_end::short_of_it)
        fail_naming("diff: can't read back the temporary copy of '", t.path,
                    "': it holds fewer bytes than were written to it\n");
}

void file_changed(const kept_file &t) {
    fail_naming("diff: '", t.path, "' changed while it was being compared\n");
}

std::string_view checked_block(const kept_file &t, std::size_t i, std::int64_t need) {
    const std::size_t past = i * check_block;
    const auto hashed = static_cast<std::size_t>(t.hashes.size());
    // A block the pass never read was never kept: reading it would make no progress.
    if (past >= hashed)
        std::abort();
    const std::size_t block_end = std::min(hashed, past + check_block);
    const bool cached = t.block_size > 0 && t.block_index == i;
    if (cached && static_cast<std::int64_t>(past + t.block_size) >=
                      std::min(need, static_cast<std::int64_t>(block_end)))
        return {t.block.get(), t.block_size};
    if (!t.hashes.knows(i))
        trust_group(t, i / t.hashes.group_blocks());
    // The bytes checked already are read no more: the check goes on from where it stopped.
    const bool goes_on = t.block_size > 0 && t.block_index == i;
    const std::size_t from = goes_on ? t.block_size : 0;
    const auto to = static_cast<std::size_t>(t.hashes.prefix_end(i, need)) - past;
    read_block(t, i, from, to);
    if (!t.hashes.check_more(t.check, i, from, {t.block.get() + from, to - from}))
        file_changed(t);
    t.block_index = i;
    t.block_size = to;
    return {t.block.get(), to};
}

void confirm_pass(const kept_file &t) {
    if (!t.rereadable)
        return;
    struct stat now {};
    const bool known = ::fstat(t.file.fd, &now) == 0;
    if (known && now.st_size < t.size)
        file_changed(t);
    if (known && unwritten_since(t.opened, now))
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
