// Paragraph records over the files' kept bytes: finding their lines, comparing and printing them.
#pragma once

#include "columns.h"
#include "input_file.h"
#include "kept_file.h"
#include "output.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

// A paragraph of a file: lines start to stop, where stop is the "\n" line that closes it, or
// filesize when it runs to the end of the file (that position holds no line). Its bytes, those
// lines with the closing "\n" line, are begin..end of base; they lie within what base keeps.
struct pa {
    const kept_file *base;
    std::int64_t filesize;
    std::int64_t start;
    std::int64_t stop;
    std::int64_t begin;
    std::int64_t end;
};
using pa_ptr = std::unique_ptr<pa>;

// A new record holding the six fields.
pa_ptr pa_make(const kept_file *base, std::int64_t filesize, std::int64_t start, std::int64_t stop,
               std::int64_t begin, std::int64_t end);
// stop - start + 1; 0 for null or when stop is below start. The end position counts.
std::int64_t pa_size(const pa *r);
// The number of lines in r's file; 0 for null.
std::int64_t pa_filesize(const pa *r);
// r's file.
const kept_file *pa_base(const pa &r);
// "base: %p, filesize: %lld, start: %lld, stop: %lld\n" for r, in a static buffer of 256 bytes that
// the next call overwrites; the text is cut to fit.
const char *pa_info(const pa &r);
// Releases r (not its file).
void pa_destroy(pa_ptr r);

// Hands each line of bytes begin..end of t to f, in order: the whole lines of each chunk read
// back as runs where f draws runs, every other line one at a time. The bytes are read back through
// a buffer of fixed size, so a range of any length prints in constant memory.
void print_lines(const kept_file &t, std::int64_t begin, std::int64_t end, line_formatter f);
// Hands each line of r to f, in order; does nothing for null.
void pa_print(const pa *r, line_formatter f);
// True when a and b have the same size and the same bytes, which makes their lines equal one by
// one and either both or neither run to the end of their files; false when either is null.
bool pa_equal(const pa *a, const pa *b);

// Where the fixed buffers that printing and comparing read kept bytes back into start: the print
// buffer, one for each side of a comparison, and the one a line too long to print whole goes out
// through. Each starts on a page.
std::array<const char *, 4> read_back_buffers();

// True when r's bytes are `bytes`: for comparing a paragraph with one whose bytes are in memory.
bool pa_bytes_are(const pa &r, std::string_view bytes);
