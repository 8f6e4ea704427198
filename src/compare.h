// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#pragma once

#include "lookahead.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Told of the bytes the comparison's verdict rests on, side by side, each side's in order from the
// paragraph's start: the bytes it found equal, the one that differs, and where one paragraph is
// longer, its first byte past the other's end. `used` is called with `context`: bytes `bytes` of
// side's paragraph, which begin at `at`, are used; with side compare_both, of both paragraphs,
// which hold them alike at `at`.
constexpr int compare_both = 2;
struct compare_use {
    void (*used)(void *context, int side, std::int64_t at, std::string_view bytes) = nullptr;
    void *context = nullptr;
};

// The comparison of two paragraphs that both begin at their file's start, fed as they are read.
// Two such paragraphs are equal exactly when their bytes are: the bytes fix the lines, and a
// paragraph closed by an empty line never has the bytes of one that runs to its file's end.
struct first_compare {
    std::int64_t have[2] = {};         // bytes fed of each side
    std::int64_t length[2] = {-1, -1}; // each side's length once it has closed
    std::int64_t used[2] = {};         // bytes of each side told to `use` so far
    bool decided = false;
    bool equal = false;
    compare_use use; // told of the bytes used, when set
    // The side ahead's bytes from the other side's `have` on, until the other side matches them.
    lookahead ahead;
};

// How far `side` runs ahead of the other when the two have had had[0] and had[1] bytes: negative
// when it is behind. The one judge of which side is ahead, which the pacing asks too.
inline std::int64_t lead(const std::int64_t (&had)[2], int side) {
    return had[side] - had[1 - side];
}

// Readies c for the first paragraphs of files a and b, which must outlive it. Its ring holds the
// whole compare_window, or half of it where both files are regular (neither runs further ahead
// than its turn, regular_piece) or where the outputs also hold each file's first bytes in memory
// (held_capacity each, `outputs_keep`), so that what a run holds stays within the window.
void compare_begin(first_compare &c, const kept_file &a, const kept_file &b,
                   bool outputs_keep = false);
// Takes the next n bytes of side's paragraph. Those that run ahead of the other side are stored
// until it reaches them: see lookahead_push() for how, and for how that may end the run.
void compare_feed(first_compare &c, int side, const char *bytes, std::size_t n);
// Where side's next n bytes can be read straight into what holds them, to be fed from there
// without a copy: when they will all be stored in memory; null otherwise.
char *compare_place(const first_compare &c, int side, std::size_t n);
// side's paragraph has closed: it has no more bytes.
void compare_close(first_compare &c, int side);
// True while c still takes side's bytes: it is not decided, and side's paragraph has not closed.
bool compare_takes(const first_compare &c, int side);
// How many bytes side may still be fed before they run past the ring.
std::int64_t compare_room(const first_compare &c, int side);
// What the copy of what runs ahead would be once n more bytes of side are fed (see
// lookahead_outlook()).
copy_outlook compare_copy_outlook(const first_compare &c, int side, std::size_t n);
