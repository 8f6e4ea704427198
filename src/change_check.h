// Whether a regular file may have been written since it was opened: its size and times then, and
// whether they were too recent to tell a later write.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/stat.h>

// What a regular file's size and times were when it was opened, to tell at the end of the pass
// whether anything may have written to it since.
struct file_anchor {
    std::int64_t size = 0;
    timespec modified{}, changed{};
    bool recent = false; // stamped too shortly before the open for its times to tell a later write
};

// How long before `now` the time `at` lies, in nanoseconds: 0 when it lies at or after `now`, and
// the largest int64 when it lies farther back than that holds. Every step is checked, so that
// times of any value, past 2262 or before 1677 too, are compared without overflow.
std::int64_t time_before(const timespec &at, const timespec &now);
// The anchor of a file opened with the size and times `opened`: those, and whether they are recent.
file_anchor anchor_of(const struct stat &opened);
// True when a file anchored at `opened` has the size and times `now` and they were not recent:
// then nothing wrote to it since it was opened.
bool unwritten_since(const file_anchor &opened, const struct stat &now);
