// The column forms drawn for a run of whole lines held in memory, at the speed of a copy: the
// output of many lines is taken from the output buffer at once, and each line is placed there
// with copies of fixed size, which may run past its output into room that the next line's
// output then writes over.
#include "column_runs.h"
#include "output.h"
#include "size_limits.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

// How far past a line's output its copies of fixed size may write, and past its "\n" they may
// read. A line closer than that to the end of the room taken or of the run's bytes is placed
// with copies of its own size instead.
constexpr std::size_t overrun = 128;

// The most output taken from the buffer at once. Room that is not there writes out what the
// buffer holds first, so each write out may lose this much of a full buffer.
constexpr std::size_t room_at_once = std::min<std::size_t>(output_buffer, std::size_t{16} << 10);

// A block of spaces as long as the form's fill may be, and the same with the right form's marker.
constexpr std::size_t fill_size = 64;
constexpr std::array<char, fill_size> fill(bool marker) {
    std::array<char, fill_size> block{};
    block.fill(' ');
    if (marker)
        block[column_width - 1] = '>';
    return block;
}
constexpr std::array<char, fill_size> spaces = fill(false);
constexpr std::array<char, fill_size> right_start = fill(true);
static_assert(column_width + 1 < fill_size && fill_size <= overrun, "a fill is one copy");

// Copies n bytes and up to `overrun` more, in copies of `overrun` bytes: a single one for a line
// as long as most lines of text are, whose length then takes no branch.
void copy_blocks(char *to, const char *from, std::size_t n) {
    std::memcpy(to, from, overrun);
    for (std::size_t i = overrun; i < n; i += overrun)
        std::memcpy(to + i, from + i, overrun);
}

// Each form: the size of a line's output for a text of n bytes, and placing it at `at` from the
// text and its "\n" at `text`, in copies of fixed size (`fast`, which may write up to `overrun`
// bytes past the output and read as far past the "\n") or of its own size (`exact`).

// The end of a left column's line, at `at`.
void mark_left(char *at) {
    at[0] = '<';
    at[1] = '\n';
}

// The left column: the text filled out to 49 characters, then "<".
struct left_form {
    static constexpr auto one = left_line;
    static std::size_t size(std::size_t n) { return std::max(n, column_width - 1) + 2; }
    static void fast(char *at, const char *text, std::size_t n) {
        copy_blocks(at, text, n);
        std::memcpy(at + n, spaces.data(), fill_size);
        mark_left(at + std::max(n, column_width - 1));
    }
    static void exact(char *at, const char *text, std::size_t n) {
        std::memcpy(at, text, n);
        const std::size_t end = std::max(n, column_width - 1);
        std::memset(at + n, ' ', end - n);
        mark_left(at + end);
    }
};

// The right column: 49 spaces, ">", a space, the text.
struct right_form {
    static constexpr auto one = right_line;
    static std::size_t size(std::size_t n) { return column_width + 1 + n + 1; }
    static void fast(char *at, const char *text, std::size_t n) {
        std::memcpy(at, right_start.data(), fill_size);
        copy_blocks(at + column_width + 1, text, n + 1);
    }
    static void exact(char *at, const char *text, std::size_t n) {
        std::memcpy(at, right_start.data(), column_width + 1);
        std::memcpy(at + column_width + 1, text, n + 1);
    }
};

// Both columns: the text filled out to 50 characters, a space, the text.
struct both_form {
    static constexpr auto one = both_line;
    static std::size_t second(std::size_t n) { return std::max(n, column_width) + 1; }
    static std::size_t size(std::size_t n) { return second(n) + n + 1; }
    static void fast(char *at, const char *text, std::size_t n) {
        copy_blocks(at, text, n);
        std::memcpy(at + n, spaces.data(), fill_size);
        copy_blocks(at + second(n), text, n + 1);
    }
    static void exact(char *at, const char *text, std::size_t n) {
        std::memcpy(at, text, n);
        std::memset(at + n, ' ', second(n) - n);
        std::memcpy(at + second(n), text, n + 1);
    }
};

// The lines of `run` from line i, whose first byte is at `begin`, whose output fits in
// room_at_once: how many, and the bytes their output takes.
struct batch {
    std::size_t lines;
    std::size_t bytes;
};
template <class Form> batch batch_from(const line_run &run, std::size_t i, std::size_t begin) {
    batch b{0, 0};
    for (; i + b.lines < run.count; ++b.lines) {
        const std::size_t end = run.ends[i + b.lines];
        const std::size_t size = Form::size(end - begin);
        if (b.bytes + size > room_at_once)
            break;
        b.bytes += size;
        begin = end + 1;
    }
    return b;
}

// Places the lines of `run` from line i, whose first byte is at `begin`, that make up `b`, into
// the room `b` takes at `at`; returns where the line after them begins.
template <class Form>
std::size_t place_batch(const line_run &run, std::size_t i, std::size_t begin, batch b, char *at) {
    // Held apart from `run`, which the compiler must otherwise read again after each store.
    const char *bytes = run.bytes;
    const std::uint32_t *ends = run.ends;
    const std::size_t bytes_size = run.size;
    const char *room_end = at + b.bytes;
    for (const std::size_t stop = i + b.lines; i < stop; ++i) {
        const std::size_t n = ends[i] - begin;
        const std::size_t size = Form::size(n);
        const bool room_past = static_cast<std::size_t>(room_end - at) >= size + overrun;
        const bool bytes_past = bytes_size - begin >= n + 1 + overrun;
        if (room_past && bytes_past)
            Form::fast(at, bytes + begin, n);
        else
            Form::exact(at, bytes + begin, n);
        at += size;
        begin = ends[i] + 1;
    }
    return begin;
}

// Draws each line of `run` in the form, batch after batch.
template <class Form> void draw(const line_run &run) {
    std::size_t begin = 0; // of line i
    for (std::size_t i = 0; i < run.count;) {
        const batch b = batch_from<Form>(run, i, begin);
        if (b.lines == 0) {
            // A line whose output alone passes what is taken at once goes as one line.
            const std::size_t n = run.ends[i] - begin;
            Form::one(line_text{{run.bytes + begin, n}, nullptr, 0, 0, true});
            begin = run.ends[i++] + 1;
            continue;
        }
        // Never null: the room asked for is no more than the buffer holds.
        begin = place_batch<Form>(run, i, begin, b, room(out, b.bytes));
        i += b.lines;
    }
}

} // namespace

void left_run(const line_run &run) { draw<left_form>(run); }
void right_run(const line_run &run) { draw<right_form>(run); }
void both_run(const line_run &run) { draw<both_form>(run); }
