// Reading each file once, to its end: counting its lines and finding the paragraphs a run may show
// or compare, whose bytes it keeps.
#pragma once

#include "pa.h"

#include <cstddef>
#include <cstdint>

// Which of a file's paragraphs a run may show or compare: without `match`, the first `paragraphs`
// of them; with it, every paragraph up to the first one equal to `match` and, when `after` is set
// and that one is not the first, the one after it.
struct keep_rule {
    std::int64_t paragraphs = 1;
    const pa *match = nullptr;
    bool after = false;
};
// Keeps the first n paragraphs; n is 1 or 2.
inline keep_rule keep_first(std::int64_t n) { return {n, nullptr, false}; }
// Keeps the paragraphs up to the first one equal to match (every paragraph when none is), and
// with `after` the one after it.
inline keep_rule keep_through(const pa *match, bool after) { return {1, match, after}; }

// What the pass found: the first paragraph, and the second under keep_first(2); under
// keep_through() the match and the one after it. Each is null when the file has no such
// paragraph.
struct found_paragraphs {
    pa_ptr first, second, match, after;
};

// Reads all that t's file yields, counts its lines, and keeps its bytes up to the end of the last
// paragraph `rule` names, or to the end of the file when that comes first; `found` gets the
// paragraphs. Returns false on a read error anywhere in the file (a directory among them). What
// is not kept is read through one buffer and only counted, so any length takes the same memory.
bool readlines(line_table &t, const keep_rule &rule, found_paragraphs &found);
