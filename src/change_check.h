// Whether a regular file still holds what the pass read from it: its size and times against those
// it was opened with, and the bytes the run uses read again and checked against their hashes.
#pragma once

#include "kept_file.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <sys/stat.h>

// How long before `now` the time `at` lies, in nanoseconds: 0 when it lies at or after `now`, and
// the largest int64 when it lies farther back than that holds. Every step is checked, so that
// times of any value, past 2262 or before 1677 too, are compared without overflow.
std::int64_t time_before(const timespec &at, const timespec &now);
// The anchor of a file opened with the size and times `opened`: those, and whether they are recent.
file_anchor anchor_of(const struct stat &opened);
// Reports that t's file no longer holds the bytes the pass read, naming it, and ends the run with
// status 1.
[[noreturn]] void file_changed(const kept_file &t);
// At the end of t's pass: ends the run as file_changed() does when t's file has become shorter
// than what the pass read, or no longer holds the bytes the run uses as the pass read them. When
// the file's size and times are still those it was opened with, and were not too recent to tell a
// write, nothing wrote to it and nothing is read; otherwise the bytes used are read again and
// checked against their hashes, so that a file that only grew, or whose permissions changed,
// passes, and one written over where the run uses it does not.
void confirm_pass(const kept_file &t);
// Block i of t's file (blocks begin at its start), read again into t.block and checked before any
// of it is used: as far as the pass hashed it, or where the hashes mark an end within it, only up
// to the first such end that reaches `need`, so that bytes past what a search looks at are not
// read. Ends the run as file_changed() does when the file has become shorter or holds other bytes
// there, or when the read fails.
std::string_view checked_block(const kept_file &t, std::size_t i, std::int64_t need = INT64_MAX);
