// Buffered output of the program's standard output and standard error.
#pragma once

#include "pages.h"
#include "size_limits.h"

#include <cstddef>
#include <string_view>

// Buffered output to a file descriptor. A failed write marks the sink failed and drops everything
// written to it afterwards. The first time the buffer is written out before the end, a pipe on fd
// is grown (see grow_pipe()).
struct sink {
    int fd;
    // A buffer of its own that starts on a page, outside the sink, so that the program's file
    // holds no copy of its zeros.
    char (&buf)[output_buffer];
    std::size_t used = 0;
    bool failed = false;
    bool written_midway = false; // whether the buffer was written out before the end
};
extern sink out; // the program's standard output
extern sink err; // the program's standard error

// Room for n more bytes at the end of s's buffer, which the caller fills: what the buffer holds is
// written out first when the room is not there. Null when n is more than the buffer ever holds.
char *make_room(sink &s, std::size_t n);
// make_room() without a call while the room is there, as it is for nearly every output line.
inline char *room(sink &s, std::size_t n) {
    if (n > sizeof s.buf - s.used)
        return make_room(s, n);
    char *at = s.buf + s.used;
    s.used += n;
    return at;
}
// Appends text to s, writing the buffer out whenever it fills.
void put(sink &s, std::string_view text);
// Writes out what s holds; returns false when this or any earlier write to s failed.
bool flush(sink &s);
// Empties s and clears its failure and whether it was written out, keeping its destination.
void reset(sink &s);
// Grows the pipe open on fd, once output has outgrown it: to grown_pipe bytes, or to the most
// that the system lets a process grow a pipe to, when that is less. Nothing happens when fd is no
// pipe or already holds as much, or when the system refuses: the output goes on as before.
void grow_pipe(int fd);
