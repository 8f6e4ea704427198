// The column forms drawn for a run of whole lines held in memory, at the speed of a copy, and the
// formatters that pair them with the forms of one line at a time. The output of many lines is
// taken from the output buffer at once, and each line is placed there with copies of fixed size,
// which may run past its output into room that the next line's output then writes over.
#include "columns.h"
#include "output.h"
#include "size_limits.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// How far past a line's output its copies of fixed size may write, and past its "\n" they may
// read. A line closer than that to the end of the room taken or of the run's bytes is placed
// with copies of its own size instead.
constexpr std::size_t overrun = 128;

// The most output taken from the buffer at once. Room that is not there writes out what the
// buffer holds first, so each write out may lose this much of a full buffer.
constexpr std::size_t room_at_once = std::min<std::size_t>(output_buffer, std::size_t{16} << 10);

// A block of spaces as long as a form's fill may be.
constexpr std::size_t fill_size = 64;
constexpr std::array<char, fill_size> spaces = [] {
    std::array<char, fill_size> block{};
    block.fill(' ');
    return block;
}();
static_assert(column_width + 1 < fill_size && fill_size <= overrun, "a fill is one copy");

// Copies n bytes and up to `overrun` more, in copies of `overrun` bytes: a single one for a line
// as long as most lines of text are, whose length then takes no branch.
void copy_blocks(char *to, const char *from, std::size_t n) {
    std::memcpy(to, from, overrun);
    for (std::size_t i = overrun; i < n; i += overrun)
        std::memcpy(to + i, from + i, overrun);
}

// The shape every form's output line has: the text in the left column or not, filled out with
// spaces to `width` characters, then `mark`, then the text again with its "\n" or not. A form's
// "\n" is the text's own or the mark's. `one` draws a line in the form on its own.
struct form {
    bool left;
    std::size_t width;
    std::string_view mark;
    bool right;
    void (*one)(const line_text &);
};
// The left column: the text filled out to 49 characters, then "<".
constexpr form left_form{true, column_width - 1, "<\n", false, left_line};
// The right column: 49 spaces, ">", a space, the text.
constexpr form right_form{false, column_width - 1, "> ", true, right_line};
// Both columns: the text filled out to 50 characters, a space, the text.
constexpr form both_form{true, column_width, " ", true, both_line};

// The size of a line's output in form F, for a text of n bytes.
template <const form &F> std::size_t size(std::size_t n) {
    return std::max(F.left ? n : 0, F.width) + F.mark.size() + (F.right ? n + 1 : 0);
}

// Places a line's output in form F at `at`, from its text of n bytes and its "\n" at `text`: in
// copies of fixed size when `fast`, which may write up to `overrun` bytes past the output and read
// as far past the "\n", else in copies of its own size.
template <const form &F, bool fast> void place(char *at, const char *text, std::size_t n) {
    auto copy = [](char *to, const char *from, std::size_t k) {
        if constexpr (fast)
            copy_blocks(to, from, k);
        else
            std::memcpy(to, from, k);
    };
    const std::size_t first = F.left ? n : 0; // the left column's text
    const std::size_t mark_at = std::max(first, F.width);
    if (F.left)
        copy(at, text, n);
    if (fast)
        std::memcpy(at + first, spaces.data(), fill_size);
    else
        std::memset(at + first, ' ', mark_at - first);
    std::memcpy(at + mark_at, F.mark.data(), F.mark.size());
    if (F.right)
        copy(at + mark_at + F.mark.size(), text, n + 1);
}

// The lines of `run` from line i, whose first byte is at `begin`, whose output fits in
// room_at_once: how many, and the bytes their output takes.
struct batch {
    std::size_t lines;
    std::size_t bytes;
};
template <const form &F> batch batch_from(const line_run &run, std::size_t i, std::size_t begin) {
    batch b{0, 0};
    for (; i + b.lines < run.count; ++b.lines) {
        const std::size_t end = run.ends[i + b.lines];
        const std::size_t n = size<F>(end - begin);
        if (b.bytes + n > room_at_once)
            break;
        b.bytes += n;
        begin = end + 1;
    }
    return b;
}

// Draws each line of `run` in form F, batch after batch: each batch's output is taken from the
// buffer at once, and its lines are placed there one after another.
template <const form &F> void draw(const line_run &run) {
    // Held apart from `run`, which the compiler must otherwise read again after each store.
    const char *bytes = run.bytes;
    const std::uint32_t *ends = run.ends;
    const std::size_t bytes_size = run.size;
    std::size_t begin = 0; // of line i
    for (std::size_t i = 0; i < run.count;) {
        const batch b = batch_from<F>(run, i, begin);
        if (b.lines == 0) {
            // A line whose output alone passes what is taken at once goes as one line.
            F.one(line_text{{bytes + begin, ends[i] - begin}, nullptr, 0, 0, true});
            begin = ends[i++] + 1;
            continue;
        }
        // Never null: the room asked for is no more than the buffer holds.
        char *at = room(out, b.bytes);
        const char *room_end = at + b.bytes;
        for (const std::size_t stop = i + b.lines; i < stop; ++i) {
            const std::size_t n = ends[i] - begin;
            const std::size_t line_size = size<F>(n);
            const bool room_past = static_cast<std::size_t>(room_end - at) >= line_size + overrun;
            const bool bytes_past = bytes_size - begin >= n + 1 + overrun;
            if (room_past && bytes_past)
                place<F, true>(at, bytes + begin, n);
            else
                place<F, false>(at, bytes + begin, n);
            at += line_size;
            begin = ends[i] + 1;
        }
    }
}

// The forms drawn. Named here too, as the formatters below only take their addresses, which
// cppcheck does not follow into a template.
template void draw<left_form>(const line_run &run);
template void draw<right_form>(const line_run &run);
template void draw<both_form>(const line_run &run);

} // namespace

const line_formatter printleft{left_line, draw<left_form>};
const line_formatter printright{right_line, draw<right_form>};
const line_formatter printboth{both_line, draw<both_form>};
