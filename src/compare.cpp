// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#include "compare.h"

#include <algorithm>

namespace {

// What runs ahead is let go of; the ring's memory stays until the run ends, as the bytes being
// fed may lie in it.
void decide(first_compare &c, bool equal) {
    c.decided = true;
    c.equal = equal;
    lookahead_clear(c.ahead);
}

// Compares side's next n bytes with those the other side has had, and holds the rest; `have`
// is where they begin.
void match_or_hold(first_compare &c, int side, const char *bytes, std::size_t n) {
    const int other = 1 - side;
    const auto size = static_cast<std::int64_t>(n);
    if (c.decided || n == 0)
        return;
    if (c.length[other] >= 0 && c.have[side] + size > c.length[other]) {
        decide(c, false);
        return;
    }
    const auto behind =
        static_cast<std::size_t>(std::clamp<std::int64_t>(c.have[other] - c.have[side], 0, size));
    if (behind > 0 && !lookahead_match(c.ahead, bytes, behind)) {
        decide(c, false);
        return;
    }
    lookahead_push(c.ahead, side, bytes + behind, n - behind);
}

// True while c takes side's bytes and side is not behind the other: its next bytes run ahead.
bool takes_ahead(const first_compare &c, int side) {
    return compare_takes(c, side) && c.have[side] >= c.have[1 - side];
}

} // namespace

void compare_begin(first_compare &c, const char *path1, const char *path2) {
    c = first_compare{};
    lookahead_begin(c.ahead, path1, path2);
}

void compare_feed(first_compare &c, int side, const char *bytes, std::size_t n) {
    const bool open = !c.decided;
    match_or_hold(c, side, bytes, n);
    c.have[side] += static_cast<std::int64_t>(n);
    if (open)
        c.used[side] = c.have[side];
}

bool compare_takes(const first_compare &c, int side) { return !c.decided && c.length[side] < 0; }

char *compare_place(first_compare &c, int side, std::size_t n) {
    if (!takes_ahead(c, side))
        return nullptr;
    return lookahead_place(c.ahead, n);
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
    if (!compare_takes(c, side))
        return INT64_MAX;
    const std::int64_t lead = std::max<std::int64_t>(c.have[side] - c.have[1 - side], 0);
    return std::max<std::int64_t>(static_cast<std::int64_t>(compare_window) - lead, 0);
}

std::int64_t compare_copy_after(const first_compare &c, int side, std::size_t n) {
    if (!takes_ahead(c, side))
        return 0;
    return lookahead_copy_after(c.ahead, n);
}
