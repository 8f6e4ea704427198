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
    bool recent = false; // stamped too shortly before the open for its times to tell a later write
};

// A temporary copy of bytes of an input that cannot be read again: an unlinked file in $TMPDIR, or
// /tmp, gone when it closes.
struct temp_copy {
    const char *path = nullptr; // the input whose bytes it holds, named in messages
    std::string folder;         // where the file is made
    input_fd fd;                // -1 until it is made
};

// Makes c's file. Ends the run with status 1, naming the input and the folder, when it cannot.
void copy_open(temp_copy &c);
// Says why c cannot be made or written, naming the input and the folder; ends the run with
// status 1.
[[noreturn]] void copy_failed(const temp_copy &c, std::string_view why);
// Ends the run as copy_failed() does when n more bytes of c would leave its filesystem less than a
// tenth free. A filesystem that reports no size (ramfs, a tmpfs without a limit) has no tenth to
// keep: the copy goes on until a write fails.
void copy_check_room(const temp_copy &c, std::uint64_t n);
// Writes the n bytes at `bytes` to c where its file position stands.
void copy_write(temp_copy &c, const char *bytes, std::size_t n);
// Reads c's n bytes at `at` into `into`; ends the run with status 1, naming the input, when they
// cannot be read or c is too short to hold them.
void copy_read(const temp_copy &c, char *into, std::size_t n, std::int64_t at);

// One file's lines as a run keeps them: how many there are, and their first `kept` bytes, which
// the outputs read back with bytes_at(). A line is one whole line with its "\n", or the last line
// of a file without one.
struct line_table {
    const char *path = nullptr; // names the file in messages
    input_fd file;              // the file, open for reading
    bool rereadable = false;    // bytes past `held` are read again from `file`
    std::int64_t size = 0;      // bytes the file yielded
    std::int64_t count = 0;     // lines in the whole file
    std::int64_t kept = 0;      // the end of the bytes that may be read back
    page_buffer held;           // the first bytes of the file, up to held_capacity of them
    std::size_t held_size = 0;  // bytes in `held`
    temp_copy spool;            // the kept bytes past `held`, for a file not read again
    file_anchor opened;         // of a file that can be read again
    // The read the pass is taking, which the file holds at `taking_at`: while it is scanned, its
    // bytes are read back from here, as they are hashed only once the scan has found how many of
    // them are used.
    std::string_view taking{};
    std::int64_t taking_at = 0;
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
// Hashes those of the n bytes at `bytes`, which t's file holds at `offset`, that lie before
// `used_end`, when t's file can be read again and the bytes before `offset` were all hashed: the
// hashes cover the bytes the run uses, which are the file's first ones, and no others.
void hash_used(line_table &t, std::int64_t offset, const char *bytes, std::size_t n,
               std::int64_t used_end);
// At the end of t's pass: ends the run as file_changed() does when t's file has become shorter
// than what the pass read, or no longer holds the bytes the run uses as the pass read them. When
// the file's size and times are still those it was opened with, and were not too recent to tell a
// write, nothing wrote to it and nothing is read; otherwise the bytes used are read again and
// checked against their hashes, so that a file that only grew, or whose permissions changed,
// passes, and one written over where the run uses it does not.
void confirm_pass(const line_table &t);
// A table of text, held whole in memory; for building tables in tests and tools.
line_table make_table(std::string_view text);

// Keeps the n bytes at `bytes`, which the file holds at offset, the end of those kept before: in
// memory while there is room, then in the temporary copy unless the file can be read again. Ends
// the run with status 1 when the copy cannot be made or would leave its filesystem less than a
// tenth free.
void keep_bytes(line_table &t, std::int64_t offset, const char *bytes, std::size_t n);

// Bytes from..from + n of t, which must lie within 0..t.kept (the program stops
// otherwise, rather than read outside): a view into t's memory, valid until the next call for t, or
// read into `into`, which has room for n. Bytes read again from the file are read a whole block at
// a time and checked against what the first pass read before any is used. Ends the run with status
// 1, naming the file, when they differ or the file has become shorter ("changed"), or when a read
// fails.
std::string_view bytes_at(const line_table &t, std::int64_t from, std::size_t n, char *into);
// The first of those bytes that lie in one place (memory, or one block read again), at least one
// and at most n, without a copy; bytes_at() for the bytes of a temporary copy.
std::string_view bytes_in_place(const line_table &t, std::int64_t from, std::size_t n, char *into);
