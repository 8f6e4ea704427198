// Reading a file once, to its end, in steps: counting its lines and finding the paragraphs a run
// may show or compare, whose bytes it keeps.
#pragma once

#include "compare.h"
#include "pa.h"
#include "size_limits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Which of a file's paragraphs a run may show or compare: without a match to look for, the first
// `paragraphs` of them; with one, every paragraph up to the first one equal to it and, when
// `after` is set and that one is not the first, the one after it. The match is `match`, or with
// `search` the first paragraph of another file read at the same time, known once it closes.
// Without `keep` the outputs read none of the file's bytes again, and without `lines` nothing
// prints or numbers its lines: then no line is counted, and line numbers stay 0.
struct keep_rule {
    std::int64_t paragraphs = 1;
    const pa *match = nullptr;
    bool search = false;
    bool after = false;
    bool keep = true;
    bool lines = true;
};
// What the pass found: the first paragraph, and the second when the rule keeps two; with a match
// to look for, the match and the one after it. Each is null when the file has no such
// paragraph.
struct found_paragraphs {
    pa_ptr first, second, match, after;
};

// A paragraph that closed before the one it may equal was complete, and the one after it.
struct search_candidate {
    pa r;
    pa_ptr next;
};

struct file_pass;
// One read of a pass: n bytes at `bytes`, which the file holds at `offset`.
struct one_read {
    const char *bytes;
    std::size_t n;
    std::int64_t offset;
};
// What takes the reads of a pass: each consumer begin_pass() chose is handed every read once, in
// the order it chose them. A new consumer is one more function and the line there that adds it.
using read_consumer = void (*)(file_pass &f, const one_read &r);

// One file's pass. The fields past `error` are the pass's own.
struct file_pass {
    file_pass(kept_file &table, const keep_rule &r) : t(table), rule(r) {}

    kept_file &t;
    keep_rule rule;
    found_paragraphs found;
    const file_pass *searched = nullptr; // whose first paragraph a `search` rule looks for
    file_pass *searcher = nullptr;       // the pass whose `search` looks for this one's first
    const file_pass *other = nullptr;    // the other file's pass, when both are read
    first_compare *compare = nullptr;    // fed the bytes of the first paragraph, as `side`
    int side = 0;
    bool ended = false; // read to its end, or failed
    int error = 0;      // the read error that ended it, or 0

    std::vector<read_consumer> consumers; // those of the rule and the comparison, in order
    std::int64_t lines = 0;               // newlines so far
    std::int64_t begin = 0;               // the open paragraph's first byte
    std::int64_t start = 0;               // and its first line
    std::int64_t seen = 0;                // paragraphs closed so far
    std::int64_t kept_end = 0;            // the end of the last paragraph taken
    bool line_start = true;               // the next byte begins a line
    bool done = false;                    // the rule wants no more paragraphs
    bool open_line = false;               // the last byte read was not a newline
    std::string_view chunk{}; // the bytes being scanned, which the file holds at chunk_offset
    std::int64_t chunk_offset = 0;
    // Candidates of a `search` whose match is not yet known, and where the paragraphs that closed
    // past the last of them begin (bytes and line) when there were too many.
    std::vector<search_candidate> pending;
    bool overflowed = false;
    std::int64_t rescan_begin = 0, rescan_start = 0;
};

// Readies f for its pass, once its rule and comparison are set: chooses the consumers of its reads.
void begin_pass(file_pass &f);
// Reads once from f's file, at most one buffer, and hands what it yields to f's consumers; returns
// false when nothing was there yet. Sets `ended` at the end of the file or on a read error
// (`error`). A search that waits for this file's first paragraph (`searcher`) is decided once that
// closes. What it keeps of the bytes is decided by what the outputs print (the comparison stores
// what it has yet to match itself); nothing once the other file has failed, since the run then
// ends naming it.
bool read_step(file_pass &f);
// Has a streamed comparison hash the bytes it uses of files[0] and files[1], which must outlive
// it, as it finds them: a regular file's bytes that run ahead are hashed only once the other
// file's have been compared with them. Nothing is told where neither file can be read again.
compare_use hash_compared(kept_file *(&files)[2]);
// The records the pass found learn the line count of f's file, once it is known.
void set_filesize(file_pass &f);

// Where the fixed buffers a pass reads into start: the read buffer, then the one a search reads
// kept bytes back through to look at paragraphs again. Each starts on a page.
std::array<const char *, 2> pass_buffers();
