// Paragraph records over line tables, the column formatters, and the program's input and output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// Ending a run early. finish() throws run_end; the run driver catches it and turns it into the
// exit status, so that a run can also be driven in-process without the process ending.
struct run_end {
    int status;
};
[[noreturn]] void finish(int status);

// Buffered output to a file descriptor, or appended to a string when `capture` is set. A failed
// write marks the sink failed and drops everything written to it afterwards.
struct sink {
    int fd;
    std::string *capture = nullptr;
    char buf[1 << 16] = {};
    std::size_t used = 0;
    bool failed = false;
};
extern sink out; // the program's standard output
extern sink err; // the program's standard error

// Appends text to s, writing the buffer out whenever it fills.
void put(sink &s, std::string_view text);
// Appends n spaces to s.
void put_spaces(sink &s, std::size_t n);
// Writes out what s holds; returns false when this or any earlier write to s failed.
bool flush(sink &s);
// Empties s and clears its failure, keeping its destination.
void reset(sink &s);

// Memory mapped straight from the kernel and unmapped when it goes. Growing keeps the contents
// and moves pages instead of copying them; large regions are backed by transparent huge pages,
// since faulting a big file in 4 KiB pages costs more than reading it.
struct region {
    char *bytes = nullptr;
    std::size_t size = 0; // bytes mapped
    region() = default;
    region(region &&other) noexcept;
    region &operator=(region &&other) noexcept;
    ~region();
};
// Makes r at least n bytes long, keeping its contents. Throws std::bad_alloc when the memory
// cannot be had or when all regions together would map more than region_budget.
void grow(region &r, std::size_t n);
// The most all regions together may map: the machine's physical memory, so that endless input
// such as /dev/zero ends in the out-of-memory message and not in the kernel's OOM killer.
extern std::size_t region_budget;

// The bytes of one file, read whole.
struct byte_buffer {
    region memory;
    std::int64_t size = 0; // bytes held
};

// One file's text and its line entries. An entry is one whole line with its "\n", or the last
// line of a file without one, so an entry always holds at least one byte. The table keeps where
// each entry ends: entry i runs from the end of entry i - 1 (0 for the first) to its own end.
struct line_table {
    byte_buffer text;
    region ends;
    std::int64_t count = 0; // entries
};

// Entry i of t; i must be below t.count.
std::string_view line_entry(const line_table &t, std::int64_t i);
// The table of the lines of text, which it copies; for building tables in memory.
line_table make_table(std::string_view text);
// Reads everything fd yields into t and finds its entries, replacing what t held. Returns false
// on a read error (a directory among them). Throws std::bad_alloc when memory runs out.
bool readlines(int fd, line_table &t);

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

// A paragraph of a line table: entries start to stop, where stop is the separator ("\n") that
// closes it, or filesize when it runs to the end of the table (that position holds no entry).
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
