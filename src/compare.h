// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#pragma once

#include "pages.h"
#include "size_limits.h"
#include "table.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The comparison of two paragraphs that both begin at their file's start, fed as they are read.
// Two such paragraphs are equal exactly when their bytes are: the bytes fix the lines, and a
// paragraph closed by an empty line never has the bytes of one that runs to its file's end.
struct first_compare {
    line_table *tables[2] = {};
    // The comparison alone reads what the tables keep, and lets it go once it is matched.
    bool sole_reader = false;
    std::int64_t have[2] = {};         // bytes fed of each side
    std::int64_t length[2] = {-1, -1}; // each side's length once it has closed
    bool decided = false;
    bool equal = false;
    // The side ahead's bytes from the other side's `have` on, as far as they fit: a ring.
    page_buffer window; // starts on a page: files are read straight into it
    std::size_t head = 0, count = 0;
    // Which of the ahead side's bytes, read back from its file, the read-back buffer holds.
    int back_side = -1;
    std::int64_t back_from = 0, back_to = 0;
};

// Readies c for the first paragraphs of a and b; with sole_reader, nothing but c reads what they
// keep.
void compare_begin(first_compare &c, line_table &a, line_table &b, bool sole_reader);
// Takes the next n bytes of side's paragraph. Returns how many of them, at their end, run past the
// window: side's table must keep those, to be read back when the other side reaches them.
std::size_t compare_feed(first_compare &c, int side, const char *bytes, std::size_t n);
// Where side's next n bytes can be read straight into the window, to be fed from there without a
// copy: when they will all be held; null otherwise.
char *compare_place(first_compare &c, int side, std::size_t n);
// side's paragraph has closed: it has no more bytes.
void compare_close(first_compare &c, int side);
// How many bytes side may still be fed before they run past the window.
std::int64_t compare_room(const first_compare &c, int side);
// Where the fixed buffer that the comparison reads kept bytes back into starts: on a page.
const char *compare_buffer();
