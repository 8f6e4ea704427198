// One input file as the run keeps it: its descriptor and kind, its first bytes in memory, and where
// the rest are read back from: the file itself, or for input that cannot be read again, a
// temporary copy.
#include "kept_file.h"
#include "change_check.h"
#include "newlines.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

void write_spool(kept_file &t, const char *bytes, std::size_t n) {
    if (t.spool.fd.fd < 0) {
        t.spool.path = t.path;
        copy_open(t.spool);
    }
    copy_check_room(t.spool, n);
    copy_write(t.spool, bytes, n);
}

// The longest run of t's bytes from `from` on, at most n, that lies in one place: the held part
// or one block read again.
std::string_view piece_at(const kept_file &t, std::int64_t from, std::size_t n) {
    auto at = static_cast<std::size_t>(from);
    if (at < t.held_size)
        return {t.held.get() + at, std::min(n, t.held_size - at)};
    if (from >= t.taking_at && from - t.taking_at < static_cast<std::int64_t>(t.taking.size()))
        return t.taking.substr(static_cast<std::size_t>(from - t.taking_at), n);
    // Read again only as far as the next end the hashes mark: a search that waits reads no
    // further than the paragraph it looks at.
    std::string_view block = checked_block(t, at / check_block, from + 1);
    return block.substr(std::min(at % check_block, block.size()), n);
}

// Bytes of a stream: the held part, then its temporary copy.
std::string_view spooled_bytes(const kept_file &t, std::int64_t from, std::size_t n, char *into) {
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

void open_kept(kept_file &t, const char *path, owned_fd fd, const kept_file *seeded) {
    t.path = path;
    t.file = std::move(fd);
    // The file's kind, decided once: a regular file never waits for data, and one that says how
    // long it is can be read again; /proc files say 0.
    struct stat opened {};
    t.regular = ::fstat(t.file.fd, &opened) == 0 && S_ISREG(opened.st_mode);
    t.rereadable = t.regular && opened.st_size > 0;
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

kept_file kept_text(std::string_view text) {
    kept_file t;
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

void hash_used(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n,
               std::int64_t used_end) {
    // Only bytes that follow on from those hashed are: block i is the file's i-th.
    const std::int64_t from = t.hashes.size();
    const std::int64_t to = std::min(used_end, offset + static_cast<std::int64_t>(n));
    if (!t.rereadable || from < offset || to <= from)
        return;
    t.hashes.add(bytes + (from - offset), static_cast<std::size_t>(to - from));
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
        bytes += k;
        n -= k;
    }
    if (n == 0)
        return;
    // A file read again was hashed as it was read.
    if (!t.rereadable)
        write_spool(t, bytes, n);
}

std::string_view bytes_in_place(const kept_file &t, std::int64_t from, std::size_t n, char *into) {
    if (from < 0 || from > t.kept || n > static_cast<std::size_t>(t.kept - from))
        std::abort();
    if (!t.rereadable && static_cast<std::size_t>(from) + n > t.held_size)
        return spooled_bytes(t, from, n, into);
    return n == 0 ? std::string_view() : piece_at(t, from, n);
}

std::string_view bytes_at(const kept_file &t, std::int64_t from, std::size_t n, char *into) {
    std::string_view piece = bytes_in_place(t, from, n, into);
    if (piece.size() == n)
        return piece;
    for (std::size_t done = 0; done < n; done += piece.size()) {
        piece = piece_at(t, from + static_cast<std::int64_t>(done), n - done);
        std::memcpy(into + done, piece.data(), piece.size());
    }
    return {into, n};
}
