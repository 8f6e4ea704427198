// One input file as the run keeps it, and every read of it: its descriptor and kind, the first
// pass's reads, its first bytes in memory, and where the rest are read back from: the file itself,
// checked against its hashes, or for input that cannot be read again, a temporary copy.
#pragma once

#include "blockhash.h"
#include "change_check.h"
#include "input_file.h"
#include "pages.h"
#include "size_limits.h"
#include "temp_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

// Frees a page_buffer; the C library allocated it.
struct free_bytes {
    void operator()(char *p) const noexcept { std::free(p); }
};
// A buffer of an input's that starts on a page, its bytes uninitialised.
using page_buffer = std::unique_ptr<char[], free_bytes>;

// One input file as the run keeps it: its descriptor, its kind (decided once, at open), how many
// bytes and lines the pass found, and its first `kept` bytes, which the outputs read back with
// bytes_at(); the read-again path with its hashes and anchor, or a stream's temporary copy. A line
// is one whole line with its "\n", or the last line of a file without one. Every read of the file,
// and of a temporary copy of its bytes, is made by the functions below, and only they write its
// fields: others read them.
struct kept_file {
    const char *path = nullptr; // names the file in messages
    owned_fd file;              // the file, open for reading
    bool regular = false;       // a regular file, which never waits for data
    bool rereadable = false;    // regular and sized: bytes past `held` are read again from `file`
    std::int64_t size = 0;      // bytes the file yielded
    // Lines counted: to the end of the last paragraph the pass took, or of the whole file when it
    // took them all. When no output prints lines none are counted, and it says nothing.
    std::int64_t count = 0;
    std::int64_t kept = 0;     // the end of the bytes that may be read back
    page_buffer held;          // the first bytes of the file, up to held_capacity of them
    std::size_t held_size = 0; // bytes in `held`
    temp_copy spool;           // the kept bytes past `held`, for a file not read again
    file_anchor opened;        // of a file that can be read again
    // The read the pass is taking, which the file holds at `taking_at`: while it is scanned, its
    // bytes are read back from here, as they are hashed only once the scan has found how many of
    // them are used.
    std::string_view taking{};
    std::int64_t taking_at = 0;
    block_hasher hashes; // of the bytes used, from the file's start, when it can be read again
    // The last block read again and found as the pass read it, its first block_size bytes, and
    // their hash as it goes on: a cache, hence mutable.
    mutable page_buffer block;
    mutable std::size_t block_index = 0;
    mutable std::size_t block_size = 0; // 0: no block
    mutable block_check check;
    // /dev/null, where the bytes that nothing uses are sent (see read_next()), and whether the file
    // cannot send them.
    owned_fd nowhere;
    bool sends_nowhere = false;
};

// Takes over fd, open on path, as the file that t's bytes come from. A file that can be read
// again gets a seed for its hashes: that of `seeded`, when that can be read again too, so that
// bytes the two files have alike hash once for both (see hash_in_both()); else one drawn at
// random, and the run ends with status 1 when there is none.
void open_kept(kept_file &t, const char *path, owned_fd fd, const kept_file *seeded = nullptr);
// The first pass's next read of t's file: read(2) of at most n bytes into `into`, which it returns
// (errno as read(2) leaves it). The bytes it yields follow those before in t.size, and are those
// the file holds while the pass takes them, until taken() (see bytes_at()). With `only_on`,
// nothing uses them: they are only read on, so that the file's end and any read error are found,
// and where t can be read again and the system allows, they are sent to /dev/null, not copied
// into the program.
long read_next(kept_file &t, char *into, std::size_t n, bool only_on = false);
// The pass has taken the bytes of t's last read: they are read back from where t keeps them.
void taken(kept_file &t);
// The pass has read t's file to its end: it holds `lines` lines, as far as they are counted, and
// the outputs read back none of its bytes past `kept`.
void pass_ended(kept_file &t, std::int64_t lines, std::int64_t kept);
// The outputs read back none of t's bytes past `end`.
void keep_only(kept_file &t, std::int64_t end);
// Hashes those of the n bytes at `bytes`, which t's file holds at `offset`, that lie before
// `used_end` and past the bytes hashed, when t's file can be read again and the bytes hashed reach
// `offset`: the hashes cover the bytes the run uses, which are the file's first ones, and no
// others.
void hash_used(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n,
               std::int64_t used_end);
// hash_used() of the n bytes at `bytes`, which both a and b hold at `at` and use: once for both
// where the two hash alike and have hashed up to `at`.
void hash_in_both(kept_file &a, kept_file &b, std::int64_t at, const char *bytes, std::size_t n);
// hash_used() of bytes up to `end`, then a mark there that cut_hashes() can go back to exactly
// (see block_hasher::mark()).
void hash_to_mark(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n,
                  std::int64_t end);
// The run uses only t's first `end` bytes of those hashed: the hashes are cut back to them (see
// block_hasher::cut()), and a block read again is read again past them no more.
void cut_hashes(kept_file &t, std::int64_t end);
// A kept file of text, held whole in memory, named `path`; for building paragraphs in tests and
// tools.
kept_file kept_text(std::string_view text, const char *path = "(text)");

// Keeps the n bytes at `bytes`, which the file holds at offset, the end of those kept before: in
// memory while there is room, then in the temporary copy unless the file can be read again. Ends
// the run with status 1 when the copy cannot be made or would leave its filesystem less than a
// tenth free.
void keep_bytes(kept_file &t, std::int64_t offset, const char *bytes, std::size_t n);

// Bytes from..from + n of t, which must lie within 0..t.kept (the program stops
// otherwise, rather than read outside): a view into t's memory, valid until the next call for t, or
// read into `into`, which has room for n. Bytes read again from the file are read a whole block at
// a time and checked against what the first pass read before any is used. Ends the run with status
// 1, naming the file, when they differ or the file has become shorter ("changed"), or when a read
// fails.
std::string_view bytes_at(const kept_file &t, std::int64_t from, std::size_t n, char *into);
// The first of those bytes that lie in one place (memory, or one block read again), at least one
// and at most n, without a copy; bytes_at() for the bytes of a temporary copy.
std::string_view bytes_in_place(const kept_file &t, std::int64_t from, std::size_t n, char *into);

// Reads c's n bytes at `at` into `into`: a temporary copy of t's bytes, as the comparison keeps
// what runs ahead. Ends the run with status 1, naming t's file, when they cannot be read or c is
// too short to hold them.
void read_copy(const kept_file &t, const temp_copy &c, char *into, std::size_t n, std::int64_t at);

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
