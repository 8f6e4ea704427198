// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#include "compare.h"

#include <algorithm>
#include <cstring>

namespace {

// The window stays until the run ends: the bytes being fed may lie in it.
void decide(first_compare &c, bool equal) {
    c.decided = true;
    c.equal = equal;
    c.count = 0;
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
    static char buffer[compare_chunk];
    const std::int64_t at = c.have[1 - ahead];
    for (std::size_t done = from_window; done < n;) {
        const std::size_t k = std::min(n - done, sizeof buffer);
        const std::string_view kept =
            bytes_at(*c.tables[ahead], at + static_cast<std::int64_t>(done), k, buffer);
        if (std::memcmp(kept.data(), bytes + done, k) != 0)
            return false;
        done += k;
    }
    return true;
}

// True when side's next bytes follow on from what the window holds: it holds all that side has
// had past the other side, and no byte of it was left out.
bool follows_window(const first_compare &c, int side) {
    return c.have[1 - side] + static_cast<std::int64_t>(c.count) == c.have[side];
}

// Holds side's bytes that run ahead of the other side, while they follow on from the window's and
// fit in it; the rest are read back from side's file when the other side reaches them.
void hold(first_compare &c, int side, const char *bytes, std::size_t n) {
    if (!follows_window(c, side))
        return;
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
}

} // namespace

void compare_begin(first_compare &c, const line_table &a, const line_table &b) {
    c = first_compare{};
    c.tables[0] = &a;
    c.tables[1] = &b;
    c.window.reset(new char[compare_window]);
}

void compare_feed(first_compare &c, int side, const char *bytes, std::size_t n) {
    const int other = 1 - side;
    const auto size = static_cast<std::int64_t>(n);
    if (c.decided || n == 0) {
        c.have[side] += size;
        return;
    }
    if (c.length[other] >= 0 && c.have[side] + size > c.length[other]) {
        decide(c, false);
        c.have[side] += size;
        return;
    }
    // The bytes the other side has had already are compared now; the rest are held.
    const auto behind =
        static_cast<std::size_t>(std::clamp<std::int64_t>(c.have[other] - c.have[side], 0, size));
    if (behind > 0 && !matches_ahead(c, other, bytes, behind)) {
        decide(c, false);
        c.have[side] += size;
        return;
    }
    c.have[side] += static_cast<std::int64_t>(behind);
    hold(c, side, bytes + behind, n - behind);
    c.have[side] += size - static_cast<std::int64_t>(behind);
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

std::int64_t compare_room(const first_compare &c, int side) {
    if (c.decided || c.length[side] >= 0)
        return INT64_MAX;
    const std::int64_t lead = std::max<std::int64_t>(c.have[side] - c.have[1 - side], 0);
    return std::max<std::int64_t>(static_cast<std::int64_t>(compare_window) - lead, 0);
}
