// The bytes that one side of the streamed comparison has had past the other side: the newest in a
// ring in memory, the older ones in a temporary copy, until the other side matches them.
#include "lookahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bytes of the copy are read back into this, a buffer at a time, and matched from there; it
// starts on a page, as the kernel copies into it.
alignas(page_size) char back_buffer[compare_chunk];
// And bytes that move within the copy go through this one: the other may hold bytes still to be
// matched.
alignas(page_size) char move_buffer[compare_chunk];

// The space the filesystem gives out: what is let go of is handed back in whole units of it.
constexpr std::int64_t space_unit = 4096;

std::size_t back_held(const lookahead &s) { return s.back_end - s.back_at; }

// Hands the space of the copy's bytes from..to back to the filesystem; where it cannot, the space
// stays the file's and new bytes reuse it, which the room they need counts.
void free_space(lookahead &s, std::int64_t from, std::int64_t to) {
    if (!s.frees || to <= from)
        return;
    if (::fallocate(s.copy.fd.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0)
        s.frees = false;
}

// Frees what was let go of before the copy's head, in whole units of space unless `all`, so that
// a unit part of which is still held is never freed; the rest waits for the next call.
void free_let_go(lookahead &s, bool all) {
    const std::int64_t to = all ? s.copy_head : s.copy_head / space_unit * space_unit;
    if (to - s.free_from < (all ? 1 : copy_free_step))
        return;
    free_space(s, s.free_from, to);
    s.free_from = to;
}

// Writes the n bytes at `bytes` at `at` of the copy, which needs room for them on its filesystem:
// all of them where space let go of is freed, else only those past the file's end.
void write_at(lookahead &s, std::int64_t at, const char *bytes, std::size_t n) {
    const std::int64_t end = at + static_cast<std::int64_t>(n);
    const std::int64_t needed = s.frees ? end - at : end - std::min(end, s.copy_size);
    if (needed > 0)
        copy_check_room(s.copy, static_cast<std::uint64_t>(needed));
    if (::lseek(s.copy.fd.fd, at, SEEK_SET) != at)
        copy_failed(s.copy, std::strerror(errno));
    copy_write(s.copy, bytes, n);
    s.copy_size = std::max(s.copy_size, end);
}

// Whether the copy's bytes run round from its end to its start.
bool wrapped(const lookahead &s) { return s.copy_head + s.copy_count > s.copy_size; }

// The copy is full round its start: its bytes there move to its end, a piece at a time, the space
// of each freed once it is written again, so that it never takes twice its room.
void unwrap(lookahead &s) {
    const std::int64_t n = s.copy_head + s.copy_count - s.copy_size;
    const std::int64_t to = s.copy_size;
    for (std::int64_t done = 0; done < n;) {
        const auto k =
            static_cast<std::size_t>(std::min<std::int64_t>(n - done, sizeof move_buffer));
        copy_read(s.copy, move_buffer, k, done);
        write_at(s, to + done, move_buffer, k);
        free_space(s, done, done + static_cast<std::int64_t>(k));
        done += static_cast<std::int64_t>(k);
    }
    s.free_from = s.copy_head;
    s.grew_round = true;
}

// Where the next of n bytes go in the copy, and how many of them fit there: after its last byte,
// round at its start where that is free, growing the file only when neither has room.
std::pair<std::int64_t, std::int64_t> next_place(lookahead &s, std::int64_t n) {
    if (wrapped(s)) {
        const std::int64_t tail = s.copy_head + s.copy_count - s.copy_size;
        if (tail == s.copy_head)
            unwrap(s);
        else
            return {tail, std::min(n, s.copy_head - tail)};
    }
    const std::int64_t end = s.copy_head + s.copy_count;
    if (end < s.copy_size)
        return {end, std::min(n, s.copy_size - end)};
    // Round to the start once what was let go of there holds the bytes, and, after the copy grew
    // round its start, only once it holds as many as the copy: a copy that keeps growing does not
    // keep moving.
    if (s.copy_head >= n && (!s.grew_round || s.copy_head >= s.copy_count)) {
        s.grew_round = false;
        free_let_go(s, true);
        return {0, n};
    }
    return {end, n};
}

// Appends the n bytes at `bytes` to the copy.
void copy_append(lookahead &s, const char *bytes, std::size_t n) {
    if (n == 0)
        return;
    s.copy.path = s.paths[s.side];
    if (s.copy.fd.fd < 0)
        copy_open(s.copy);
    for (std::size_t done = 0; done < n;) {
        const auto [at, k] = next_place(s, static_cast<std::int64_t>(n - done));
        write_at(s, at, bytes + done, static_cast<std::size_t>(k));
        // Bytes written over space let go of but not yet freed are held again.
        if (at < s.copy_head)
            s.free_from = std::max(s.free_from, std::min(at + k, s.copy_head));
        s.copy_count += k;
        done += static_cast<std::size_t>(k);
    }
    s.copy_peak = std::max(s.copy_peak, s.copy_count);
}

// Lets go of the copy's oldest n bytes.
void copy_let_go(lookahead &s, std::int64_t n) {
    s.copy_count -= n;
    s.copy_head += n;
    if (s.copy_count == 0) {
        // Nothing held: the file goes back to nothing, which frees all its space.
        if (::ftruncate(s.copy.fd.fd, 0) != 0)
            copy_failed(s.copy, std::strerror(errno));
        s.copy_size = s.copy_head = s.free_from = 0;
        s.grew_round = false;
        return;
    }
    if (s.copy_head >= s.copy_size) {
        // The bytes left begin at the copy's start: all that lies from them to the end is free.
        free_let_go(s, true);
        s.copy_head = s.free_from = 0;
        return;
    }
    free_let_go(s, false);
}

// Reads the copy's oldest bytes into the read-back buffer, as many as it takes and lie in one run,
// and lets go of them in the copy: the buffer holds them now.
void read_back(lookahead &s) {
    const std::int64_t run = std::min(s.copy_count, s.copy_size - s.copy_head);
    const auto k = static_cast<std::size_t>(std::min<std::int64_t>(run, sizeof back_buffer));
    copy_read(s.copy, back_buffer, k, s.copy_head);
    s.back_at = 0;
    s.back_end = k;
    copy_let_go(s, static_cast<std::int64_t>(k));
}

// Moves the ring's oldest n bytes to the copy.
void spill(lookahead &s, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(n - done, compare_window - s.head);
        copy_append(s, s.ring.get() + s.head, k);
        s.head = (s.head + k) % compare_window;
        s.count -= k;
        done += k;
    }
}

// True when the first k of the n bytes at `bytes` are the k at `from`; moves past them.
bool match_run(const char *&bytes, std::size_t &n, const char *from, std::size_t k) {
    if (std::memcmp(from, bytes, k) != 0)
        return false;
    bytes += k;
    n -= k;
    return true;
}

} // namespace

void lookahead_begin(lookahead &s, const char *path1, const char *path2) {
    s = lookahead{};
    s.paths[0] = path1;
    s.paths[1] = path2;
    s.ring = page_alloc(compare_window);
}

std::int64_t lookahead_size(const lookahead &s) {
    return static_cast<std::int64_t>(back_held(s) + s.count) + s.copy_count;
}

void lookahead_push(lookahead &s, int side, const char *bytes, std::size_t n) {
    if (n == 0)
        return;
    if (lookahead_size(s) > 0 && side != s.side)
        std::abort();
    s.side = side;
    const std::size_t over = s.count + n > compare_window ? s.count + n - compare_window : 0;
    // A full ring's oldest bytes go first, then those of the new ones that do not fit.
    const std::size_t from_ring = std::min(over, s.count);
    spill(s, from_ring);
    copy_append(s, bytes, over - from_ring);
    bytes += over - from_ring;
    n -= over - from_ring;
    for (std::size_t done = 0; done < n;) {
        const std::size_t tail = (s.head + s.count) % compare_window;
        const std::size_t k = std::min(n - done, compare_window - tail);
        // Bytes read straight into the ring are in place already.
        if (s.ring.get() + tail != bytes + done)
            std::memmove(s.ring.get() + tail, bytes + done, k);
        s.count += k;
        done += k;
    }
}

char *lookahead_place(lookahead &s, std::size_t n) {
    const std::size_t tail = (s.head + s.count) % compare_window;
    if (n > compare_window - s.count || n > compare_window - tail)
        return nullptr;
    return s.ring.get() + tail;
}

bool lookahead_match(lookahead &s, const char *bytes, std::size_t n) {
    while (n > 0 && (back_held(s) > 0 || s.copy_count > 0)) {
        if (back_held(s) == 0)
            read_back(s);
        const std::size_t k = std::min(n, back_held(s));
        if (!match_run(bytes, n, back_buffer + s.back_at, k))
            return false;
        s.back_at += k;
    }
    while (n > 0) {
        const std::size_t k = std::min(n, compare_window - s.head);
        if (!match_run(bytes, n, s.ring.get() + s.head, k))
            return false;
        s.head = (s.head + k) % compare_window;
        s.count -= k;
    }
    // The stream behind has caught up: a wait for it is worth its time again.
    if (s.copy_count < copy_budget)
        s.waited_at = -1;
    return true;
}

void lookahead_clear(lookahead &s) {
    s.head = s.count = 0;
    s.back_at = s.back_end = 0;
    if (s.copy_count > 0)
        copy_let_go(s, s.copy_count);
}

bool lookahead_would_copy(const lookahead &s, std::size_t n) {
    return s.count + n > compare_window;
}

int lookahead_patience(const lookahead &s, std::size_t n) {
    if (!lookahead_would_copy(s, n) || s.copy_count < copy_budget)
        return 0;
    if (s.waited_at >= 0 && s.copy_count < 2 * s.waited_at)
        return 0;
    return catch_up_patience_ms;
}

void lookahead_waited(lookahead &s, bool brought) { s.waited_at = brought ? -1 : s.copy_count; }

const char *lookahead_buffer() { return back_buffer; }
