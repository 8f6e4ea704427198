// Where the bytes a run keeps live: a file's first bytes in memory, the rest in the file itself or,
// for input that cannot be read again, in a temporary copy.
#pragma once

#include "blockhash.h"
#include "pages.h"
#include "size_limits.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

// An open file descriptor, closed when it goes.
struct input_fd {
    int fd = -1;
    input_fd() = default;
    explicit input_fd(int d) : fd(d) {}
    input_fd(input_fd &&other) noexcept;
    input_fd &operator=(input_fd &&other) noexcept;
    input_fd(const input_fd &) = delete;
    input_fd &operator=(const input_fd &) = delete;
    ~input_fd();
};

// fd itself, or when it is 0, 1 or 2 a copy of it above them, fd closed; -1 when fd is -1 or
// cannot be moved. A file opened as a standard stream's descriptor would stand in for that stream
// when it is closed: /dev/stdin would reopen it, and output would be aimed at it.
int above_standard_streams(int fd);

// What a regular file's size and times were when it was opened, to tell at the end of the pass
// whether anything may have written to it since.
struct file_anchor {
    std::int64_t size = 0;
    timespec modified{}, changed{};
    bool recent = false; // modified too shortly before the open for its time to tell a later write
};

// One file's lines as a run keeps them: how many there are, and their first `kept` bytes, which
// the outputs read back with bytes_at(). A line is one whole line with its "\n", or the last line
// of a file without one.
struct line_table {
    const char *path = nullptr;  // names the file in messages
    input_fd file;               // the file, open for reading
    bool rereadable = false;     // bytes past `held` are read again from `file`
    std::int64_t size = 0;       // bytes the file yielded
    std::int64_t count = 0;      // lines in the whole file
    std::int64_t kept = 0;       // the end of the bytes that may be read back
    std::int64_t kept_from = 0;  // and their start: 0 unless only the comparison reads them
    page_buffer held;            // the first bytes of the file, up to held_capacity of them
    std::size_t held_size = 0;   // bytes in `held`
    input_fd spool;              // the temporary copy of the kept bytes past `held`
    std::int64_t spool_from = 0; // where the copy's first byte lies in the file
    std::string spool_folder;    // where the copy is made
    file_anchor opened;          // of a file that can be read again
    block_hasher hashes; // of the bytes used, from the file's start, when it can be read again
    // The last block read again and found as the pass read it: a cache, hence mutable.
    mutable page_buffer block;
    mutable std::size_t block_index = 0;
    mutable std::size_t block_size = 0; // 0: no block
};

// Takes over fd, open on path, as the file that t's bytes come from. A file that can be read
// again gets a seed drawn at random for its hashes; the run ends with status 1 when there is none.
void open_table(line_table &t, const char *path, input_fd fd);
// Reports that t's file no longer holds the bytes the pass read, naming it, and ends the run with
// status 1.
[[noreturn]] void file_changed(const line_table &t);
// Takes note of the n bytes at `bytes`, the next the pass read from t's file: they count in
// t.size, and a file that can be read again hashes them while the run may `use` them. The bytes
// used are the file's first ones, up to the end of what the outputs keep or the comparison takes;
// the rest are only counted, and no output depends on them.
void note_read(line_table &t, const char *bytes, std::size_t n, bool use);
// At the end of t's pass: ends the run as file_changed() does when t's file has become shorter
// than what the pass read, or no longer holds the bytes the run uses as the pass read them. When
// the file's size and times are still those it was opened with, and were not too recent to tell a
// write, nothing wrote to it and nothing is read; otherwise the bytes used are read again and
// checked against their hashes, so that a file that only grew, or whose permissions changed,
// passes, and one written over where the run uses it does not.
void confirm_pass(const line_table &t);
// A table of text, held whole in memory; for building tables in tests and tools.
line_table make_table(std::string_view text);

// Keeps the n bytes at `bytes`, which the file holds at offset: in memory while they follow on
// from the file's start and there is room, then in the temporary copy unless the file can be read
// again. Bytes that do not follow on from those kept before start what is kept anew, in the copy;
// a file read again keeps its bytes from its start on. Ends the run with status 1 when the copy
// cannot be made or would leave its filesystem less than a tenth free.
void keep_bytes(line_table &t, std::int64_t offset, const char *bytes, std::size_t n);
// Lets go of the bytes t keeps in its temporary copy below `below`: nothing will read them again.
// The bytes that stay are moved to the copy's start once those let go of are as many, and at least
// spool_move_min, so that the copy holds at most about twice what is kept, whatever has passed
// through it. Bytes held in memory stay.
void forget_kept(line_table &t, std::int64_t below);

// Bytes from..from + n of t, which must lie within t.kept_from..t.kept (the program stops
// otherwise, rather than read outside): a view into t's memory, valid until the next call for t, or
// read into `into`, which has room for n. Bytes read again from the file are read a whole block at
// a time and checked against what the first pass read before any is used. Ends the run with status
// 1, naming the file, when they differ or the file has become shorter ("changed"), or when a read
// fails.
std::string_view bytes_at(const line_table &t, std::int64_t from, std::size_t n, char *into);
// The first of those bytes that lie in one place (memory, or one block read again), at least one
// and at most n, without a copy; bytes_at() for the bytes of a temporary copy.
std::string_view bytes_in_place(const line_table &t, std::int64_t from, std::size_t n, char *into);
