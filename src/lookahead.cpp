// The bytes that one side of the streamed comparison has had past the other side: the newest in a
// ring in memory, the older ones in a temporary copy, until the other side matches them.
#include "lookahead.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace {

// Bytes of the copy are read back into this, a buffer at a time, and matched from there; it
// starts on a page, as the kernel copies into it.
alignas(page_size) char readback_buffer[read_chunk];
// The ring of the one store a run makes, which lookahead_begin() takes over: files are read
// straight into it, so it starts on a page. Pages of it that no run touches take no memory.
alignas(page_size) char ring_bytes[compare_window];

// Appends segment i to the runs from runs[from] on: to the last of them when i follows it, so that
// a list of segments in runs stays short.
void append_run(std::vector<lookahead::segments> &runs, std::size_t from, std::int64_t i) {
    if (runs.size() > from && runs.back().first + runs.back().count == i)
        ++runs.back().count;
    else
        runs.push_back({i, 1});
}

// Segment i is free: it joins the reserve, or else hands its space back to the filesystem, which
// frees the whole units of it; where that is not possible, the space stays the file's and a later
// segment reuses it.
void free_segment(lookahead &s, std::int64_t i) {
    if (s.reserved < copy_reserve) {
        s.reserve[s.reserved++] = i;
        return;
    }
    if (s.frees && !copy_free(s.copy, i * copy_segment, copy_segment))
        s.frees = false;
    append_run(s.spare, 0, i);
}

// Gives the copy's next bytes a segment: one of the reserve, which has its space; else a free one,
// else one past the file's end, which needs room on the filesystem unless it is a free one whose
// space the file kept. As the reserve is empty then, that room counts only the bytes the copy
// holds.
void claim_segment(lookahead &s) {
    std::int64_t i = s.copy_size / copy_segment;
    if (s.reserved > 0) {
        i = s.reserve[--s.reserved];
    } else {
        if (s.frees || s.spare.empty())
            copy_check_room(s.copy, static_cast<std::uint64_t>(copy_segment));
        // From the start of a run of free segments, so that the copy's bytes take runs of them.
        if (!s.spare.empty()) {
            lookahead::segments &free = s.spare.back();
            i = free.first++;
            if (--free.count == 0)
                s.spare.pop_back();
        }
    }
    append_run(s.filled, s.filled_front, i);
    s.newest_room = copy_segment;
}

// Appends the n bytes at `bytes` to the copy.
void copy_append(lookahead &s, const char *bytes, std::size_t n) {
    if (n == 0)
        return;
    s.copy.path = s.inputs[s.side]->path;
    if (s.copy.fd.fd < 0)
        copy_open(s.copy);
    for (std::size_t done = 0; done < n;) {
        if (s.newest_room == 0)
            claim_segment(s);
        const auto k =
            static_cast<std::size_t>(std::min(s.newest_room, static_cast<std::int64_t>(n - done)));
        const lookahead::segments &newest = s.filled.back();
        const std::int64_t at = (newest.first + newest.count) * copy_segment - s.newest_room;
        copy_write(s.copy, at, bytes + done, k);
        s.copy_size = std::max(s.copy_size, at + static_cast<std::int64_t>(k));
        s.newest_room -= static_cast<std::int64_t>(k);
        s.copy_count += static_cast<std::int64_t>(k);
        done += k;
    }
    s.copy_peak = std::max(s.copy_peak, s.copy_count);
}

// The copy holds nothing: its file goes back to nothing, which frees all its space, and its lists
// of segments with it.
void reset_copy(lookahead &s) {
    copy_empty(s.copy);
    s.filled.clear();
    s.filled_front = 0;
    s.spare.clear();
    s.reserved = 0;
    s.copy_size = s.copy_count = s.front_taken = s.newest_room = 0;
}

// Reads the copy's oldest bytes into the read-back buffer, as many as it takes and lie in one
// segment, and lets go of them in the copy: the buffer holds them now. A segment read whole is
// free.
void read_back(lookahead &s) {
    lookahead::segments &oldest = s.filled[s.filled_front];
    const std::int64_t front = oldest.first;
    const std::int64_t in_segment = std::min(copy_segment - s.front_taken, s.copy_count);
    const auto k = static_cast<std::size_t>(
        std::min<std::int64_t>(in_segment, static_cast<std::int64_t>(sizeof readback_buffer)));
    read_copy(*s.inputs[s.side], s.copy, readback_buffer, k, front * copy_segment + s.front_taken);
    s.readback_at = 0;
    s.readback_left = k;
    s.copy_count -= static_cast<std::int64_t>(k);
    s.front_taken += static_cast<std::int64_t>(k);
    if (s.copy_count == 0) {
        reset_copy(s);
        return;
    }
    if (s.front_taken < copy_segment)
        return;
    s.front_taken = 0;
    ++oldest.first;
    if (--oldest.count == 0 && ++s.filled_front * 2 > s.filled.size()) {
        s.filled.erase(s.filled.begin(),
                       s.filled.begin() + static_cast<std::ptrdiff_t>(s.filled_front));
        s.filled_front = 0;
    }
    free_segment(s, front);
}

} // namespace

void lookahead_begin(lookahead &s, const kept_file &a, const kept_file &b, std::size_t ring) {
    if (ring == 0 || ring > compare_window || ring % read_chunk != 0)
        std::abort();
    s = lookahead{};
    s.inputs[0] = &a;
    s.inputs[1] = &b;
    s.capacity = ring;
    s.ring = ring_bytes;
}

std::int64_t lookahead_size(const lookahead &s) {
    return static_cast<std::int64_t>(s.readback_left + s.count) + s.copy_count;
}

void lookahead_push(lookahead &s, int side, const char *bytes, std::size_t n) {
    if (n == 0)
        return;
    // The store holds one side's bytes at a time.
    if (side != s.side && (s.readback_left > 0 || s.count > 0 || s.copy_count > 0))
        std::abort();
    s.side = side;
    const std::size_t over = s.count + n > s.capacity ? s.count + n - s.capacity : 0;
    // A full ring's oldest bytes go first, then those of the new ones that do not fit.
    const std::size_t from_ring = std::min(over, s.count);
    for (std::size_t moved = 0; moved < from_ring;) {
        const std::size_t k = std::min(from_ring - moved, s.capacity - s.head);
        copy_append(s, s.ring + s.head, k);
        s.head = (s.head + k) % s.capacity;
        s.count -= k;
        moved += k;
    }
    copy_append(s, bytes, over - from_ring);
    bytes += over - from_ring;
    n -= over - from_ring;
    for (std::size_t done = 0; done < n;) {
        const std::size_t tail = (s.head + s.count) % s.capacity;
        const std::size_t k = std::min(n - done, s.capacity - tail);
        // Bytes read straight into the ring are in place already.
        if (s.ring + tail != bytes + done)
            std::memmove(s.ring + tail, bytes + done, k);
        s.count += k;
        done += k;
    }
}

char *lookahead_place(const lookahead &s, std::size_t n) {
    const std::size_t tail = (s.head + s.count) % s.capacity;
    if (n > s.capacity - s.count || n > s.capacity - tail)
        return nullptr;
    return s.ring + tail;
}

std::size_t lookahead_match(lookahead &s, const char *bytes, std::size_t n, char &stored) {
    for (std::size_t done = 0; done < n;) {
        if (s.readback_left == 0 && s.copy_count > 0)
            read_back(s);
        // The oldest bytes stored that lie in one place: the read-back buffer's, else the ring's.
        const bool back = s.readback_left > 0;
        const char *from = back ? readback_buffer + s.readback_at : s.ring + s.head;
        const std::size_t k = std::min(n - done, back ? s.readback_left : s.capacity - s.head);
        const std::size_t same =
            std::memcmp(from, bytes + done, k) == 0
                ? k
                : static_cast<std::size_t>(std::mismatch(from, from + k, bytes + done).first -
                                           from);
        if (back) {
            s.readback_at += same;
            s.readback_left -= same;
        } else {
            s.head = (s.head + same) % s.capacity;
            s.count -= same;
        }
        done += same;
        if (same < k) {
            stored = from[same];
            return done;
        }
    }
    return n;
}

char lookahead_front(lookahead &s) {
    if (lookahead_size(s) == 0)
        std::abort();
    if (s.readback_left == 0 && s.copy_count > 0)
        read_back(s);
    if (s.readback_left > 0)
        return readback_buffer[s.readback_at];
    return s.ring[s.head];
}

void lookahead_clear(lookahead &s) {
    s.head = s.count = 0;
    s.readback_at = s.readback_left = 0;
    if (s.copy_count > 0)
        reset_copy(s);
}

copy_outlook lookahead_outlook(const lookahead &s, std::size_t n) {
    if (s.count + n <= s.capacity)
        return {};
    const auto to_copy = static_cast<std::int64_t>(s.count + n - s.capacity);
    const copy_outlook fitting{s.copy_count + to_copy, true};
    // Room the copy has in hand: what its newest segment has left, and the free segments whose
    // space its file kept.
    const std::int64_t spare = std::accumulate(
        s.spare.begin(), s.spare.end(), std::int64_t{0},
        [](std::int64_t sum, const lookahead::segments &run) { return sum + run.count; });
    const std::int64_t kept_segments =
        static_cast<std::int64_t>(s.reserved) + (s.frees ? 0 : spare);
    const std::int64_t in_hand =
        (s.filled.empty() ? 0 : s.newest_room) + kept_segments * copy_segment;
    if (to_copy <= in_hand)
        return fitting;
    const std::int64_t needed = (to_copy - in_hand + copy_segment - 1) / copy_segment;
    const std::int64_t grows = std::max<std::int64_t>(needed - (s.frees ? spare : 0), 0);
    return {fitting.copied, copy_fits(s.copy, static_cast<std::uint64_t>(needed * copy_segment),
                                      s.copy_size + grows * copy_segment)};
}

const char *lookahead_buffer() { return readback_buffer; }
