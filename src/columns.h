// The column formatters of the two-column listings: a line drawn in the left column, the right
// column, or both.
#pragma once

#include "kept_file.h"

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

// Prints one line as one output line.
using line_formatter = void (*)(const line_text &line);
// Prints one line as one output line.
using line_formatter = void (*)(const line_text &line);

// The column formatters write to `out`; the column is column_width (50) characters wide and the
// right text begins in column 52.
//   printleft:  text filled out to 49 characters, then "<".
//   printright: 49 spaces, ">", a space, the text.
//   printboth:  text filled out to 50 characters (a longer one is not cut), a space, the text.
void printleft(const line_text &line);
void printright(const line_text &line);
void printboth(const line_text &line);
// Where the fixed buffer that a line too long to print whole goes out through starts: on a page.
const char *column_buffer();
