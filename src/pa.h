// Paragraph records over line tables, the column formatters, and opening the input files.
#pragma once

#include "output.h"
#include "reading.h"

#include <cstdint>
#include <memory>
#include <string_view>

// Ending a run early. finish() throws run_end; the run driver catches it and turns it into the
// exit status, so that a run can also be driven in-process without the process ending.
struct run_end {
    int status;
};
[[noreturn]] void finish(int status);

// An open file descriptor, closed when it goes.
struct input_fd {
    int fd = -1;
    input_fd() = default;
    explicit input_fd(int d) : fd(d) {}
    input_fd(const input_fd &) = delete;
    input_fd &operator=(const input_fd &) = delete;
    ~input_fd();
};

// Reports that path cannot be opened or read, on standard output, and ends the run with status 1.
// A null path is a missing operand.
[[noreturn]] void cannot_open(const char *path);
// Opens path for reading; never returns a failure: see cannot_open().
input_fd openfile(const char *path);
// True when path names the file open on fd (the same device and inode); false for a null path or
// one that cannot be looked up.
bool names_file(const char *path, int fd);

// A paragraph of a line table: entries start to stop, where stop is the separator ("\n") that
// closes it, or filesize when it runs to the end of the table (that position holds no entry).
// filesize counts every entry of the file; the operations below read only entries the table keeps,
// so they are used only on paragraphs that the table keeps whole.
struct pa {
    const line_table *base;
    std::int64_t filesize;
    std::int64_t start;
    std::int64_t stop;
};
using pa_ptr = std::unique_ptr<pa>;

// A new record holding the four fields.
pa_ptr pa_make(const line_table *base, std::int64_t filesize, std::int64_t start,
               std::int64_t stop);
// The first paragraph of a table with filesize entries; never null: an empty table gives an
// empty paragraph with start 0 and stop 0.
pa_ptr pa_first(const line_table *base, std::int64_t filesize);
// The paragraph after r; null ("no paragraph") when r runs to the end of its table.
pa_ptr pa_next(const pa &r);
// stop - start + 1; 0 for null or when stop is below start. The end position counts.
std::int64_t pa_size(const pa *r);
// The number of entries in r's table; 0 for null.
std::int64_t pa_filesize(const pa *r);
// r's table.
const line_table *pa_base(const pa &r);

// Prints one line entry as one output line.
using line_formatter = void (*)(std::string_view entry);
// Hands each line of r to f, in order; does nothing for null.
void pa_print(const pa *r, line_formatter f);
// True when a and b hold the same entries byte for byte and either both or neither run to the
// end of their tables; false when either is null.
bool pa_equal(const pa *a, const pa *b);
// "base: %p, filesize: %lld, start: %lld, stop: %lld\n" for r, in a static buffer of 256 bytes that
// the next call overwrites; the text is cut to fit.
const char *pa_info(const pa &r);
// Releases r (not its table).
void pa_destroy(pa_ptr r);

// The column formatters write to `out`. Each takes the entry without its final "\n" when it has
// one; the column is 50 characters wide and the right text begins in column 52.
//   printleft:  text filled out to 49 characters, then "<".
//   printright: 49 spaces, ">", a space, the text. An empty view is "no entry": nothing printed.
//   printboth:  text filled out to 50 characters (a longer one is not cut), a space, the text.
void printleft(std::string_view entry);
void printright(std::string_view entry);
void printboth(std::string_view entry);
