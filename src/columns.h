// The column formatters of the two-column listings: a line drawn in the left column, the right
// column, or both, one at a time (columns.cpp) or a run of them at once (column_runs.cpp).
#pragma once

#include "kept_file.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// One line as the column formatters draw it: its text without the final "\n". The text is `text`
// when it is in memory, followed there by its "\n" when `newline` is set; a line too long for the
// print buffer is read back from `table` instead, `size` bytes from `begin`, as it is drawn.
struct line_text {
    std::string_view text;
    const kept_file *table = nullptr;
    std::int64_t begin = 0;
    std::int64_t size = 0;
    bool newline = false;
};
// The text of a line held in memory, its final "\n" left out when it has one.
line_text entry_text(std::string_view entry);

// Lines held in memory one after another, each with its "\n": line i runs from the byte after
// line i - 1's "\n" (from bytes[0] for the first) to its own "\n", at bytes[ends[i]]. The `size`
// bytes at `bytes`, which hold them all, may be read past the last line.
struct line_run {
    const char *bytes;
    const std::uint32_t *ends;
    std::size_t count;
    std::size_t size;
};

// How a listing draws lines, each as one output line: `line` draws one line; `run`, where a
// formatter has it, draws each line of a run as `line` would, in one call. `{f}` draws every line
// through f.
struct line_formatter {
    void (*line)(const line_text &);
    void (*run)(const line_run &) = nullptr;
    void operator()(const line_text &text) const { line(text); }
};

// The column formatters write to `out`; the column is column_width (50) characters wide and the
// right text begins in column 52. Each draws runs with the copies of fixed size of
// column_runs.cpp, which defines them.
//   printleft:  text filled out to 49 characters, then "<".
//   printright: 49 spaces, ">", a space, the text.
//   printboth:  text filled out to 50 characters (a longer one is not cut), a space, the text.
extern const line_formatter printleft;
extern const line_formatter printright;
extern const line_formatter printboth;
// The same forms for one line at a time, which the formatters above use for it.
void left_line(const line_text &line);
void right_line(const line_text &line);
void both_line(const line_text &line);
// Where the fixed buffer that a line too long to print whole goes out through starts: on a page.
const char *column_buffer();
