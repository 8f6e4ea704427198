// Reading files into line tables: the lines a run uses are kept, the rest is only counted.
#pragma once

#include "memory.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

// The bytes of the lines a table keeps.
struct byte_buffer {
    region memory;
    std::int64_t size = 0; // bytes held
};

// One file's lines. An entry is one whole line with its "\n", or the last line of a file without
// one, so an entry always holds at least one byte. The table keeps the file's first `kept` entries
// and where each of them ends (entry i runs from the end of entry i - 1, or 0, to its own end);
// `count` is the number of entries in the whole file. A table that does not keep every entry
// always keeps whole paragraphs: its last kept entry is a "\n" line.
struct line_table {
    byte_buffer text;
    region ends;
    std::int64_t kept = 0;  // entries held
    std::int64_t count = 0; // entries in the whole file
};

// Entry i of t; i must be below t.kept (the program stops otherwise, rather than read outside).
inline std::string_view line_entry(const line_table &t, std::int64_t i) {
    if (i < 0 || i >= t.kept)
        std::abort();
    const auto *ends = reinterpret_cast<const std::int64_t *>(t.ends.bytes);
    std::int64_t begin = i == 0 ? 0 : ends[i - 1];
    return {t.text.memory.bytes + begin, static_cast<std::size_t>(ends[i] - begin)};
}
// The table of the lines of text, which it copies, keeping them all; for building tables in memory.
line_table make_table(std::string_view text);

// Which of a file's paragraphs a run keeps: every paragraph up to the first one whose bytes are
// `match` (when `after_match` is set), and from there on `paragraphs` more. A paragraph's bytes
// are its lines with the "\n" line that closes it, so equal bytes mean equal paragraphs.
struct keep_rule {
    bool after_match = false;
    std::string_view match;
    std::int64_t paragraphs = std::numeric_limits<std::int64_t>::max();
};
// Keeps every line.
inline keep_rule keep_all() { return {}; }
// Keeps the first n paragraphs; n is at least 1.
inline keep_rule keep_first(std::int64_t n) { return {false, {}, n}; }
// Keeps the paragraphs up to the first one equal to `match`, and the one after it; every
// paragraph when none is equal.
inline keep_rule keep_through(std::string_view match) { return {true, match, 1}; }

// Reads everything fd yields, keeps the lines `rule` names in t and counts the rest, replacing
// what t held. Returns false on a read error anywhere in the file (a directory among them). Throws
// std::bad_alloc when the lines to keep do not fit in the memory budget. After a failure t holds
// part of the file and is not to be used. What is only counted is read to its end, in constant
// memory, however long it is.
bool readlines(int fd, line_table &t, const keep_rule &rule = keep_all());

// The number of "\n" bytes in the n bytes at `bytes`.
std::int64_t count_newlines(const char *bytes, std::size_t n);
