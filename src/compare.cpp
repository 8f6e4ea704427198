// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#include "compare.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes of the side ahead that did not fit in the window are read back into this; it starts on a
// page, as the kernel copies into it.
alignas(page_size) char read_back_buffer[compare_chunk];

// The window stays until the run ends: the bytes being fed may lie in it. What the tables keep
// for the comparison alone goes.
void decide(first_compare &c, bool equal) {
    c.decided = true;
    c.equal = equal;
    c.count = 0;
    if (c.sole_reader)
        for (line_table *t : c.tables)
            forget_kept(*t, t->kept);
}

// True when the n bytes at `bytes` are the ahead side's bytes from `at` on, read back from what
// its file keeps. They are read a buffer at a time, which later calls use while they go on in it,
// so that bytes fed a few at a time are not each read back on their own. What a file keeps stays
// as it is until it is let go of, and the ahead side's bytes are asked for in order.
bool matches_kept(first_compare &c, int ahead, std::int64_t at, const char *bytes, std::size_t n) {
    char *const buffer = read_back_buffer;
    const line_table &t = *c.tables[ahead];
    for (std::size_t done = 0; done < n;) {
        const std::int64_t from = at + static_cast<std::int64_t>(done);
        if (c.back_side != ahead || from < c.back_from || from >= c.back_to) {
            const auto k = static_cast<std::size_t>(
                std::min<std::int64_t>(sizeof read_back_buffer, t.kept - from));
            const std::string_view kept = bytes_at(t, from, k, buffer);
            if (kept.data() != buffer)
                std::memcpy(buffer, kept.data(), k);
            c.back_side = ahead;
            c.back_from = from;
            c.back_to = from + static_cast<std::int64_t>(k);
        }
        const auto in_buffer = static_cast<std::size_t>(from - c.back_from);
        const std::size_t k = std::min(n - done, static_cast<std::size_t>(c.back_to - from));
        if (std::memcmp(buffer + in_buffer, bytes + done, k) != 0)
            return false;
        done += k;
    }
    return true;
}

// True when the n bytes at `bytes` are the ahead side's next n, which it has had already: from
// the window first, then read back from its file.
bool matches_ahead(first_compare &c, int ahead, const char *bytes, std::size_t n) {
    const std::size_t from_window = std::min(n, c.count);
    for (std::size_t done = 0; done < from_window;) {
        const std::size_t k = std::min(from_window - done, compare_window - c.head);
        if (std::memcmp(c.window.get() + c.head, bytes + done, k) != 0)
            return false;
        c.head = (c.head + k) % compare_window;
        c.count -= k;
        done += k;
    }
    if (from_window == n)
        return true;
    const std::int64_t at = c.have[1 - ahead] + static_cast<std::int64_t>(from_window);
    if (!matches_kept(c, ahead, at, bytes + from_window, n - from_window))
        return false;
    // What the other side has matched is not read again.
    if (c.sole_reader)
        forget_kept(*c.tables[ahead], at + static_cast<std::int64_t>(n - from_window));
    return true;
}

// True when side's next bytes follow on from what the window holds: it holds all that side has
// had past the other side, and no byte of it was left out.
bool follows_window(const first_compare &c, int side) {
    return c.have[1 - side] + static_cast<std::int64_t>(c.count) == c.have[side];
}

// Holds side's bytes that run ahead of the other side, while they follow on from the window's and
// fit in it; returns how many it held. The rest are read back from side's file when the other side
// reaches them.
std::size_t hold(first_compare &c, int side, const char *bytes, std::size_t n) {
    if (!follows_window(c, side))
        return 0;
    const std::size_t k = std::min(n, compare_window - c.count);
    for (std::size_t done = 0; done < k;) {
        const std::size_t tail = (c.head + c.count) % compare_window;
        const std::size_t m = std::min(k - done, compare_window - tail);
        // Bytes read straight into the window are in place already.
        if (c.window.get() + tail != bytes + done)
            std::memcpy(c.window.get() + tail, bytes + done, m);
        c.count += m;
        done += m;
    }
    return k;
}

// Compares side's next n bytes with those the other side has had, and holds the rest; `have`
// is where they begin. Returns how many of them run past the window.
std::size_t take(first_compare &c, int side, const char *bytes, std::size_t n) {
    const int other = 1 - side;
    const auto size = static_cast<std::int64_t>(n);
    if (c.decided || n == 0)
        return 0;
    if (c.length[other] >= 0 && c.have[side] + size > c.length[other]) {
        decide(c, false);
        return 0;
    }
    const auto behind =
        static_cast<std::size_t>(std::clamp<std::int64_t>(c.have[other] - c.have[side], 0, size));
    if (behind > 0 && !matches_ahead(c, other, bytes, behind)) {
        decide(c, false);
        return 0;
    }
    c.have[side] += static_cast<std::int64_t>(behind);
    return n - behind - hold(c, side, bytes + behind, n - behind);
}

} // namespace

void compare_begin(first_compare &c, line_table &a, line_table &b, bool sole_reader) {
    c = first_compare{};
    c.tables[0] = &a;
    c.tables[1] = &b;
    c.sole_reader = sole_reader;
    c.window = page_alloc(compare_window);
}

std::size_t compare_feed(first_compare &c, int side, const char *bytes, std::size_t n) {
    const std::int64_t from = c.have[side];
    const std::size_t past_window = take(c, side, bytes, n);
    c.have[side] = from + static_cast<std::int64_t>(n);
    return past_window;
}

char *compare_place(first_compare &c, int side, std::size_t n) {
    if (c.decided || c.length[side] >= 0 || c.have[side] < c.have[1 - side] ||
        !follows_window(c, side))
        return nullptr;
    const std::size_t tail = (c.head + c.count) % compare_window;
    if (n > compare_window - c.count || n > compare_window - tail)
        return nullptr;
    return c.window.get() + tail;
}

void compare_close(first_compare &c, int side) {
    c.length[side] = c.have[side];
    if (c.decided)
        return;
    const int other = 1 - side;
    if (c.have[other] > c.length[side])
        decide(c, false);
    else if (c.length[other] >= 0)
        decide(c, c.length[other] == c.length[side]);
}

const char *compare_buffer() { return read_back_buffer; }

std::int64_t compare_room(const first_compare &c, int side) {
    if (c.decided || c.length[side] >= 0)
        return INT64_MAX;
    const std::int64_t lead = std::max<std::int64_t>(c.have[side] - c.have[1 - side], 0);
    return std::max<std::int64_t>(static_cast<std::int64_t>(compare_window) - lead, 0);
}
