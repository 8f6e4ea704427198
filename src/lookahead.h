// The bytes that one side of the streamed comparison has had past the other side: the newest in a
// ring in memory, the older ones in a temporary copy, until the other side matches them.
#pragma once

#include "kept_file.h"
#include "size_limits.h"
#include "temp_file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One store for the bytes that run ahead, in the order they came: the read-back buffer (taken
// from the copy, being matched), then the copy, then the ring. The ring holds the newest bytes, up
// to its capacity; the oldest of a full ring go to the copy. The copy's file is cut into
// segments of copy_segment bytes: its bytes fill them in turn, and a segment that has been matched
// whole takes new bytes again. The copy_reserve last freed keep their space for the next bytes; any
// other has its space handed back to the filesystem at once, where that allows it. The file grows
// only when no segment is free, so that it is never much longer than the most the copy held, and
// takes about what the copy holds now and the reserve.
struct lookahead {
    const kept_file *inputs[2] = {}; // the files of the two sides, whose bytes the copy holds
    int side = 0;                    // whose bytes it holds, while it holds any

    char *ring = nullptr; // the one store's ring, which starts on a page (see lookahead_begin())
    std::size_t capacity = 0; // of the ring: a whole number of reads, at most compare_window
    std::size_t head = 0, count = 0;

    // A run of segments of the copy's file, numbered from its start.
    struct segments {
        std::int64_t first = 0, count = 0;
    };
    temp_copy copy; // made when the first byte goes there
    // The segments that hold the copy's bytes, as runs, oldest first, from filled[filled_front] on:
    // a vector, as a deque would take memory before any byte comes. The oldest has had its first
    // front_taken bytes read back; the newest has newest_room bytes still free.
    std::vector<segments> filled;
    std::size_t filled_front = 0;
    // Segments free again, as runs: those in `spare` gave their space back to the filesystem (or it
    // cannot take it: `frees`), the first `reserved` of `reserve` kept it and take the next bytes
    // first. A segment is in exactly one of filled, spare and reserve, or past copy_size.
    std::vector<segments> spare;
    std::int64_t reserve[copy_reserve] = {};
    std::size_t reserved = 0;
    std::int64_t copy_size = 0;  // the file's length, a multiple of copy_segment or less
    std::int64_t copy_count = 0; // bytes the copy holds: 0 exactly when `filled` is empty
    std::int64_t front_taken = 0;
    std::int64_t newest_room = 0;
    bool frees = true;
    std::int64_t copy_peak = 0; // the most the copy held at once
    // The read-back buffer's readback_left bytes from readback_at on are the oldest stored, still
    // to match.
    std::size_t readback_at = 0, readback_left = 0;
};

// Readies s, empty, for the bytes of files a and b, which must outlive it, with a ring of `ring`
// bytes: a whole number of reads, at most compare_window. The ring is the process's one: a store
// made later takes it over.
void lookahead_begin(lookahead &s, const kept_file &a, const kept_file &b,
                     std::size_t ring = compare_window);
// Bytes stored, all told.
std::int64_t lookahead_size(const lookahead &s);
// Appends side's next n bytes; s is empty or holds side's bytes. Bytes that lie at the place
// lookahead_place() gave are taken where they are. Ends the run with status 1, naming side's file,
// when the copy cannot be made or written, or would leave its filesystem less than a tenth free.
void lookahead_push(lookahead &s, int side, const char *bytes, std::size_t n);
// Where the next n bytes can be read straight into the ring, without a copy; null when they do
// not all fit there at once.
char *lookahead_place(const lookahead &s, std::size_t n);
// Takes the oldest of the n bytes stored, n at most lookahead_size(), as long as they are those at
// `bytes`; returns how many it took. Fewer than n means the next one differs: it is `stored`, and
// it stays the oldest stored.
std::size_t lookahead_match(lookahead &s, const char *bytes, std::size_t n, char &stored);
// The oldest byte stored; s stores one.
char lookahead_front(lookahead &s);
// Lets go of everything stored; the ring's memory stays, as bytes being pushed may lie in it.
void lookahead_clear(lookahead &s);
// What the copy would be once n more bytes are pushed: what it would hold, 0 when they would put
// none there, and whether they fit: false when they would need room that its filesystem, or the
// limit on file size, does not give, past the segments whose space the copy has in hand.
struct copy_outlook {
    std::int64_t copied = 0;
    bool fits = true;
};
copy_outlook lookahead_outlook(const lookahead &s, std::size_t n);
// Where the fixed buffer that bytes of the copy are read back into starts: on a page.
const char *lookahead_buffer();
