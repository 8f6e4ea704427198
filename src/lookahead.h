// The bytes that one side of the streamed comparison has had past the other side: the newest in a
// ring in memory, the older ones in a temporary copy, until the other side matches them.
#pragma once

#include "pages.h"
#include "size_limits.h"
#include "table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One store for the bytes that run ahead, in the order they came: the read-back buffer (taken
// from the copy, being matched), then the copy, then the ring. The ring holds the newest bytes, up
// to compare_window of them; the oldest of a full ring go to the copy. The copy's file is cut into
// segments of copy_segment bytes: its bytes fill them in turn, and a segment that has been matched
// whole takes new bytes again. The copy_reserve last freed keep their space for the next bytes; any
// other has its space handed back to the filesystem at once, where that allows it. The file grows
// only when no segment is free, so that it is never much longer than the most the copy held, and
// takes about what the copy holds now and the reserve.
struct lookahead {
    const char *paths[2] = {}; // the files of the two sides, named in messages
    int side = 0;              // whose bytes it holds, while it holds any

    page_buffer ring; // starts on a page: files are read straight into it
    std::size_t head = 0, count = 0;

    // A run of segments of the copy's file, numbered from its start.
    struct segments {
        std::int64_t first = 0, count = 0;
    };
    temp_copy copy; // made when the first byte goes there
    // The segments that hold the copy's bytes, oldest first, from held[held_front] on: a vector,
    // as a deque would take memory before any byte comes.
    std::vector<segments> held;
    std::size_t held_front = 0;
    std::vector<segments> spare; // those that are free again and gave back their space
    // Those that are free again and kept their space, the first `reserved` of them: the copy's
    // next bytes go there first.
    std::int64_t reserve[copy_reserve] = {};
    std::size_t reserved = 0;
    std::int64_t copy_size = 0;   // the file's length
    std::int64_t copy_count = 0;  // bytes the copy holds
    std::int64_t front_taken = 0; // bytes of the oldest segment already read back
    std::int64_t back_room = 0;   // bytes still free in the newest one
    bool frees = true;            // the filesystem takes back the space of a free segment
    std::int64_t copy_peak = 0;   // the most the copy held at once
    std::size_t back_at = 0;      // the read-back buffer's bytes from here on are held
    std::size_t back_end = 0;     // and end here
};

// Readies s, empty, for the bytes of the files at path1 and path2.
void lookahead_begin(lookahead &s, const char *path1, const char *path2);
// Bytes held, all told.
std::int64_t lookahead_size(const lookahead &s);
// Appends side's next n bytes; s is empty or holds side's bytes. Bytes that lie at the place
// lookahead_place() gave are taken where they are. Ends the run with status 1, naming side's file,
// when the copy cannot be made or written, or would leave its filesystem less than a tenth free.
void lookahead_push(lookahead &s, int side, const char *bytes, std::size_t n);
// Where the next n bytes can be read straight into the ring, without a copy; null when they do
// not all fit there at once.
char *lookahead_place(lookahead &s, std::size_t n);
// Takes the oldest n bytes held, n at most lookahead_size(); true when they are the n at `bytes`.
// After a difference what s holds is undefined until lookahead_clear().
bool lookahead_match(lookahead &s, const char *bytes, std::size_t n);
// Lets go of everything held; the ring's memory stays, as bytes being pushed may lie in it.
void lookahead_clear(lookahead &s);
// What the copy would hold once n more bytes are pushed; 0 when they would put none there.
std::int64_t lookahead_copy_after(const lookahead &s, std::size_t n);
// Where the fixed buffer that bytes of the copy are read back into starts: on a page.
const char *lookahead_buffer();
