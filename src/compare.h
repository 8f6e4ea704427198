// Comparing the two files' first paragraphs as both files stream, so that the verdicts need not
// read them again.
#pragma once

#include "size_limits.h"
#include "table.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// The comparison of two paragraphs that both begin at their file's start, fed as they are read.
// Two such paragraphs are equal exactly when their bytes are: the bytes fix the lines, and a
// paragraph closed by an empty line never has the bytes of one that runs to its file's end.
struct first_compare {
    const line_table *tables[2] = {};
    std::int64_t have[2] = {};         // bytes fed of each side
    std::int64_t length[2] = {-1, -1}; // each side's length once it has closed
    bool decided = false;
    bool equal = false;
    // The side ahead's bytes from the other side's `have` on, as far as they fit: a ring.
    std::unique_ptr<char[]> window;
    std::size_t head = 0, count = 0;
};

// Readies c for the first paragraphs of a and b.
void compare_begin(first_compare &c, const line_table &a, const line_table &b);
// Takes the next n bytes of side's paragraph. Bytes that run past the window must be kept by
// side's table, to be read back when the other side reaches them.
void compare_feed(first_compare &c, int side, const char *bytes, std::size_t n);
// Where side's next n bytes can be read straight into the window, to be fed from there without a
// copy: when they will all be held; null otherwise.
char *compare_place(first_compare &c, int side, std::size_t n);
// side's paragraph has closed: it has no more bytes.
void compare_close(first_compare &c, int side);
// How many bytes side may still be fed before they run past the window.
std::int64_t compare_room(const first_compare &c, int side);
