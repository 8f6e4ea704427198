// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#include "compare.h"

#include <algorithm>

namespace {

// Tells c.use of side's next bytes used, which begin where those told before end.
void use(first_compare &c, int side, const char *bytes, std::size_t n) {
    if (n == 0)
        return;
    if (c.use.used)
        c.use.used(c.use.context, side, c.used[side], {bytes, n});
    c.used[side] += static_cast<std::int64_t>(n);
}

// What runs ahead is let go of; the ring's memory stays until the run ends, as the bytes being
// fed may lie in it.
void decide(first_compare &c, bool equal) {
    c.decided = true;
    c.equal = equal;
    lookahead_clear(c.ahead);
}

// Tells c.use of bytes used on both sides, which both hold at the same place: those found equal.
void use_both(first_compare &c, const char *bytes, std::size_t n) {
    if (n == 0)
        return;
    if (c.used[0] != c.used[1])
        std::abort();
    if (c.use.used)
        c.use.used(c.use.context, compare_both, c.used[0], {bytes, n});
    c.used[0] += static_cast<std::int64_t>(n);
    c.used[1] = c.used[0];
}

// The other side, ahead, has a byte past side's last one: that byte is used, and the paragraphs
// differ.
void other_is_longer(first_compare &c, int side) {
    const char past = lookahead_front(c.ahead);
    use(c, 1 - side, &past, 1);
    decide(c, false);
}

// True while c takes side's bytes and side is not behind the other: its next bytes run ahead.
bool takes_ahead(const first_compare &c, int side) {
    return compare_takes(c, side) && lead(c.have, side) >= 0;
}

} // namespace

void compare_begin(first_compare &c, const kept_file &a, const kept_file &b, bool outputs_keep) {
    c = first_compare{};
    const bool both_regular = a.regular && b.regular;
    lookahead_begin(c.ahead, a, b,
                    both_regular || outputs_keep ? compare_window / 2 : compare_window);
}

// The first `behind` bytes are matched with what the other side has had; the bytes found equal
// are used on both sides, and so is the pair that differs first; past the other side's end, side's
// first byte is. The rest run ahead and are stored.
void compare_feed(first_compare &c, int side, const char *bytes, std::size_t n) {
    const int other = 1 - side;
    const auto behind = static_cast<std::size_t>(
        std::clamp<std::int64_t>(lead(c.have, other), 0, static_cast<std::int64_t>(n)));
    c.have[side] += static_cast<std::int64_t>(n);
    if (c.decided || n == 0)
        return;
    char stored = 0;
    const std::size_t same = lookahead_match(c.ahead, bytes, behind, stored);
    use_both(c, bytes, same);
    if (same < behind) {
        use(c, side, bytes + same, 1);
        use(c, other, &stored, 1);
        decide(c, false);
        return;
    }
    if (c.length[other] >= 0 && behind < n) {
        use(c, side, bytes + behind, 1);
        decide(c, false);
        return;
    }
    lookahead_push(c.ahead, side, bytes + behind, n - behind);
}

bool compare_takes(const first_compare &c, int side) { return !c.decided && c.length[side] < 0; }

char *compare_place(const first_compare &c, int side, std::size_t n) {
    if (!takes_ahead(c, side))
        return nullptr;
    return lookahead_place(c.ahead, n);
}

void compare_close(first_compare &c, int side) {
    c.length[side] = c.have[side];
    if (c.decided)
        return;
    const int other = 1 - side;
    // Each side's bytes were matched as they came, so a side that has closed has had all its
    // bytes matched by the other, or holds those the other has yet to match.
    if (c.have[other] > c.length[side])
        other_is_longer(c, side);
    else if (c.length[other] >= 0)
        decide(c, c.length[other] == c.length[side]);
}

std::int64_t compare_room(const first_compare &c, int side) {
    if (!compare_takes(c, side))
        return INT64_MAX;
    const std::int64_t ahead = std::max<std::int64_t>(lead(c.have, side), 0);
    return std::max<std::int64_t>(static_cast<std::int64_t>(c.ahead.capacity) - ahead, 0);
}

copy_outlook compare_copy_outlook(const first_compare &c, int side, std::size_t n) {
    if (!takes_ahead(c, side))
        return {};
    return lookahead_outlook(c.ahead, n);
}
